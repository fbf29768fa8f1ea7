#pragma once
// The large-file candidate stream of the Windows layer: every file below a root whose size
// reaches a minimum, delivered one at a time to the finder's consumer. The volume's layout
// stream is offered the work first; when it declines, the tree is walked with the find
// functions (depth first, an explicit stack), skipping remote placeholders, reparse points and
// protected system directories, and comparing logical sizes. Worker threads list the folders
// found ahead of the walk (each folder once, by whoever comes first); the walk itself goes
// through the listings on the calling thread, so the consumer and the cancellation probe are
// called there, one candidate at a time, in the order a single-threaded walk would take.
#include "core/filesystem/windows_path.hpp"
#include "core/storage/large_file_stream.hpp"

#include <cstdint>
#include <functional>
#include <string_view>

namespace quillfern::platform::windows::large_files {

inline constexpr std::string_view log_target = "quillfern_platform::windows::large_files";

core::storage::LargeFileStreamResult scan_root(const core::filesystem::WindowsPath& root, std::uint64_t minimum_bytes,
                                               const std::function<bool()>& is_cancelled,
                                               const core::storage::LargeFileCandidateConsumer& consumer);

}  // namespace quillfern::platform::windows::large_files
