#pragma once
// The fast whole-volume scans from the file system's layout stream: the directory-size analysis
// (analyze_root) and the large-file candidates (scan_large_files).
//
// They run only for a whole drive-letter volume (C:\ or \\?\C:\) and only while the variable
// QUILLFERN_DISABLE_WINDOWS_FILE_LAYOUT is absent; any other root is declined and the caller
// walks the tree itself. A volume that cannot be opened or a stream that fails its checks ends
// the scan with a reason (logged as the fallback record): the analysis answers Unavailable, the
// large-file stream declines.
#include "core/filesystem/windows_path.hpp"
#include "core/storage/file_layout.hpp"
#include "core/storage/large_file_stream.hpp"
#include "platform/win32/volume_devices.hpp"
#include "platform/windows/file_layout_parser.hpp"
#include "platform/windows/native_io.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string_view>

namespace quillfern::platform::windows::file_layout {

inline constexpr std::string_view log_target = "quillfern_platform::windows::file_layout";
inline constexpr std::string_view parser_log_target = "quillfern_platform::windows::file_layout::parser";
inline constexpr std::string_view disable_variable = "QUILLFERN_DISABLE_WINDOWS_FILE_LAYOUT";

using core::filesystem::WindowsPath;
using WholeVolumePaths = native_io::DriveLetterVolumePaths;

// Present only for a root made of a drive prefix (X: or \\?\X:) and the root separator.
std::optional<WholeVolumePaths> whole_volume_paths(const WindowsPath& root);

// Reads the whole stream of an open volume, page by page (FSCTL_QUERY_FILE_LAYOUT).
std::expected<LayoutStreamContents, LayoutReadFailure> read_layout_stream(win32::VolumeHandle& volume,
                                                                          const LayoutReadOptions& options,
                                                                          const std::function<bool()>& is_cancelled);

core::storage::FileLayoutOutcome analyze_root(const core::storage::FileLayoutAnalysisRequest& request,
                                              const std::function<bool()>& cancelled,
                                              const core::storage::FileLayoutProgress& on_progress,
                                              const core::storage::FileLayoutConsumer& consumer);

// No value: declined (switched off, not a whole volume, or the stream could not be used).
std::expected<std::optional<core::storage::LargeFileStreamSummary>, core::storage::LargeFileStreamError> scan_large_files(
    const WindowsPath& root, std::uint64_t minimum_bytes, const std::function<bool()>& cancelled,
    const core::storage::LargeFileCandidateConsumer& consumer);

}  // namespace quillfern::platform::windows::file_layout
