/*
 * Lists one directory and pairs each entry name with the volume serial and file id that the system
 * reports for it. One handle serves the whole listing: it first yields the volume serial, then one
 * batch of records after another, which the record parser adds to a single result. The loop ends
 * at the system's end-of-listing error, at another failure, at a malformed record or on
 * cancellation, and only the first of these returns the identities. A wrapper turns a failure into
 * the platform's error type.
 */
#include "platform/windows/directory_identity.hpp"

#include "platform/win32/directory_query.hpp"
#include "platform/win32/machine.hpp"

#include <vector>

namespace quillfern::platform::windows::directory_identity {

using core::shared::IoCategory;
using core::shared::PlatformError;
using core::shared::PlatformErrorKind;
using core::storage::IoFailure;

namespace {

constexpr std::string_view cancelled_message = "directory identity enumeration cancelled";
// The system code that ends a listing; read_entry_identities takes it as success, not as a
// failure.
constexpr std::uint32_t no_more_files = 18;

// An empty probe counts as not cancelled; calling an empty std::function would throw.
bool asked_and_cancelled(const CancellationProbe& probe) { return probe && probe(); }

}  // namespace

core::storage::IoFailureResult<DirectoryEntryIdentities> read_entry_identities(const WindowsPath& directory,
                                                                               const CancellationProbe& is_cancelled) {
    if (asked_and_cancelled(is_cancelled))
        return core::storage::raised_failure(IoCategory::Interrupted, std::string(cancelled_message));

    auto query = win32::directory_query();
    // FILE_LIST_DIRECTORY, sharing read, write and delete, the entry itself.
    core::filesystem::OpenRequest request{core::filesystem::access_right::read_data, core::filesystem::share_mode::all,
                                          core::filesystem::CreationDisposition::OpenExisting,
                                          core::filesystem::file_flag::backup_semantics |
                                              core::filesystem::file_flag::open_reparse_point};
    auto handle = query->open_directory_listing(directory, request);
    if (!handle) return core::storage::system_failure(handle.error());
    auto information = win32::files()->file_information(handle->file);
    if (!information) return core::storage::system_failure(information.error());
    // The records carry a file id but no volume, so the serial is read once from the directory's
    // own handle and given to every entry.
    const std::uint32_t volume_serial = information->volume_serial;

    // 8-byte aligned, reused for every batch.
    std::vector<std::uint64_t> storage(batch_buffer_bytes / sizeof(std::uint64_t));
    // The span covers the whole storage only while batch_buffer_bytes is a multiple of 8: 65,536
    // bytes are 8,192 elements. With another size the division would round down and the span would
    // run past the vector.
    const std::span<std::byte> buffer(reinterpret_cast<std::byte*>(storage.data()), batch_buffer_bytes);
    DirectoryEntryIdentities identities;
    for (;;) {
        if (asked_and_cancelled(is_cancelled))
            return core::storage::raised_failure(IoCategory::Interrupted, std::string(cancelled_message));
        // The handle keeps the position in the listing, so each call with the same handle brings
        // the next batch.
        auto filled = query->file_id_both_directory_info(*handle, win32::DirectoryInfoClass::IdBothDirectoryInfo, buffer);
        if (!filled) {
            if (filled.error().windows_code == no_more_files) return identities;
            return core::storage::system_failure(filled.error());
        }
        // Entries of earlier batches are dropped with the local map here, so a caller gets no
        // partial listing.
        if (auto malformed = parse_identity_records(buffer, volume_serial, identities))
            return core::storage::raised_failure(IoCategory::InvalidData, std::string(record_error_message(*malformed)));
    }
}

PlatformError to_platform_error(const IoFailure& failure, const CancellationProbe& is_cancelled) {
    // The failure's own category is not looked at here. A probe must therefore keep answering true
    // after a cancellation, or the Interrupted failure is converted like any other I/O error.
    if (asked_and_cancelled(is_cancelled))
        return PlatformError::make(PlatformErrorKind::UserCancelled, std::string(cancelled_message));
    return PlatformError::from_io("read directory entry identities", failure.error);
}

core::shared::PlatformResult<DirectoryEntryIdentities> read_entry_identities_for_platform(
    const WindowsPath& directory, const CancellationProbe& is_cancelled) {
    auto identities = read_entry_identities(directory, is_cancelled);
    if (!identities) return std::unexpected(to_platform_error(identities.error(), is_cancelled));
    return std::move(*identities);
}

}  // namespace quillfern::platform::windows::directory_identity
