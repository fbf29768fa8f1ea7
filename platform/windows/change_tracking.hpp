#pragma once
// Change tracking of the Windows layer: the change-journal token of a scan root and the read of
// the journal since a token.
//
// The journal reader itself is not built yet. Until it is, change tracking is unavailable for
// every root, which is one of the answers the callers already handle: capture answers none, and
// a read answers `history_unavailable` (a cancelled read still fails with "scan cancelled").
#include "core/filesystem/windows_path.hpp"
#include "core/storage/change_tracking.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::platform::windows::change_tracking {

inline constexpr std::string_view log_target = "quillfern_platform::windows::change_tracking";

using core::filesystem::WindowsPath;
using core::storage::FilesystemChangeToken;
using core::storage::FilesystemChangeValidation;

std::expected<std::optional<FilesystemChangeToken>, std::string> capture_token(const WindowsPath& root);

std::expected<FilesystemChangeValidation, std::string> read_changes_since(const WindowsPath& root,
                                                                          const FilesystemChangeToken& token,
                                                                          const std::function<bool()>& cancelled);

}  // namespace quillfern::platform::windows::change_tracking
