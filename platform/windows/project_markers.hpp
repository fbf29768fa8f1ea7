#pragma once
// The fast project-marker walk of one root over the find functions: depth first, links and
// junctions neither entered nor reported, hidden and excluded folders not entered, every file
// whose name is a marker handed to `on_marker` as soon as it is seen. Nothing is read beyond
// what the listing returns.
#include "core/cleanup/cleaners/project_marker_scan.hpp"

#include <functional>
#include <string_view>

namespace quillfern::platform::windows::project_markers {

inline constexpr std::string_view log_target = "quillfern_platform::windows::project_markers";
inline constexpr std::string_view strategy = "win32-find-large-fetch-project-markers-v1";
inline constexpr std::string_view root_unavailable_prefix = "unable to enumerate project scan root: ";

core::cleanup::cleaners::ProjectMarkerScanResult scan_project_markers(const core::cleanup::cleaners::ProjectMarkerScanRequest& request,
                                                                      const std::function<bool()>& cancelled,
                                                                      const core::cleanup::cleaners::ProjectDirectoryListed& on_directory,
                                                                      const core::cleanup::cleaners::ProjectMarkerFound& on_marker);

}  // namespace quillfern::platform::windows::project_markers
