#pragma once
// The recycle bin facility of the seam: SHQueryRecycleBinW and SHEmptyRecycleBinW, for one drive
// root or (no root) every drive.
//
// On this machine (platform/win32/emulated/emulated_recycle_bin.hpp) each mapped drive keeps the
// user's bin as Windows does: $Recycle.Bin\<user SID>\ holding $I (deletion record) and $R (the
// recycled item, a file or a folder tree) pairs.
#include "platform/win32/system_folders.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

namespace quillfern::platform::win32 {

// SHQUERYRBINFO (cbSize 24).
struct RecycleBinInfo {
    std::int64_t size = 0;
    std::int64_t item_count = 0;
};

namespace empty_recycle_bin_flag {
inline constexpr std::uint32_t no_confirmation = 0x1;  // SHERB_NOCONFIRMATION
inline constexpr std::uint32_t no_progress_ui = 0x2;   // SHERB_NOPROGRESSUI
inline constexpr std::uint32_t no_sound = 0x4;         // SHERB_NOSOUND
}  // namespace empty_recycle_bin_flag

class RecycleBin {
public:
    virtual ~RecycleBin() = default;
    // SHQueryRecycleBinW(root or NULL for all drives).
    virtual std::expected<RecycleBinInfo, HResult> query(const std::optional<WindowsPath>& root) = 0;
    // SHEmptyRecycleBinW(NULL window, root or NULL for all drives, flags).
    virtual HResult empty(const std::optional<WindowsPath>& root, std::uint32_t flags) = 0;
};

// The current machine's recycle bin (created for the installed machine on first use).
std::shared_ptr<RecycleBin> recycle_bin();

}  // namespace quillfern::platform::win32
