/*
 * Starts a directory enumeration, falling back once to a plain request when the large-fetch flag
 * is refused, and hands the outcome to the caller.
 */
#include "platform/windows/find_listing.hpp"

namespace quillfern::platform::windows::find_listing {

namespace {

bool rejects_large_fetch(const core::shared::IoError& error) {
    constexpr std::uint32_t invalid_function = 1;
    return error.windows_code == invalid_function || error.windows_code == core::shared::win32_error::not_supported ||
           error.windows_code == core::shared::win32_error::invalid_parameter;
}

}  // namespace

core::filesystem::IoResult<win32::FindFirstResult> open_listing(win32::DirectoryQuery& query,
                                                                const core::filesystem::WindowsPath& directory,
                                                                bool& large_fetch) {
    const core::filesystem::WindowsPath pattern = directory.join(core::filesystem::WindowsPath("*"));
    auto opened = query.find_first_file_ex(pattern, win32::FindInfoLevel::Basic, large_fetch ? win32::find_first_flag::large_fetch : 0);
    // Other errors, such as access denied, return at once and leave the flag on, since dropping it
    // would not help.
    if (!opened && large_fetch && rejects_large_fetch(opened.error())) {
        // The caller's variable changes, so passing the same one for the next directory saves a
        // second refused call.
        large_fetch = false;
        opened = query.find_first_file_ex(pattern, win32::FindInfoLevel::Basic, 0);
    }
    return opened;
}

}  // namespace quillfern::platform::windows::find_listing
