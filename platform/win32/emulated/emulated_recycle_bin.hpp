#pragma once
// The recycle bin of the emulated machine: on each mapped drive, the user's bin is the folder
// $Recycle.Bin\<user SID>\, holding one $I (deletion record) and one $R (the recycled file or
// folder tree) entry per item, as Windows keeps it. An item is one $R entry; its size is the sum
// of the file sizes of its tree (links and mount points count as entries and are never entered).
// Emptying removes every $R and $I entry of the bin folder and nothing else.
//
// The user's SID is the document's {"recycleBin": {"userSid": "S-1-5-21-..."}}, else the
// installer section's "currentUserSid", else "S-1-5-21-1000". Faults: "sh_query_recycle_bin" and
// "sh_empty_recycle_bin" (subject: the drive root, "C:\"; the HRESULT is HRESULT_FROM_WIN32 of
// the code).
#include "platform/win32/emulated/emulated_files.hpp"
#include "platform/win32/recycle_bin.hpp"

#include <memory>
#include <string>

namespace quillfern::platform::win32::emulated {

class EmulatedRecycleBin final : public RecycleBin {
public:
    explicit EmulatedRecycleBin(std::shared_ptr<EmulatedFileSystem> files);

    std::expected<RecycleBinInfo, HResult> query(const std::optional<WindowsPath>& root) override;
    HResult empty(const std::optional<WindowsPath>& root, std::uint32_t flags) override;

    // The bin folder of a drive for the document's user: C:\$Recycle.Bin\S-1-5-21-1000.
    WindowsPath bin_folder(char drive) const;

private:
    std::vector<char> drives_of(const std::optional<WindowsPath>& root) const;
    std::string user_sid() const;
    std::shared_ptr<EmulatedFileSystem> files_;
};

}  // namespace quillfern::platform::win32::emulated
