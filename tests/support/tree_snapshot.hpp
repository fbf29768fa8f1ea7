#pragma once
// Everything under a host folder, for tests that must show what a deletion changed and that
// nothing else did: each entry's path relative to the folder with its kind and, for a file, its
// content and for a link its target. Links are recorded, never followed; mounts are entered.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quillfern::tests {

using TreeSnapshot = std::map<std::string, std::string>;  // relative path -> "file:<content>", "dir", "link:<target>"

TreeSnapshot snapshot_tree(const std::filesystem::path& root);

// `before` without the given relative paths and everything below them.
TreeSnapshot without(TreeSnapshot before, const std::vector<std::string>& removed);

}  // namespace quillfern::tests
