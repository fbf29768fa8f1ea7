#pragma once
// The identity a directory listing reports for one of its entries, without opening the entry.
#include <cstdint>
#include <string>
#include <unordered_map>

namespace quillfern::core::storage {

struct DirectoryEntryIdentity {
    std::uint32_t volume_serial_number = 0;  // of the directory
    std::int64_t file_id = 0;                // the entry's FileId in the listing
    friend bool operator==(const DirectoryEntryIdentity&, const DirectoryEntryIdentity&) = default;
};

// Entry name (exactly as listed, "." and ".." left out) -> identity.
using DirectoryEntryIdentities = std::unordered_map<std::string, DirectoryEntryIdentity>;

}  // namespace quillfern::core::storage
