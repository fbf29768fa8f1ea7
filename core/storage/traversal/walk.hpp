#pragma once
// The directory walk of a scan root: every directory is listed once, every counted file adds
// its sizes to each directory above it, and each directory gets its aggregate (post-order) in an
// InMemoryIndex, together with a record per large file. A file listed under several names counts
// once, in the folder of its first name in tree order (index/hard_links.hpp).
//
// Entries that are protected at the walk's protection level, links, junctions, mount points,
// offline files and cloud placeholders are neither followed nor counted: each adds 1 to its
// directory's skipped count, and so does a counted entry whose identity cannot be computed (its
// sizes still count). A directory whose listing cannot be read gets {0, 0, 0, 1}. A directory's
// content fingerprint exists only when nothing was skipped anywhere below it.
//
// The walk lists directories on several threads at once; each directory's record is finished
// by whichever thread completes its last subdirectory, so the result does not depend on the
// order in which threads run. The cancellation check is asked before each directory and entry.
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/known_folders.hpp"
#include "core/shared/progress.hpp"
#include "core/storage/index/scan_index.hpp"
#include "core/storage/scan_platform.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::core::storage::traversal {

inline constexpr std::string_view log_target = "quillfern_core::storage::traversal";
inline constexpr std::string_view cancelled_message = "operation cancelled";

struct WalkOptions {
    // Threads listing directories at once, the calling thread included; 0 picks one per
    // processor, at most `default_thread_limit`.
    unsigned threads = 0;
    static constexpr unsigned default_thread_limit = 8;
};

// Resets the reporter's scanned counts, then walks the root. Fails with "operation cancelled",
// "failed to read scan-root metadata: <system text>" or a duplicate-record message.
std::expected<index::ScanSnapshot, std::string> walk_scan_root(const core::filesystem::FilesystemPort& files,
                                                              filesystem::FileSystem& file_system,
                                                              const filesystem::WindowsPath& root,
                                                              filesystem::SystemProtectionLevel protection,
                                                              std::uint64_t scanned_at_ms,
                                                              std::optional<FilesystemChangeToken> change_token,
                                                              shared::progress::ScanProgressReporter& reporter,
                                                              const CancellationCheck& cancelled, WalkOptions options = {});

}  // namespace quillfern::core::storage::traversal
