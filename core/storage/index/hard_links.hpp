#pragma once
// The one way the analysis counts a file that has several names (hard links), shared by every scan
// that builds folder totals (the directory walk, the fast volume analysis, the measure of what a
// deletion left): a tree's totals count each file once, as `du` does. The file's sizes and its
// count go to the folder of its name that a walk meets first when it counts a folder's own files
// before entering its subfolders, and enters them in name order; that folder and every folder
// above it count the file, a folder that holds only its other names does not. Names in folders
// the scan does not count (protected, hidden, links) play no part.
//
// Only the totals are concerned: every name is still an entry of its folder (its own row, its
// place in the folder's fingerprint) and a large-file record of its own.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quillfern::core::storage::index {

// True when that walk counts the files of folder `key` before those of folder `other`: the keys
// compared component by component, a folder before everything below it.
inline bool precedes_in_tree_order(std::string_view key, std::string_view other) {
    const auto rank = [](char c) { return c == '\\' ? 0 : static_cast<unsigned char>(c) + 1; };
    const std::size_t common = std::min(key.size(), other.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (key[i] != other[i]) return rank(key[i]) < rank(other[i]);
    }
    return key.size() < other.size();
}

// One counted name of a file, as a scan added it to the totals of `directory` and the folders above.
template <typename Directory>
struct CountedName {
    std::uint64_t file_index = 0;  // the file's index on the scanned volume (0: unknown, never matched)
    Directory directory{};
    std::uint64_t allocated_bytes = 0;
    std::uint64_t logical_bytes = 0;
};

// Takes every counted name of a scan (in any order) and calls `uncount(name)` for each name that
// must not count: all names of a file but one in the folder that comes first in tree order
// (`key_of(directory)` answers a folder's path key). The caller takes that name's sizes and 1 file
// off its folder and every folder above it.
template <typename Directory, typename KeyOf, typename Uncount>
void uncount_repeated_names(std::vector<CountedName<Directory>>& names, KeyOf&& key_of, Uncount&& uncount) {
    std::ranges::sort(names, {}, &CountedName<Directory>::file_index);
    for (std::size_t first = 0; first < names.size();) {
        std::size_t end = first + 1;
        while (end < names.size() && names[end].file_index == names[first].file_index) ++end;
        if (end - first > 1 && names[first].file_index != 0) {
            std::size_t counted = first;
            for (std::size_t i = first + 1; i < end; ++i) {
                if (precedes_in_tree_order(key_of(names[i].directory), key_of(names[counted].directory))) counted = i;
            }
            for (std::size_t i = first; i < end; ++i) {
                if (i != counted) uncount(names[i]);
            }
        }
        first = end;
    }
}

}  // namespace quillfern::core::storage::index
