#pragma once
// The directory-listing facility of the emulated machine, built on the machine's file-system
// facility: listings are the file system's own (the same visible names, attributes and file
// ids), ordered as NTFS orders them (by upper-cased name), with "." and ".." first below a volume
// root. Every call can be made to fail through this facility's fault injector; the call names are
// "find_first_file_ex" and "find_next_file" (subject: the directory searched) and
// "file_id_both_directory_info" (subject: the directory's path as opened). The calls it makes on
// the file system go through that facility's own faults as well.
#include "platform/win32/directory_query.hpp"
#include "platform/win32/emulated/faults.hpp"

#include <memory>

namespace quillfern::platform::win32::emulated {

class EmulatedDirectoryQuery final : public DirectoryQuery {
public:
    explicit EmulatedDirectoryQuery(std::shared_ptr<FileSystem> files);

    IoResult<FindFirstResult> find_first_file_ex(const WindowsPath& pattern, FindInfoLevel level,
                                                 std::uint32_t flags) override;
    IoResult<FindData> find_next_file(FindHandle& handle) override;
    IoResult<DirectoryListingHandle> open_directory_listing(const WindowsPath& path, const OpenRequest& request) override;
    IoStatus file_id_both_directory_info(DirectoryListingHandle& directory, DirectoryInfoClass info_class,
                                         std::span<std::byte> buffer) override;

    FaultInjector& faults() { return faults_; }

    // The current machine's facility when it is this emulated one (else null).
    static std::shared_ptr<EmulatedDirectoryQuery> current();

private:
    std::shared_ptr<FileSystem> files_;
    FaultInjector faults_;
};

// True when the name matches a FindFirstFileExW pattern component (* and ?, without regard to
// case; "*.*" matches every name).
bool matches_find_pattern(std::string_view pattern, std::string_view name);

}  // namespace quillfern::platform::win32::emulated
