/*
 * Turns paths into flat text keys and stores scan records under them. path_key and join_key must
 * spell the same location identically, since the lookups and the subtree test work on key text
 * alone. Inserts refuse a key that is already present, and lookups hand out pointers into the
 * index's own maps.
 */
#include "core/storage/index/scan_index.hpp"

#include <algorithm>

namespace quillfern::core::storage::index {

PathKey path_key(const WindowsPath& path) {
    PathKey key;
    key.reserve(path.text().size());
    // Set only after a named component, so the root's own backslash is not doubled: prefix C:,
    // root, a, b gives C:\a\b.
    bool need_separator = false;
    for (const auto& component : path.components()) {
        switch (component.kind) {
            case filesystem::ComponentKind::Prefix:
                key.append(component.text);
                need_separator = false;
                break;
            case filesystem::ComponentKind::RootDir:
                key.push_back('\\');
                need_separator = false;
                break;
            default:
                if (need_separator) key.push_back('\\');
                key.append(component.text);
                need_separator = true;
                break;
        }
    }
    return key;
}

PathKey join_key(std::string_view directory, std::string_view name) {
    PathKey key;
    key.reserve(directory.size() + name.size() + 1);
    key.append(directory);
    if (!key.empty() && key.back() != '\\' && !(key.size() == 2 && key[1] == ':')) key.push_back('\\');
    key.append(name);
    return key;
}

bool key_at_or_below(std::string_view key, std::string_view base) {
    if (!key.starts_with(base)) return false;
    if (key.size() == base.size()) return true;
    if (base.empty()) return false;
    return base.back() == '\\' || key[base.size()] == '\\';
}

std::expected<void, std::string> InMemoryIndex::insert_directory(PathKey key, const DirectoryRecord& record) {
    // On a duplicate the first record stays unchanged.
    if (!directories_.try_emplace(std::move(key), record).second) {
        return std::unexpected(std::string(duplicate_directory_message));
    }
    return {};
}

std::expected<void, std::string> InMemoryIndex::insert_large_file(PathKey key, const LargeFileRecord& record) {
    if (!large_files_.try_emplace(std::move(key), record).second) {
        return std::unexpected(std::string(duplicate_large_file_message));
    }
    return {};
}

const DirectoryRecord* InMemoryIndex::find_directory(std::string_view key) const {
    auto found = directories_.find(key);
    // Null means no record; otherwise the pointer must not outlive the index.
    return found == directories_.end() ? nullptr : &found->second;
}

const LargeFileRecord* InMemoryIndex::find_large_file(std::string_view key) const {
    auto found = large_files_.find(key);
    return found == large_files_.end() ? nullptr : &found->second;
}

}  // namespace quillfern::core::storage::index
