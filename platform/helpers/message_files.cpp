/*
 * Creates, reads, inspects, holds and deletes single message files, reporting each failure as a
 * step plus, for I/O steps, the system error. The read and hold paths share one opening routine
 * that judges the entry through the handle it returns, so the file that was checked is the file
 * that is used. Writing creates the name new and takes it away again if a later step fails.
 * Writing and holding both return the open handle inside a `MessageFile`, so the caller decides
 * how long its sharing limits last.
 */
#include "platform/helpers/message_files.hpp"

#include "platform/win32/file_creation.hpp"
#include "platform/win32/machine.hpp"

#include <algorithm>

namespace quillfern::platform::message_files {

namespace fs = core::filesystem;

namespace {

std::unexpected<MessageFileError> failed(MessageFileStep step, core::shared::IoError io = {}) {
    return std::unexpected(MessageFileError{step, io});
}

bool plain_file(const fs::FileInformation& info) { return !info.is_directory() && !info.is_reparse_point(); }

struct OpenedMessage {
    fs::FileHandle handle;
    fs::FileInformation info;
};

// Opens the entry itself (a link is not followed) for reading, sharing `share_mode`, and checks that
// it is a plain file.
std::expected<OpenedMessage, MessageFileError> open_plain_message(const fs::WindowsPath& path, std::uint32_t share_mode) {
    fs::OpenRequest request;
    request.desired_access = fs::access_right::generic_read;
    request.share_mode = share_mode;
    // `backup_semantics` is what lets a directory be opened at all; without it a directory would
    // fail as Open instead of reaching the check that reports NotPlainFile.
    request.flags = fs::file_flag::backup_semantics | fs::file_flag::open_reparse_point;
    auto files = win32::files();
    auto handle = files->create_file(path, request);
    if (!handle) return failed(MessageFileStep::Open, handle.error());
    // Asked of the handle and not of the path, so swapping the name after the open cannot change
    // which file is judged.
    auto info = files->file_information(*handle);
    if (!info) return failed(MessageFileStep::Inspect, info.error());
    if (!plain_file(*info)) return failed(MessageFileStep::NotPlainFile);
    return OpenedMessage{std::move(*handle), std::move(*info)};
}

}  // namespace

std::expected<MessageFile, MessageFileError> write_message_file(const fs::WindowsPath& path,
                                                                std::span<const std::byte> bytes, std::uint32_t keep_shared) {
    fs::OpenRequest request;
    request.desired_access = fs::access_right::generic_write;
    request.share_mode = keep_shared;
    request.disposition = fs::CreationDisposition::CreateNew;
    request.flags = 0;
    auto files = win32::files();
    auto creation = win32::file_creation();
    auto handle = creation->create_file_owner_only(path, request);
    if (!handle) return failed(MessageFileStep::Create, handle.error());
    // Used only after the creation succeeded. The handle must be closed before the delete: with
    // the default `keep_shared` it does not share delete, so our own open handle would block the
    // removal.
    auto abandon = [&](MessageFileStep step, core::shared::IoError io) {
        handle->close();
        remove_message_file(path);
        return failed(step, io);
    };
    std::size_t written = 0;
    // A single write may take only part of the bytes, so the rest is offered again. Empty `bytes`
    // skip the loop and leave an empty, flushed file.
    while (written < bytes.size()) {
        auto wrote = files->write_file(*handle, bytes.subspan(written));
        if (!wrote) return abandon(MessageFileStep::Write, wrote.error());
        // A write that reports success with no progress would repeat forever, so it counts as a
        // failure.
        if (*wrote == 0) return abandon(MessageFileStep::Write, core::shared::IoError::from_windows(29));  // ERROR_WRITE_FAULT
        written += *wrote;
    }
    if (auto flushed = creation->flush_file_buffers(*handle); !flushed) return abandon(MessageFileStep::Flush, flushed.error());
    return MessageFile(path, std::move(*handle));
}

std::expected<std::vector<std::byte>, MessageFileError> read_message_file(const fs::WindowsPath& path,
                                                                          std::uint64_t limit) {
    // Sharing write is required here: the writer may still hold its handle with write access, and
    // an open that did not share that would fail with 32.
    auto opened = open_plain_message(path, fs::share_mode::all);
    if (!opened) return std::unexpected(opened.error());
    auto files = win32::files();
    auto* handle = &opened->handle;
    const auto* info = &opened->info;
    if (info->size > limit) return failed(MessageFileStep::TooLarge);
    // The buffer is sized from the reported length; a file that grows meanwhile is read no
    // further than one byte past the limit.
    std::vector<std::byte> bytes(static_cast<std::size_t>(info->size));
    std::size_t filled = 0;
    for (;;) {
        // The end is recognised only by a read of 0 bytes, so a full buffer must grow before the
        // next read. With the default limit, a 100-byte file fills 100 bytes, grows to 4,096,
        // reads 0 and is trimmed to 100. A file of exactly 1,048,576 bytes grows by one byte; if
        // that byte gets filled, the next pass returns TooLarge.
        if (filled == bytes.size()) {
            if (bytes.size() > limit) return failed(MessageFileStep::TooLarge);
            bytes.resize(std::min<std::uint64_t>(limit + 1, std::max<std::uint64_t>(bytes.size() * 2, 4'096)));
        }
        auto got = files->read_file(*handle, std::span(bytes).subspan(filled));
        if (!got) return failed(MessageFileStep::Read, got.error());
        if (*got == 0) break;
        filled += *got;
    }
    bytes.resize(filled);
    if (bytes.size() > limit) return failed(MessageFileStep::TooLarge);
    return bytes;
}

// The handle closes on return, so the answer describes that moment only, and `read_message_file`
// repeats the checks on its own handle. A failed open is reported as Inspect here, not as Open.
std::expected<void, MessageFileError> inspect_message_entry(const fs::WindowsPath& path, std::uint64_t limit) {
    auto files = win32::files();
    auto handle = files->create_file(path, fs::OpenRequest::entry_itself());
    if (!handle) return failed(MessageFileStep::Inspect, handle.error());
    auto info = files->file_information(*handle);
    if (!info) return failed(MessageFileStep::Inspect, info.error());
    if (!plain_file(*info)) return failed(MessageFileStep::NotPlainFile);
    if (info->size > limit) return failed(MessageFileStep::TooLarge);
    return {};
}

std::expected<MessageFile, MessageFileError> hold_message_file(const fs::WindowsPath& path) {
    // Write is shared because the application's own handle on its request has write access;
    // sharing read alone would make this open fail while that handle exists.
    auto opened = open_plain_message(path, fs::share_mode::read | fs::share_mode::write);
    if (!opened) return std::unexpected(opened.error());
    return MessageFile(path, std::move(opened->handle));
}

void remove_message_file(const fs::WindowsPath& path) { (void)win32::files()->delete_file(path); }

}  // namespace quillfern::platform::message_files
