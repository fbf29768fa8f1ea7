#pragma once
// File references of the emulated volumes and where they were last seen.
//
// A host entry's file reference (the file index of GetFileInformationByHandle, the
// FileReferenceNumber of the layout stream and of journal records) is laid out as NTFS lays out its
// own: the record number in the low 48 bits, a sequence number in the high 16. The record number is
// the inode number moved up past the records NTFS reserves for its own metadata, so that no ordinary
// entry looks like one; the sequence number comes from the inode's birth time, so that an entry made
// after another was removed and took its inode number (ext4 and XFS hand a freed number out again at
// once) does not have the reference of the one that went, as a reused NTFS record gets a new sequence
// number. An entry whose file system keeps no birth time has sequence number 0.
// The registry remembers, per drive, the host path of references the backend has handed out in
// journal records, so that OpenFileById can find them again; it is bounded by the references and
// by the bytes of their paths (a deep tree's paths run to tens of kilobytes each), and forgets
// everything when either is full (an unknown reference then answers "not found", as for a deleted
// file).
#include "platform/win32/emulated/host_io.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quillfern::platform::win32::emulated {

// NTFS keeps records 0 to 23 for itself.
inline constexpr std::uint64_t reserved_records = 24;
// Where the sequence number begins in a file reference.
inline constexpr unsigned sequence_shift = 48;

// The reference of a host entry on a drive whose root folder lies on `drive_device`; entries on
// other devices (below a mount point) mix their device into the record number.
std::uint64_t file_reference_of(const HostStat& st, std::uint64_t drive_device);

class IdentityRegistry {
public:
    static constexpr std::size_t bytes_limit = 16u << 20;  // of the paths kept

    explicit IdentityRegistry(std::size_t limit = 65'536) : limit_(limit) {}

    void remember(char drive, std::uint64_t reference, std::string host_path);
    std::optional<std::string> host_path(char drive, std::uint64_t reference) const;

private:
    std::size_t limit_;
    mutable std::mutex mutex_;
    std::map<char, std::unordered_map<std::uint64_t, std::string>> paths_;
    std::size_t size_ = 0;
    std::size_t bytes_ = 0;  // of the paths kept
};

}  // namespace quillfern::platform::win32::emulated
