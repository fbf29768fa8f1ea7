#pragma once
// The check of a rule root against the file system as it is now: a real directory reached without
// links, a canonical path the platform accepts as a clean-up root, and a path the rule's kind of
// owner may own under the protected-root policy (against the home folder as configured and as
// resolved) and that is not in the application's own folders. Execution runs it right before anything under a
// root is deleted, and scan and execution both run it before planning to leave refused roots out.
// The custom-root check is also what turns a user's root into a custom rule's root. The checks only
// read and log nothing; the caller reports the message.
#include "core/cleanup/repository_port.hpp"
#include "core/cleanup/rules/cleanup_rule.hpp"
#include "core/filesystem/windows_path.hpp"
#include "core/history/records.hpp"
#include "core/filesystem/filesystem_port.hpp"
#include "core/storage/deletion_guard.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillfern::core::cleanup::rule_execution {

// Why a root is refused: the message, and whether it names a place no rule of its kind may own (a
// drive root, a system or program folder, an application installation directory, the profile or a
// folder above it, its protected content, the application's own data) rather than the root's form
// (not a directory, a link on the way, names the policy cannot read) or a failure to read it.
struct RootRefusal {
    std::string message;
    bool protected_place = false;
};

// `validate_custom_root` with its refusal told apart.
std::expected<filesystem::WindowsPath, RootRefusal> judge_custom_root(filesystem::FileSystem& files,
                                                                      const core::filesystem::FilesystemPort& platform,
                                                                      const filesystem::WindowsPath& path);

// The canonical root of a custom rule, or why it may not be one ("the custom cleanup root must be
// a directory", a link on the way, the platform's whole-root refusal, "custom cleanup cannot own
// ..."). The whole-root target check is used, never the user-content one.
std::expected<filesystem::WindowsPath, std::string> validate_custom_root(filesystem::FileSystem& files, const core::filesystem::FilesystemPort& platform,
                                                                        const filesystem::WindowsPath& path);

// The canonical root of a catalogue rule, or why it may not be one. The platform's clean-up-root
// refusal of the user's Downloads folder itself is waived for a matcher of the stale partial
// downloads shape (see `is_stale_partial_download_matcher`).
std::expected<filesystem::WindowsPath, std::string> validate_catalog_root(filesystem::FileSystem& files, const core::filesystem::FilesystemPort& platform,
                                                                         const filesystem::WindowsPath& path,
                                                                         const rules::CleanupMatcher& matcher);

// The check of one rule root by the kind of the rule's owner: the custom-root check for a custom
// rule, the catalogue-root check for every other rule.
std::expected<filesystem::WindowsPath, std::string> validate_rule_root(filesystem::FileSystem& files, const core::filesystem::FilesystemPort& platform,
                                                                      const rules::CleanupRule& rule,
                                                                      const filesystem::WindowsPath& root);

// The user's home folder as the system resolves it (its final path, through links), when that is
// another path than the one configured; none when it is the same or cannot be resolved.
std::optional<filesystem::WindowsPath> resolved_home(filesystem::FileSystem& files, const filesystem::WindowsPath& home);

// The home folder's protected content as folders, for knowing them by identity: every folder
// below home, as deep as the custom path test decides by names (the home folder's children, the
// stores of its Library folder), that the test protects. Reads only.
std::vector<filesystem::WindowsPath> personal_folders(filesystem::FileSystem& files, const filesystem::WindowsPath& home);

// The folders no clean-up may take, known by identity, as the scan judges and the execution
// deletes: the platform's guarded folders and the application's own, and the home folder's
// protected content (`personal_folders`).
storage::DeletionGuard cleanup_guard(filesystem::FileSystem& files, const core::filesystem::FilesystemPort& platform);

// A root left out of its rule before a scan or an execution, and why.
struct WithheldRoot {
    std::string rule_id;
    filesystem::WindowsPath root;
    std::string reason;
    std::optional<RootWithholding> repository;  // when a repository in it holds the user's work
};

// Why a folder a clean-up would delete (a catalogue root, an entry a special cleaner offers) may
// not be, for the repositories around and in it, as an output folder of a project is judged: files
// of it that the repository around it tracks; or, at any depth (the folder itself a working
// repository, a clone or bare repository a tool keeps below it), the first repository that holds
// work of its own (changes, a stash, commits made here, a linked worktree elsewhere) or cannot be
// read. Nothing when none holds anything of the user's. Reads only; the caller logs.
std::optional<RootWithholding> repository_withholding(filesystem::FileSystem& files, const RepositoryPort& repositories,
                                                      const filesystem::WindowsPath& root);

// The repositories a walk of a folder tree shows in the listings it reads anyway (`see`, each batch
// of each listing as the walk reads it), so that the search for them lists no folder a second time.
// One per walked tree and walk; not thread-safe.
class RepositoryListing {
public:
    explicit RepositoryListing(filesystem::WindowsPath tree);
    RepositoryListing(RepositoryListing&&) noexcept;
    RepositoryListing& operator=(RepositoryListing&&) noexcept;
    ~RepositoryListing();

    // The next batch of the listing of `directory` (the tree's root or a folder below it the walk
    // reached through listed folders).
    void see(const filesystem::WindowsPath& directory, std::span<const filesystem::FindData> batch);

    // The repository folders at or below `root` (a folder of the tree), named below `canonical`
    // (the root's canonical path), in the order `repository_withholding` finds them. What the walk
    // did not list (a folder it had no reason to enter, or the root itself) is listed here as that
    // search lists it.
    std::vector<filesystem::WindowsPath> repositories_in(filesystem::FileSystem& files, const filesystem::WindowsPath& root,
                                                         const filesystem::WindowsPath& canonical) const;

private:
    struct Folder;
    // The folder of `path` in the tree; none when the walk did not meet it.
    Folder* find(const filesystem::WindowsPath& path) const;

    filesystem::WindowsPath tree_;
    std::unique_ptr<Folder> top_;
    std::unordered_map<std::string, Folder*> by_path_;  // by the path text the walk names it with
};

// `repository_withholding` of a root whose repositories were found already, in the order that
// search finds them.
std::optional<RootWithholding> judge_repositories(const RepositoryPort& repositories, const filesystem::WindowsPath& root,
                                                  const std::vector<filesystem::WindowsPath>& found);

// What the scan and the execution both do to their rules before planning, so that a scan offers
// nothing its execution would refuse: every rule learns the application's own folders and the
// home folder (as configured and as resolved; a custom rule keeps the one it was compiled
// against), whose protected content it then withholds, and every root that exists now and that
// `validate_rule_root` refuses is taken out of its rule (logged at warning level as "cleanup_rule_root_withheld
// rule_id= path= reason="); a missing root stays, it holds nothing. A rule with a refused root and
// no accepted root that exists becomes unavailable with the first reason (its roots cleared).
// Rules that are unavailable already are left alone. With `repositories`, a catalogue root that
// holds, at any depth (itself included), a repository with work of its own (changes, a stash,
// commits made here that no remote-tracking branch holds, a linked worktree elsewhere), bare or
// not, or one that cannot be read, is withheld the same way, and a rule left with no root keeps
// the first repository a root of it was withheld for (`CleanupRule::withholding`), whether or not
// roots are left: a cache is the tool's only when nothing in it is the user's work.
std::vector<WithheldRoot> withhold_refused_roots(filesystem::FileSystem& files, const core::filesystem::FilesystemPort& platform,
                                                 std::vector<rules::CleanupRule>& rules, const RepositoryPort* repositories = nullptr);

// How a catalogue root that passed its checks is judged for the repositories around and in it
// (`canonical` its canonical path): the withholding, or none.
using RepositoryJudge = std::function<std::optional<RootWithholding>(const rules::CleanupRule& rule, const filesystem::WindowsPath& root,
                                                                     const filesystem::WindowsPath& canonical)>;

// The same with the repository judgement the caller's: the scan judges the roots after its walk
// has listed them.
std::vector<WithheldRoot> withhold_refused_roots(filesystem::FileSystem& files, const core::filesystem::FilesystemPort& platform,
                                                 std::vector<rules::CleanupRule>& rules, const RepositoryJudge& judge);

// The record of a withholding the screens and the history name: the reason, the repository in
// display form, what it holds.
history::CleanupWithheld withheld_record(const RootWithholding& withholding);

// An all-of (at the top) with an older-than item of at least 7 days and an extension-in item whose
// values, without leading dots and ignoring ASCII case, are all among crdownload, download,
// partial and part.
bool is_stale_partial_download_matcher(const rules::CleanupMatcher& matcher);

}  // namespace quillfern::core::cleanup::rule_execution
