/*
 * Puts the host-file layer's error codes into words for people and sorts read errors into a few
 * kinds that callers can branch on. Both writers pass their actual write as a callable to one
 * shared template, which makes the parent folder first and then names the step that failed. Reads
 * go another way: the link policy picks the host call, and the errno that comes back decides the
 * ReadFailure. No state is kept between calls, so serialising access to a file is left to the
 * caller.
 */
#include "app/shell/files.hpp"

#include "core/shared/host_files.hpp"
#include "core/shared/unique_fd.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillfern::app::shell {
namespace {

namespace host_files = core::shared::host_files;

std::string errno_text(int error) { return std::strerror(error); }

// Creates the folder of `target`, then writes with `write` and words its failure.
template <typename Write>
std::expected<void, std::string> write_in_folder(const std::filesystem::path& target, Write write) {
    if (const auto ec = host_files::create_private_directories(target.parent_path()); ec)
        return std::unexpected(fmt::format("failed to create the folder: {}", ec.message()));

    // Runs only once the folder exists, because the temporary file is created beside the target.
    std::expected<void, host_files::WriteFailure> written = write();
    if (written) return {};
    using host_files::WriteStep;
    const auto& failure = written.error();
    if (failure.step == WriteStep::Create)
        return std::unexpected(fmt::format("failed to create a temporary file: {}", errno_text(failure.error)));
    // The last arm takes every step not named before it, so a step added to WriteStep would be
    // reported as a failed replacement until it gets an arm here.
    const std::string_view step = failure.step == WriteStep::Write   ? "write the temporary file"
                                  : failure.step == WriteStep::Flush ? "flush the temporary file"
                                  : failure.step == WriteStep::Close ? "close the temporary file"
                                                                     : "replace the file";
    return std::unexpected(fmt::format("failed to {}: {}", step, errno_text(failure.error)));
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    return write_in_folder(target, [&] { return host_files::write_file_atomically(target, bytes); });
}

std::expected<void, std::string> write_document(const std::filesystem::path& target, std::string_view bytes) {
    // Checked before the folder is made, so a refused link leaves nothing behind. Only ELOOP stops
    // here; other location errors are left for the write itself to meet.
    if (auto location = host_files::document_location(target); !location && location.error() == ELOOP)
        return std::unexpected(std::string("the link at the file's name leads to no file of the user's"));
    return write_in_folder(target, [&] { return host_files::write_document(target, bytes); });
}

std::expected<std::string, ReadError> read_file_capped(const std::filesystem::path& path, std::size_t max_bytes,
                                                       LinkAtPath link) {
    auto content = link == LinkAtPath::ToUsersFile
                       ? host_files::read_document(path, max_bytes)
                       : host_files::read_regular_file(path, max_bytes,
                                                       link == LinkAtPath::Follow ? host_files::FinalLink::Follow
                                                                                  : host_files::FinalLink::Refuse);
    if (content) return std::move(*content);
    const int error = content.error();
    // ENOTDIR means that a parent in the path is no folder, so the file cannot exist either.
    if (error == ENOENT || error == ENOTDIR) return std::unexpected(ReadError{ReadFailure::NotFound, errno_text(error)});
    if (error == EFBIG) return std::unexpected(ReadError{ReadFailure::TooLarge, "the file is too large"});
    if (host_files::is_not_a_usable_file(error)) return std::unexpected(ReadError{ReadFailure::NotAFile, "not a regular file"});
    // Io is the one failure on which KeyValueStore::load_locked returns an error and leaves the
    // entry alone; the other kinds yield an empty object, so sorting an errno differently can cost
    // a document.
    return std::unexpected(ReadError{ReadFailure::Io, errno_text(error)});
}

}  // namespace quillfern::app::shell
