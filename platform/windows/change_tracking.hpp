#pragma once
// Change tracking of the Windows layer: the change-journal token of a scan root, captured before
// a scan, and the read of the volume's change journal since a token, which tells whether anything
// at or below the root changed. The journal is only queried and read, never created or changed.
#include "core/filesystem/windows_path.hpp"
#include "core/storage/change_tracking.hpp"
#include "platform/windows/usn_page.hpp"

#include <cstddef>
#include <cstdint>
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

// Bounds of one journal read (tests may shrink them).
struct UsnReadLimits {
    std::size_t buffer_bytes = 1'048'576;
    std::uint64_t pages = 16'384;
    std::uint64_t examined_records = 10'000'000;
    std::size_t memo_entries = 100'000;
};

// None: change tracking is not available for this root. Fails only when the file-system type or
// the volume identity cannot be read.
std::expected<std::optional<FilesystemChangeToken>, std::string> capture_token(const WindowsPath& root);

// Fails only with "scan cancelled"; every other failure answers `history_unavailable`.
std::expected<FilesystemChangeValidation, std::string> read_changes_since(const WindowsPath& root,
                                                                          const FilesystemChangeToken& token,
                                                                          const std::function<bool()>& cancelled,
                                                                          const UsnReadLimits& limits = {});

}  // namespace quillfern::platform::windows::change_tracking
