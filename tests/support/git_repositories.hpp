#pragma once
// Git repositories for tests, made with the git program on host folders: a "remote" to clone
// from, and clones in the states a user leaves them in.
#include <filesystem>
#include <string>

namespace quillfern::tests {

// Runs git with `arguments` (shell words) in the host folder `folder`, as a fixed author, and
// answers what it printed; a test failure when git fails.
std::string git(const std::filesystem::path& folder, const std::string& arguments);

// A bare repository at `remote` whose branch main holds one commit (lib.txt) tagged v1, and a
// second commit after the tag.
void make_remote(const std::filesystem::path& remote);

// A clone of `remote` at `folder`, made as its tool makes it (`options`: further words of git
// clone, such as "--depth 1").
void clone(const std::filesystem::path& remote, const std::filesystem::path& folder, const std::string& options = {});

}  // namespace quillfern::tests
