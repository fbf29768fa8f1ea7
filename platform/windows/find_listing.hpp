#pragma once
// Opening a directory listing with the find functions the way the storage walks do:
// FindFirstFileExW(directory\*, FindExInfoBasic, FindExSearchNameMatch) with large fetch while
// `large_fetch` is on; a file system that rejects the flag (1, 50 or 87) turns it off for the
// rest of the walk and is asked again without it.
#include "platform/win32/directory_query.hpp"

namespace quillfern::platform::windows::find_listing {

core::filesystem::IoResult<win32::FindFirstResult> open_listing(win32::DirectoryQuery& query,
                                                                const core::filesystem::WindowsPath& directory,
                                                                bool& large_fetch);

}  // namespace quillfern::platform::windows::find_listing
