#pragma once
// Entry identities of one directory: every name with the file identity (volume serial number and
// file id) that the directory listing itself reports, read in 64 KiB batches of
// FILE_ID_BOTH_DIR_INFO records from one handle on the directory itself (a reparse point is
// opened as itself, never followed), with cancellation before each batch.
#include "core/filesystem/windows_path.hpp"
#include "core/shared/error.hpp"
#include "core/storage/directory_entry_identity.hpp"
#include "core/storage/io_failure.hpp"
#include "platform/windows/directory_identity_records.hpp"

#include <functional>

namespace quillfern::platform::windows::directory_identity {

using core::filesystem::WindowsPath;
using core::storage::DirectoryEntryIdentities;
using CancellationProbe = std::function<bool()>;

inline constexpr std::size_t batch_buffer_bytes = 65'536;

// Fails with the system error, with Interrupted "directory identity enumeration cancelled", or
// with InvalidData and the message of a malformed record.
core::storage::IoFailureResult<DirectoryEntryIdentities> read_entry_identities(const WindowsPath& directory,
                                                                               const CancellationProbe& is_cancelled);

// The platform error the file-system contract answers for a failure above: asked again, a
// cancelled probe makes it userCancelled "directory identity enumeration cancelled"; otherwise
// "read directory entry identities: <kind name>" with kind accessDenied, invalidData or io.
core::shared::PlatformError to_platform_error(const core::storage::IoFailure& failure, const CancellationProbe& is_cancelled);

// read_entry_identities with its failure converted as above.
core::shared::PlatformResult<DirectoryEntryIdentities> read_entry_identities_for_platform(
    const WindowsPath& directory, const CancellationProbe& is_cancelled);

}  // namespace quillfern::platform::windows::directory_identity
