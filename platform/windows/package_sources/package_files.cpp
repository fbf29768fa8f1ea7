/*
 * Answers questions about a path by opening it with links followed and querying the handle, so the
 * result describes the target and not the link. A path that cannot be opened or queried gives
 * false or none, and callers cannot tell the reason. The directory listing instead keeps its
 * handle open and hands out names from a buffered batch.
 */
#include "platform/windows/package_sources/package_files.hpp"

#include "core/filesystem/metadata.hpp"
#include "platform/win32/machine.hpp"

namespace quillfern::platform::windows::package_sources::files {

namespace fs = core::filesystem;

std::optional<fs::FileInformation> followed_information(const WindowsPath& path) {
    auto files = win32::files();
    auto handle = files->create_file(path, fs::OpenRequest::following_links());
    if (!handle) return std::nullopt;
    auto information = files->file_information(*handle);
    if (!information) return std::nullopt;
    return *information;
}

bool is_directory(const WindowsPath& path) {
    auto information = followed_information(path);
    return information && information->is_directory();
}

// A target that is itself still a reparse point does not count as a file.
bool is_file(const WindowsPath& path) {
    auto information = followed_information(path);
    return information && !information->is_directory() && !information->is_reparse_point();
}

std::optional<std::uint64_t> last_write_ms(const WindowsPath& path) {
    auto information = followed_information(path);
    if (!information) return std::nullopt;
    return fs::metadata::modified_at_ms(information->entry_metadata());
}

std::optional<std::uint64_t> creation_ms(const WindowsPath& path) {
    auto information = followed_information(path);
    if (!information) return std::nullopt;
    auto time = fs::metadata::unix_time_of_file_time(information->creation_time);
    // The bound leaves room for the multiplication and up to 999 added milliseconds, so the sum
    // below cannot wrap.
    if (!time || time->seconds > (UINT64_MAX - 999) / 1000) return std::nullopt;
    // Fractions are cut, not rounded: 5 s and 250,999,999 ns give 5250.
    return time->seconds * 1000 + time->nanoseconds / 1'000'000;
}

std::optional<WindowsPath> final_path(const WindowsPath& path) {
    auto files = win32::files();
    auto handle = files->create_file(path, fs::OpenRequest::following_links());
    if (!handle) return std::nullopt;
    auto final = files->final_path_name(*handle);
    if (!final) return std::nullopt;
    return *final;
}

bool is_plain_component(std::string_view text) {
    if (text.empty() || text == "." || text == "..") return false;
    return text.find_first_of("\\/:") == std::string_view::npos;
}

std::optional<Listing> Listing::open(const WindowsPath& directory) {
    Listing listing;
    listing.files_ = win32::files();
    auto handle = listing.files_->create_file(directory, fs::OpenRequest::following_links());
    if (!handle) return std::nullopt;
    auto information = listing.files_->file_information(*handle);
    if (!information || !information->is_directory()) return std::nullopt;
    // The handle is stored only after it has proved to be a directory, so next() can rely on it.
    listing.handle_ = std::move(*handle);
    return listing;
}

// Sets failed but never clears it, so the caller must start it at false. Once ended_ is set, later
// calls return none without reading again.
std::optional<std::string> Listing::next(bool& failed) {
    while (!ended_) {
        // The name is moved out of the batch, which works because position_ never goes back to an
        // entry.
        if (position_ < batch_.size()) return std::move(batch_[position_++].name);
        auto batch = files_->list_directory_batch(handle_, 256);
        if (!batch) {
            failed = true;
            ended_ = true;
            break;
        }
        // An empty batch is the normal end of the directory and leaves failed alone.
        if (batch->empty()) {
            ended_ = true;
            break;
        }
        batch_ = std::move(*batch);
        position_ = 0;
    }
    return std::nullopt;
}

}  // namespace quillfern::platform::windows::package_sources::files
