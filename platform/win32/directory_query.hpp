#pragma once
// Directory listings the way Win32 hands them out piece by piece:
// - FindFirstFileExW / FindNextFileW / FindClose: one entry per call, "." and ".." included
//   (except at a volume root), ending with 18 (ERROR_NO_MORE_FILES);
// - GetFileInformationByHandleEx with FileIdBothDirectoryInfo (or its Restart class): as many
//   FILE_ID_BOTH_DIR_INFO records (file_id_both_dir_info.hpp) as fit in the caller's buffer per
//   call, continuing where the previous call stopped, ending with 18; 122 when the buffer cannot
//   hold a record's fixed part, 234 when it cannot hold the first record's name (the record is
//   written as far as it fits and handed out again by the next call), 998 for a buffer not on an
//   8-byte boundary.
// A directory opened for the second form keeps its listing position beside its file handle
// (Windows keeps it in the file object).
#include "platform/win32/files.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quillfern::platform::win32 {

// FINDEX_INFO_LEVELS.
enum class FindInfoLevel : std::uint32_t { Standard = 0, Basic = 1 };

namespace find_first_flag {
inline constexpr std::uint32_t case_sensitive = 0x1;         // FIND_FIRST_EX_CASE_SENSITIVE
inline constexpr std::uint32_t large_fetch = 0x2;            // FIND_FIRST_EX_LARGE_FETCH
inline constexpr std::uint32_t on_disk_entries_only = 0x4;   // FIND_FIRST_EX_ON_DISK_ENTRIES_ONLY
}  // namespace find_first_flag

// FILE_INFO_BY_HANDLE_CLASS values of the two directory-listing classes used here.
enum class DirectoryInfoClass : std::uint32_t { IdBothDirectoryInfo = 10, IdBothDirectoryRestartInfo = 11 };

// What a backend keeps for an open search or a listing position.
class ListingState {
public:
    virtual ~ListingState() = default;
};

// A search handle; FindClose when destroyed.
class FindHandle {
public:
    FindHandle() = default;
    explicit FindHandle(std::unique_ptr<ListingState> state) : state_(std::move(state)) {}
    bool valid() const { return state_ != nullptr; }
    ListingState* state() const { return state_.get(); }
    void close() { state_.reset(); }

private:
    std::unique_ptr<ListingState> state_;
};

struct FindFirstResult {
    FindHandle handle;
    FindData first;
};

// A directory opened with CreateFileW for GetFileInformationByHandleEx listings.
struct DirectoryListingHandle {
    FileHandle file;
    std::unique_ptr<ListingState> position;
};

class DirectoryQuery {
public:
    virtual ~DirectoryQuery() = default;

    // FindFirstFileExW(pattern, level, &data, FindExSearchNameMatch, nullptr, flags). The pattern's
    // last component may hold the wildcards * and ?; no match gives 2, a bad argument 87.
    virtual IoResult<FindFirstResult> find_first_file_ex(const WindowsPath& pattern, FindInfoLevel level,
                                                         std::uint32_t flags) = 0;
    // FindNextFileW: the next entry, or 18 after the last.
    virtual IoResult<FindData> find_next_file(FindHandle& handle) = 0;

    // CreateFileW on a directory, for the listings below.
    virtual IoResult<DirectoryListingHandle> open_directory_listing(const WindowsPath& path, const OpenRequest& request) = 0;
    // GetFileInformationByHandleEx(handle, class, buffer, size).
    virtual IoStatus file_id_both_directory_info(DirectoryListingHandle& directory, DirectoryInfoClass info_class,
                                                 std::span<std::byte> buffer) = 0;
};

// The directory-listing facility of the current machine (platform/win32/machine.hpp).
std::shared_ptr<DirectoryQuery> directory_query();

}  // namespace quillfern::platform::win32
