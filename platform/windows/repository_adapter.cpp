#include "platform/windows/repository_adapter.hpp"

#include "platform/win32/machine.hpp"

#include <git2.h>

#include <map>
#include <memory>
#include <system_error>

namespace quillfern::platform::windows {

namespace {

// libgit2 counts its users: each call holds it initialised while it works.
class Library {
public:
    Library() { git_libgit2_init(); }
    ~Library() { git_libgit2_shutdown(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};

struct RepositoryFree {
    void operator()(git_repository* repository) const { git_repository_free(repository); }
};
struct IndexFree {
    void operator()(git_index* index) const { git_index_free(index); }
};
using Repository = std::unique_ptr<git_repository, RepositoryFree>;
using Index = std::unique_ptr<git_index, IndexFree>;

std::string last_error(std::string_view what) {
    const git_error* error = git_error_last();
    return std::string(what) + ": " + (error && error->message ? error->message : "unknown libgit2 error");
}

// A repository opened once for every folder of its working tree.
struct Opened {
    Repository repository;
    Index index;
    std::filesystem::path workdir;  // canonical
};

class Reader {
public:
    std::expected<bool, std::string> tracks(const core::filesystem::WindowsPath& folder) {
        auto host = win32::host_paths()->host_path(folder);
        if (!host) return std::unexpected(std::string("the folder has no host path"));
        std::error_code failed;
        const auto canonical = std::filesystem::canonical(*host, failed);
        if (failed) return std::unexpected("the folder cannot be resolved: " + failed.message());

        git_repository* found = nullptr;
        const int opened = git_repository_open_ext(&found, canonical.c_str(), 0, nullptr);
        if (opened == GIT_ENOTFOUND) return false;
        if (opened < 0) return std::unexpected(last_error("open the repository"));
        Repository repository(found);
        const char* workdir_text = git_repository_workdir(repository.get());
        if (git_repository_is_bare(repository.get()) || workdir_text == nullptr) return false;
        const auto workdir = std::filesystem::canonical(workdir_text, failed);
        if (failed) return std::unexpected("the working tree cannot be resolved: " + failed.message());

        auto slot = repositories_.find(workdir);
        if (slot == repositories_.end()) {
            git_index* index = nullptr;
            if (git_repository_index(&index, repository.get()) < 0) return std::unexpected(last_error("read the index"));
            slot = repositories_.emplace(workdir, Opened{std::move(repository), Index(index), workdir}).first;
        }
        const auto relative = canonical.lexically_relative(slot->second.workdir);
        if (relative.empty() || *relative.begin() == "..") return false;  // not in the working tree
        if (relative == ".") return git_index_entrycount(slot->second.index.get()) > 0;
        std::size_t position = 0;
        const std::string prefix = relative.generic_string() + "/";
        return git_index_find_prefix(&position, slot->second.index.get(), prefix.c_str()) == 0;
    }

private:
    std::map<std::filesystem::path, Opened> repositories_;
};

}  // namespace

std::vector<std::expected<bool, std::string>> WindowsRepositoryAdapter::tracks_files_below(
    std::span<const core::filesystem::WindowsPath> folders) const {
    const Library library;
    // Only the index is read; a repository owned by another account is read as well as one of
    // the user's own (nothing it configures is run).
    git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
    Reader reader;
    std::vector<std::expected<bool, std::string>> answers;
    answers.reserve(folders.size());
    for (const auto& folder : folders) answers.push_back(reader.tracks(folder));
    return answers;
}

}  // namespace quillfern::platform::windows
