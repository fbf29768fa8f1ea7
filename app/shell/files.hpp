#pragma once
// Small file helpers of the shell: atomic replacement of a document and size-capped reads.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillfern::app::shell {

// Writes `bytes` to a temporary sibling of `target`, flushes it and renames it over `target`,
// so a reader sees either the old or the new document, never a part of one. Creates the parent
// folder when it is missing.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);
// The same for a document its user may keep elsewhere through a link at its name: the regular file
// of theirs that the link leads to is replaced and the link stays (`host_files::document_location`);
// a link that leads to no such file fails the write and is left as it is. Read the document first:
// only a target that reads as the document may be written through.
std::expected<void, std::string> write_document(const std::filesystem::path& target, std::string_view bytes);

enum class ReadFailure { NotFound, TooLarge, NotAFile, Io };
struct ReadError {
    ReadFailure failure = ReadFailure::Io;
    std::string message;
};

// Reads a whole regular file of at most `max_bytes` bytes, without waiting on a FIFO or a device.
// The application's own files are read as they stand (a link in their place is NotAFile); a
// document its user may keep elsewhere is read where `host_files::document_location` puts it (a
// link that leads to no regular file of the user's is NotAFile); a file the user named is read
// through any link.
enum class LinkAtPath { Refuse, ToUsersFile, Follow };
std::expected<std::string, ReadError> read_file_capped(const std::filesystem::path& path, std::size_t max_bytes,
                                                       LinkAtPath link = LinkAtPath::Refuse);

}  // namespace quillfern::app::shell
