#pragma once
// The fast whole-volume analysis from the file system's layout stream.
//
// It runs only for a whole drive-letter volume (C:\ or \\?\C:\) and only while the variable
// QUILLFERN_DISABLE_WINDOWS_FILE_LAYOUT is absent; any other root is declined and the caller
// walks the tree itself. The stream reader is not built yet: a whole volume answers Unavailable
// with a reason that says so, which callers treat like a volume that cannot be opened (they log
// the fallback and walk).
#include "core/filesystem/windows_path.hpp"
#include "core/storage/file_layout.hpp"

#include <functional>
#include <optional>
#include <string_view>

namespace quillfern::platform::windows::file_layout {

inline constexpr std::string_view log_target = "quillfern_platform::windows::file_layout";
inline constexpr std::string_view disable_variable = "QUILLFERN_DISABLE_WINDOWS_FILE_LAYOUT";

using core::filesystem::WindowsPath;

struct WholeVolumePaths {
    WindowsPath device_path;  // \\.\C:
    WindowsPath drive_root;   // C:\ (letter upper-cased)
};

// Present only for a root made of a drive prefix (X: or \\?\X:) and the root separator.
std::optional<WholeVolumePaths> whole_volume_paths(const WindowsPath& root);

core::storage::FileLayoutOutcome analyze_root(const core::storage::FileLayoutAnalysisRequest& request,
                                              const std::function<bool()>& cancelled,
                                              const core::storage::FileLayoutProgress& on_progress,
                                              const core::storage::FileLayoutConsumer& consumer);

}  // namespace quillfern::platform::windows::file_layout
