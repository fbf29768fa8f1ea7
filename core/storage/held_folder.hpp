#pragma once
// A real folder held open while many entries in it are handled one by one (a rule's walk over a
// folder, a batch of chosen files of the same folder): opened as the entry itself, never through a
// link, junction or placeholder, and checked through that handle before each entry, so the names
// on the way to it are not looked up again for every entry. Its entries are opened relative to the
// handle (permanent_delete::open_target_in).
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/windows_path.hpp"

namespace quillfern::core::storage {

struct HeldFolder {
    filesystem::FileHandle handle;
    filesystem::FileInformation information;  // as opened
};

// Opens the folder at `path` as the entry itself with the access `access` asks for (read data to
// list it); fails with ERROR_DIRECTORY when it is not a real directory (a link, junction or
// placeholder, or no directory at all).
filesystem::IoResult<HeldFolder> hold_folder(filesystem::FileSystem& files, const filesystem::WindowsPath& path,
                                             std::uint32_t access);

// The same for the entry `name` (one listed name) of a folder held open: opened relative to its
// handle, never through a link, so a walk goes down from a folder it holds without looking up the
// names above it again, and the folder it reaches lies in the one it holds, wherever that is now.
filesystem::IoResult<HeldFolder> hold_folder_at(filesystem::FileSystem& files, const filesystem::FileHandle& parent,
                                                std::string_view name, std::uint32_t access);

// How a folder is opened to be held with `access`: as the entry itself, never a link it might be.
// A walk that opens every entry so (to read a file it finds through the same handle) holds one
// that is a folder as it opened it, with hold_opened_folder.
filesystem::OpenRequest held_folder_request(std::uint32_t access);
// The entry `handle`, opened with held_folder_request and described by `information`, held as a
// folder; fails with ERROR_DIRECTORY when it is not a real directory, as hold_folder_at does.
filesystem::IoResult<HeldFolder> hold_opened_folder(filesystem::FileHandle handle, const filesystem::FileInformation& information);

// Whether the held folder is still the real directory it was (no link, junction or placeholder,
// the same identity), wherever it lies now.
bool still_held(filesystem::FileSystem& files, const HeldFolder& folder);

// Whether the held folder is still the real directory it was (no link, junction or placeholder,
// the same identity) and its own path, as the system names it through the handle, is still
// `expected`: it was neither moved nor deleted, and no name on the way to it was replaced.
bool still_at(filesystem::FileSystem& files, const HeldFolder& folder, const filesystem::WindowsPath& expected);

}  // namespace quillfern::core::storage
