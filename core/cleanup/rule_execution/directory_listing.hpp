#pragma once
// Reading the entries of a directory for clean-up without ever following a link: the directory is
// opened as the entry itself, must be a real directory (no link, junction or placeholder), and is
// listed from that handle. Children are named in the extended-length form, so a name with a
// trailing dot or space stays that very name.
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/windows_path.hpp"
#include "core/storage/held_folder.hpp"

#include <cstdint>
#include <expected>
#include <vector>

namespace quillfern::core::cleanup::rule_execution {

// Reparse point, offline, recall on open, recall on data access (0x441400).
inline constexpr std::uint32_t placeholder_bits = filesystem::file_attribute::refused_on_validated_paths;

bool has_placeholder_bits(std::uint32_t attributes);
// The directory attribute set and not a symbolic link or junction.
bool is_directory_entry(std::uint32_t attributes, std::uint32_t reparse_tag);

struct DirectoryListing {
    std::vector<filesystem::FindData> entries;  // in the order the listing yields them
    std::uint64_t unreadable = 0;               // entries the listing could not show
};

// Fails when the path cannot be opened, is not a real directory or cannot be listed.
std::expected<DirectoryListing, filesystem::IoError> list_real_directory(filesystem::FileSystem& files,
                                                                         const filesystem::WindowsPath& directory);

// A real directory held open (as the entry itself) while its entries are handled one by one, with
// its listing: each entry is checked against the directory through this handle (still_at), so the
// names on the way to it are not looked up again for every entry.
struct OpenDirectory : storage::HeldFolder {
    DirectoryListing listing;
};

// As list_real_directory, keeping the directory open.
std::expected<OpenDirectory, filesystem::IoError> open_real_directory(filesystem::FileSystem& files,
                                                                      const filesystem::WindowsPath& directory);

// The same for the entry `name` of a directory held open, opened relative to its handle (never
// through a link): a walk goes down through the directories it holds, never by their paths again.
std::expected<OpenDirectory, filesystem::IoError> open_real_directory_at(filesystem::FileSystem& files,
                                                                         const filesystem::FileHandle& parent,
                                                                         std::string_view name);

using storage::still_at;
using storage::still_held;

// The extended-length form of `directory` joined with one listed name.
filesystem::WindowsPath child_path(const filesystem::WindowsPath& directory, std::string_view name);

// The metadata of what the path leads to, links followed as an ordinary open follows them.
filesystem::IoResult<filesystem::FileInformation> followed_metadata(filesystem::FileSystem& files,
                                                                     const filesystem::WindowsPath& path);

}  // namespace quillfern::core::cleanup::rule_execution
