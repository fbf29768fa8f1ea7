/*
 * Flattens a directory tree into a map of strings, so two states compare with ==; without()
 * derives the state expected after a deletion from an earlier snapshot.
 */
#include "tests/support/tree_snapshot.hpp"

#include <fstream>
#include <sstream>

namespace quillfern::tests {

namespace stdfs = std::filesystem;

TreeSnapshot snapshot_tree(const stdfs::path& root) {
    TreeSnapshot snapshot;
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
        const std::string relative = stdfs::relative(it->path(), root).generic_string();
        // Tested first because is_directory() follows links: a link to a folder would otherwise be
        // recorded as "dir".
        if (it->is_symlink()) {
            snapshot[relative] = "link:" + stdfs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            snapshot[relative] = "dir";
        } else if (it->is_fifo() || it->is_socket()) {
            snapshot[relative] = it->is_fifo() ? "fifo" : "socket";  // never opened: a FIFO would block
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream content;
            // For an empty file this inserts nothing and sets failbit on content; the entry is
            // then just "file:".
            content << in.rdbuf();
            snapshot[relative] = "file:" + content.str();
        }
    }
    return snapshot;
}

TreeSnapshot without(TreeSnapshot before, const std::vector<std::string>& removed) {
    std::erase_if(before, [&](const auto& entry) {
        // The added slash keeps siblings apart: removing "a/b" drops "a/b/c" but keeps "a/bc".
        for (const auto& path : removed)
            if (entry.first == path || entry.first.starts_with(path + "/")) return true;
        return false;
    });
    return before;
}

}  // namespace quillfern::tests
