#pragma once
// Message files of the elevated helpers: a request the application writes for a helper it starts
// through the elevation prompt, and the response the helper writes back, each one small JSON file
// in the user's temporary folder. Shared by the startup and the system settings helpers.
//
// What the module guarantees (the API is stable; helpers build their protocols on it):
// - `write_message_file` creates the file new (it fails with 80 when the name exists, a link
//   included, and never writes through another's file), owner-only (a DACL that grants the
//   creating user alone; 0600 on the emulated drives), writes the bytes, flushes them to the disk
//   and hands the handle back still open with write access. While that handle stays open, other
//   opens get only what `keep_shared` allows (default: reading), across processes too: with the
//   default nobody else can open the file for writing, delete it, rename it or replace it (32,
//   sharing violation). So the application keeps its request unchanged until the helper it started
//   has ended by holding the handle for that long. A failure after the creation removes the file
//   it created; a file it did not create is never removed.
// - `read_message_file` opens the entry itself (a link, junction or other reparse point and a
//   directory are refused as NotPlainFile, never followed), sharing read, write and delete, refuses
//   a file whose length through the handle is above `limit` (TooLarge), and reads at most
//   `limit` + 1 bytes whatever the file does meanwhile: a file that grew past the limit is TooLarge,
//   never a larger buffer.
// - `inspect_message_entry` looks at the entry without following a link: a plain file of at most
//   `limit` bytes, else NotPlainFile or TooLarge.
// - `hold_message_file` opens the entry itself (a link, junction or other reparse point and a
//   directory are refused as NotPlainFile) for reading, sharing read and write but not delete: while
//   the handle stays open nobody can delete, rename or replace the file (32). A helper holds its
//   request so for as long as it runs, which tells a sweep of stale message files that the
//   exchange is still alive.
// - `remove_message_file` deletes the name and ignores every failure.
// All of them work through the current machine's file system (`win32::files()`).
// Every failure says at which step it happened and, for the I/O steps, the Windows error, so each
// protocol words its own texts.
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/windows_path.hpp"
#include "core/shared/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace quillfern::platform::message_files {

inline constexpr std::uint64_t message_size_limit = 1'048'576;

enum class MessageFileStep : std::uint8_t {
    Create,        // the new file could not be created (I/O error)
    Write,         // writing the bytes failed (I/O error)
    Flush,         // flushing them to the disk failed (I/O error)
    Open,          // opening the file for reading failed (I/O error)
    Inspect,       // its metadata could not be read (I/O error)
    Read,          // reading it failed (I/O error)
    TooLarge,      // longer than the limit
    NotPlainFile,  // a directory, a link or junction, or another reparse point
};

struct MessageFileError {
    MessageFileStep step = MessageFileStep::Open;
    core::shared::IoError io{};  // meaningful for the I/O steps only
};

// A written message file whose handle is still open. Closing (or destroying) it ends what it keeps
// others from doing; the file stays.
class MessageFile {
public:
    MessageFile() = default;
    MessageFile(core::filesystem::WindowsPath path, core::filesystem::FileHandle handle)
        : path_(std::move(path)), handle_(std::move(handle)) {}
    const core::filesystem::WindowsPath& path() const { return path_; }
    bool is_open() const { return handle_.valid(); }
    void close() { handle_.close(); }

private:
    core::filesystem::WindowsPath path_;
    core::filesystem::FileHandle handle_;
};

std::expected<MessageFile, MessageFileError> write_message_file(const core::filesystem::WindowsPath& path,
                                                                std::span<const std::byte> bytes,
                                                                std::uint32_t keep_shared = core::filesystem::share_mode::read);

std::expected<std::vector<std::byte>, MessageFileError> read_message_file(const core::filesystem::WindowsPath& path,
                                                                          std::uint64_t limit = message_size_limit);

std::expected<void, MessageFileError> inspect_message_entry(const core::filesystem::WindowsPath& path,
                                                            std::uint64_t limit = message_size_limit);

std::expected<MessageFile, MessageFileError> hold_message_file(const core::filesystem::WindowsPath& path);

void remove_message_file(const core::filesystem::WindowsPath& path);

}  // namespace quillfern::platform::message_files
