#include "core/cleanup/execution/live_root_check.hpp"

#include "core/cleanup/rule_execution/directory_listing.hpp"
#include "core/cleanup/rule_execution/execute_rule.hpp"
#include "core/cleanup/rules/root_validation.hpp"
#include "core/filesystem/attributes.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/filesystem/protected_places.hpp"
#include "core/filesystem/validated_path.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <memory>

namespace quillfern::core::cleanup::rule_execution {

namespace {

using filesystem::WindowsPath;
using core::filesystem::FilesystemPort;
using rules::CleanupMatcher;
using rules::CleanupMatcherKind;
using Checked = std::expected<WindowsPath, std::string>;

constexpr std::uint64_t minimum_partial_download_age_days = 7;
constexpr std::array<std::string_view, 4> partial_download_extensions{"crdownload", "download", "partial", "part"};

// Steps shared by both checks: no link on the way, the root itself a plain directory (read
// without following links), then its canonical path.
Checked canonical_directory(filesystem::FileSystem& files, const WindowsPath& path, std::string_view not_a_directory) {
    if (auto validated = filesystem::metadata::validate_path_metadata(files, path); !validated)
        return std::unexpected(validated.error().message);
    auto info = filesystem::link_metadata(files, path);
    if (!info) return std::unexpected(shared::io_error_text(info.error()));
    if (!info->is_directory() || filesystem::is_name_surrogate_reparse_point(info->attributes, info->reparse_tag))
        return std::unexpected(std::string(not_a_directory));
    auto canonical = filesystem::metadata::access_validated_path(files, path);
    if (!canonical) return std::unexpected(canonical.error().message);
    return std::move(*canonical);
}

bool is_partial_download_extension(std::string_view value) {
    const auto first = value.find_first_not_of('.');
    const std::string_view bare = first == std::string_view::npos ? std::string_view() : value.substr(first);
    return std::ranges::any_of(partial_download_extensions,
                               [bare](std::string_view known) { return shared::unicode::ascii_iequals(bare, known); });
}

// Whether the refusal of a catalogue root that is the user's Downloads folder is waived; an error
// text when the known folders cannot be read at this point.
std::expected<bool, std::string> downloads_exception(filesystem::FileSystem& files, const FilesystemPort& platform, const WindowsPath& canonical,
                                                     const CleanupMatcher& matcher) {
    auto folders = platform.known_folders();
    if (!folders) return std::unexpected(folders.error().message);
    auto downloads = filesystem::canonical_path(files, folders->user_profile.join(WindowsPath("Downloads")));
    if (!downloads || !filesystem::same_components(canonical, *downloads)) return false;
    return is_stale_partial_download_matcher(matcher);
}

enum class Owner { Catalogue, Custom };

// The keeper's answer for the root, whatever name reached it: the profile, or a folder above it;
// a protected child of the profile (for a catalogue rule the developer folders too); the
// application's own folders. A catalogue rule's root comes from the environment (a temporary
// folder, an application-data variable): it may neither be nor hold any protected place, so a
// temporary folder set to an application-data folder, to a folder above one or to ProgramData is
// refused, while one that holds none of them passes.
std::expected<void, std::string> check_place(const FilesystemPort& platform, const WindowsPath& canonical, Owner owner) {
    namespace place = filesystem::place;
    const filesystem::PlaceAnswer answer = platform.protected_place(canonical);
    const bool catalogue = owner == Owner::Catalogue;
    const std::string_view name = catalogue ? "automatic" : "custom";
    if (answer.any(place::profile, 0, place::profile))
        return std::unexpected(fmt::format("{} cleanup cannot own the user home directory", name));
    const std::uint16_t personal = catalogue ? place::protected_child | place::work_folder : place::protected_child;
    if (answer.any(personal, personal, catalogue ? personal : 0))
        return std::unexpected(fmt::format("{} cleanup cannot own protected user content", name));
    const std::uint16_t own = place::application_folder;
    if (answer.any(own, own, catalogue ? own : 0)) return std::unexpected(std::string("cleanup cannot own the application's own data"));
    if (!catalogue) return {};
    const std::uint16_t system = place::system_folder | place::program_data;
    if (answer.any(system, 0, system)) return std::unexpected(std::string("cleanup root is system protected"));
    // A user folder itself is the platform's to judge (the stale partial downloads may be cleaned
    // in Downloads); a root that holds one is refused here.
    if (answer.any(place::application_data, 0, place::application_data | place::user_folder))
        return std::unexpected(std::string("cleanup root contains user content"));
    return {};
}

// The protected-root policy against the user profile folder, as configured and as resolved, the
// application's own folders, then the keeper's answer by identity.
template <typename Policy>
std::expected<void, RootRefusal> check_ownership(filesystem::FileSystem& files, const FilesystemPort& platform, const WindowsPath& canonical,
                                                 Policy policy, Owner owner) {
    auto folders = platform.known_folders();
    if (!folders) return std::unexpected(RootRefusal{folders.error().message, false});
    // The policy refuses a place, or a root whose names below home it cannot read.
    const auto against = [&](const WindowsPath& home) -> std::expected<void, RootRefusal> {
        auto owned = policy(canonical, home);
        if (owned) return {};
        const bool readable = rules::root_validation::home_relative_components(canonical, home).has_value();
        return std::unexpected(RootRefusal{std::move(owned.error()), readable});
    };
    if (auto owned = against(folders->user_profile); !owned) return owned;
    if (auto resolved = resolved_home(files, folders->user_profile))
        if (auto owned = against(*resolved); !owned) return owned;
    if (auto own = rules::root_validation::check_application_root(canonical, platform.application_folders()); !own)
        return std::unexpected(RootRefusal{std::move(own.error()), true});
    if (auto place = check_place(platform, canonical, owner); !place) return std::unexpected(RootRefusal{std::move(place.error()), true});
    return {};
}

}  // namespace

std::optional<WindowsPath> resolved_home(filesystem::FileSystem& files, const WindowsPath& home) {
    auto resolved = filesystem::canonical_path(files, home);
    if (!resolved || filesystem::path_identity::paths_equal(*resolved, home)) return std::nullopt;
    return std::move(*resolved);
}

std::vector<WindowsPath> personal_folders(filesystem::FileSystem& files, const WindowsPath& home) {
    // The custom path test decides by the first three names below home at most.
    constexpr std::size_t deciding_names = 3;
    std::vector<WindowsPath> found;
    std::vector<std::pair<WindowsPath, std::vector<std::string>>> pending{{home, {}}};
    while (!pending.empty()) {
        auto [folder, names] = std::move(pending.back());
        pending.pop_back();
        auto listing = filesystem::list_directory(files, folder);
        if (!listing) continue;
        for (const auto& entry : *listing) {
            if ((entry.attributes & (filesystem::file_attribute::directory | filesystem::file_attribute::reparse_point)) == 0) continue;
            std::vector<std::string> below = names;
            below.push_back(entry.name);
            const std::vector<std::string_view> segments(below.begin(), below.end());
            const WindowsPath child = folder.join(WindowsPath(entry.name));
            if (rules::root_validation::is_protected_custom_path(segments)) {
                found.push_back(child);
            } else if (below.size() < deciding_names && shared::unicode::ascii_iequals(below.front(), "library")) {
                pending.emplace_back(child, std::move(below));
            }
        }
    }
    return found;
}

storage::DeletionGuard cleanup_guard(filesystem::FileSystem& files, const FilesystemPort& platform) {
    auto folders = storage::DeletionGuard::folders_of(platform);
    if (auto known = platform.known_folders()) folders.personal = personal_folders(files, known->user_profile);
    return storage::DeletionGuard::take(files, folders);
}

bool is_stale_partial_download_matcher(const CleanupMatcher& matcher) {
    if (matcher.kind != CleanupMatcherKind::AllOf) return false;
    const bool old_enough = std::ranges::any_of(matcher.items, [](const CleanupMatcher& item) {
        return item.kind == CleanupMatcherKind::OlderThanDays && item.number >= minimum_partial_download_age_days;
    });
    const bool partial_extensions = std::ranges::any_of(matcher.items, [](const CleanupMatcher& item) {
        return item.kind == CleanupMatcherKind::ExtensionIn && !item.values.empty() &&
               std::ranges::all_of(item.values, is_partial_download_extension);
    });
    return old_enough && partial_extensions;
}

std::expected<WindowsPath, RootRefusal> judge_custom_root(filesystem::FileSystem& files, const FilesystemPort& platform,
                                                          const WindowsPath& path) {
    auto canonical = canonical_directory(files, path, "the custom cleanup root must be a directory");
    if (!canonical) return std::unexpected(RootRefusal{std::move(canonical.error()), false});
    if (auto target = platform.validate_whole_root_target(*canonical); !target) {
        // The platform refuses a place as an invalid path; it fails otherwise when the root or the
        // known folders cannot be read.
        const bool place = target.error().kind == shared::PlatformErrorKind::InvalidPath && platform.known_folders().has_value();
        return std::unexpected(RootRefusal{target.error().message, place});
    }
    if (auto owned = check_ownership(files, platform, *canonical, rules::root_validation::check_custom_root, Owner::Custom); !owned)
        return std::unexpected(std::move(owned.error()));
    return std::move(*canonical);
}

Checked validate_custom_root(filesystem::FileSystem& files, const FilesystemPort& platform, const WindowsPath& path) {
    auto judged = judge_custom_root(files, platform, path);
    if (!judged) return std::unexpected(std::move(judged.error().message));
    return std::move(*judged);
}

Checked validate_catalog_root(filesystem::FileSystem& files, const FilesystemPort& platform, const WindowsPath& path,
                              const CleanupMatcher& matcher) {
    auto canonical = canonical_directory(files, path, "the cleanup rule root must be a directory");
    if (!canonical) return canonical;
    if (auto root = platform.validate_cleanup_root(*canonical); !root) {
        auto waived = downloads_exception(files, platform, *canonical, matcher);
        if (!waived) return std::unexpected(waived.error());
        if (!*waived) return std::unexpected(root.error().message);
    }
    if (auto owned = check_ownership(files, platform, *canonical, rules::root_validation::check_automatic_root, Owner::Catalogue); !owned)
        return std::unexpected(std::move(owned.error().message));
    return canonical;
}

Checked validate_rule_root(filesystem::FileSystem& files, const FilesystemPort& platform, const rules::CleanupRule& rule, const WindowsPath& root) {
    if (rule.category == rules::RuleCategory::Custom) return validate_custom_root(files, platform, root);
    return validate_catalog_root(files, platform, root, rule.matcher);
}

namespace {

filesystem::OpenRequest folder_listing_request() {
    return {filesystem::access_right::read_data, filesystem::share_mode::all, filesystem::CreationDisposition::OpenExisting,
            filesystem::file_flag::backup_semantics | filesystem::file_flag::open_reparse_point};
}

// A folder the search lists, opened relative to the open folder that listed it (none for the
// folder it starts from, opened by its path).
struct SearchFolder {
    std::shared_ptr<const filesystem::FileHandle> parent;
    WindowsPath path;
    bool in_metadata = false;
};

bool is_repository_metadata(std::string_view name) { return shared::unicode::ascii_iequals(name, ".git"); }

// Whether the search enters a listed folder: never a link or placeholder.
bool searched(const filesystem::FindData& entry) {
    namespace attr = filesystem::file_attribute;
    return (entry.attributes & attr::directory) != 0 && (entry.attributes & (attr::reparse_point | attr::needs_recall)) == 0;
}

// The repository folders at any depth of the folders on the stack, found as the project check
// finds them in an output folder (`RepositorySigns`): every folder is listed once, opened relative
// to the open folder that listed it, never through a link or placeholder; repository metadata is
// not searched. A folder that cannot be listed is left out: nothing in it can be listed to be
// deleted either.
void search_folders(filesystem::FileSystem& files, std::vector<SearchFolder> stack, std::vector<WindowsPath>& found) {
    while (!stack.empty()) {
        SearchFolder folder = std::move(stack.back());
        stack.pop_back();
        auto opened = folder.parent ? files.create_file_at(*folder.parent, folder.path.file_name().value_or(""), folder_listing_request())
                                    : files.create_file(folder.path, folder_listing_request());
        folder.parent.reset();
        if (!opened) continue;
        auto entries = files.list_directory(*opened);
        if (!entries) continue;
        std::shared_ptr<const filesystem::FileHandle> here;
        RepositorySigns signs;
        for (const auto& entry : *entries) {
            signs.see(entry.name, (entry.attributes & filesystem::file_attribute::directory) != 0);
            if (!searched(entry)) continue;
            if (!here) here = std::make_shared<const filesystem::FileHandle>(std::move(*opened));
            stack.push_back({here, folder.path.join(WindowsPath(entry.name)), folder.in_metadata || is_repository_metadata(entry.name)});
        }
        if (!folder.in_metadata && signs.repository()) found.push_back(folder.path);
    }
}

// The repository folders in a root at any depth, the root itself included.
std::vector<WindowsPath> repositories_in(filesystem::FileSystem& files, const WindowsPath& root) {
    std::vector<WindowsPath> found;
    search_folders(files, {{nullptr, root, false}}, found);
    return found;
}

std::string work_kinds(const RepositoryWork& work) {
    std::vector<std::string_view> kinds;
    if (work.changes) kinds.emplace_back("uncommitted changes");
    if (work.stash) kinds.emplace_back("a stash");
    if (work.unpushed_commits) kinds.emplace_back("commits made here that no remote-tracking branch holds");
    if (work.outside_worktrees) kinds.emplace_back("a linked worktree outside it");
    return fmt::format("{}", fmt::join(kinds, ", "));
}

}  // namespace

struct RepositoryListing::Folder {
    std::string name;  // as listed; the tree's own is empty
    bool listed = false;
    RepositorySigns signs;
    std::vector<std::unique_ptr<Folder>> children;  // the folders the search enters, in listing order
};

RepositoryListing::RepositoryListing(WindowsPath tree) : tree_(std::move(tree)), top_(std::make_unique<Folder>()) {}
RepositoryListing::RepositoryListing(RepositoryListing&&) noexcept = default;
RepositoryListing& RepositoryListing::operator=(RepositoryListing&&) noexcept = default;
RepositoryListing::~RepositoryListing() = default;

RepositoryListing::Folder* RepositoryListing::find(const WindowsPath& path) const {
    if (path.text() == tree_.text()) return top_.get();
    if (auto named = by_path_.find(path.text()); named != by_path_.end()) return named->second;
    // Another spelling of a folder of the tree (a rule root written in other letter case).
    auto below = filesystem::path_identity::components_within(path, tree_);
    if (!below) return nullptr;
    Folder* folder = top_.get();
    for (const auto& component : *below) {
        const std::string key = filesystem::path_identity::comparison_key(WindowsPath(component.text));
        auto child = std::ranges::find_if(folder->children, [&](const std::unique_ptr<Folder>& each) {
            return filesystem::path_identity::comparison_key(WindowsPath(each->name)) == key;
        });
        if (child == folder->children.end()) return nullptr;
        folder = child->get();
    }
    return folder;
}

void RepositoryListing::see(const WindowsPath& directory, std::span<const filesystem::FindData> batch) {
    Folder* folder = find(directory);
    if (!folder) return;
    folder->listed = true;
    for (const auto& entry : batch) {
        folder->signs.see(entry.name, (entry.attributes & filesystem::file_attribute::directory) != 0);
        if (!searched(entry)) continue;
        auto& child = folder->children.emplace_back(std::make_unique<Folder>(Folder{entry.name, false, {}, {}}));
        by_path_.emplace(directory.join(WindowsPath(entry.name)).text(), child.get());
    }
}

std::vector<WindowsPath> RepositoryListing::repositories_in(filesystem::FileSystem& files, const WindowsPath& root,
                                                            const WindowsPath& canonical) const {
    const Folder* start = find(root);
    if (start == nullptr || !start->listed) return rule_execution::repositories_in(files, canonical);
    // The folders in the order the search visits them (the last listed first); a folder the walk
    // did not list is searched where the search would meet it, opened through the folders above it.
    struct Item {
        const Folder* folder;
        WindowsPath path;
        bool in_metadata;
    };
    std::vector<WindowsPath> found;
    std::vector<Item> stack{{start, canonical, false}};
    while (!stack.empty()) {
        Item item = std::move(stack.back());
        stack.pop_back();
        if (!item.folder->listed) {
            if (item.in_metadata) continue;
            auto names = filesystem::path_identity::components_within(item.path, canonical);
            if (!names || names->empty()) continue;
            auto parent = files.create_file(canonical, folder_listing_request());
            for (std::size_t i = 0; parent && i + 1 < names->size(); ++i)
                parent = files.create_file_at(*parent, (*names)[i].text, folder_listing_request());
            if (!parent) continue;
            search_folders(files, {{std::make_shared<const filesystem::FileHandle>(std::move(*parent)), item.path, false}}, found);
            continue;
        }
        if (!item.in_metadata && item.folder->signs.repository()) found.push_back(item.path);
        for (const auto& child : item.folder->children)
            stack.push_back({child.get(), item.path.join(WindowsPath(child->name)), item.in_metadata || is_repository_metadata(child->name)});
    }
    return found;
}

std::optional<RootWithholding> repository_withholding(filesystem::FileSystem& files, const RepositoryPort& repositories,
                                                      const WindowsPath& root) {
    return judge_repositories(repositories, root, repositories_in(files, root));
}

std::optional<RootWithholding> judge_repositories(const RepositoryPort& repositories, const WindowsPath& root,
                                                  const std::vector<WindowsPath>& found) {
    // The repository around the root, where the root is no working tree of its own (that one is
    // judged below): files of the root that it tracks are versioned work.
    if (found.empty() || !filesystem::path_identity::paths_equal(found.front(), root)) {
        const WindowsPath roots[]{root};
        const auto tracked = repositories.tracks_files_below(roots).at(0);
        if (!tracked)
            return RootWithholding{RootWithholdingReason::RepositoryUnreadable, root, {},
                                   fmt::format("the cleanup root lies in a repository that cannot be read: {}", tracked.error())};
        if (*tracked)
            return RootWithholding{RootWithholdingReason::TrackedByRepository, root, {},
                                   std::string("the cleanup root holds files the repository around it tracks")};
    }
    if (found.empty()) return std::nullopt;
    const auto work = repositories.own_work(found);
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto& answer = work.at(i);
        const std::string which = filesystem::path_identity::paths_equal(found[i], root)
                                      ? std::string("is a working repository")
                                      : fmt::format("holds a repository at {}", filesystem::metadata::path_log_label(found[i]));
        if (!answer)
            return RootWithholding{RootWithholdingReason::RepositoryUnreadable, found[i], {},
                                   fmt::format("the cleanup root {} that cannot be read: {}", which, answer.error())};
        if (answer->any())
            return RootWithholding{RootWithholdingReason::RepositoryWork, found[i], *answer,
                                   fmt::format("the cleanup root {} with work of its own: {}", which, work_kinds(*answer))};
    }
    return std::nullopt;
}

history::CleanupWithheld withheld_record(const RootWithholding& withholding) {
    using shared::operation::RepositoryWorkKind;
    history::CleanupWithheld record;
    switch (withholding.reason) {
        case RootWithholdingReason::RepositoryWork: record.reason = shared::operation::CleanupWithheldReason::RepositoryWork; break;
        case RootWithholdingReason::RepositoryUnreadable: record.reason = shared::operation::CleanupWithheldReason::RepositoryUnreadable; break;
        case RootWithholdingReason::TrackedByRepository: record.reason = shared::operation::CleanupWithheldReason::TrackedByRepository; break;
    }
    record.repository = filesystem::path_identity::display_path(withholding.repository);
    const auto add = [&](bool present, RepositoryWorkKind kind) {
        if (present) record.work.push_back(kind);
    };
    add(withholding.work.changes, RepositoryWorkKind::Changes);
    add(withholding.work.stash, RepositoryWorkKind::Stash);
    add(withholding.work.unpushed_commits, RepositoryWorkKind::UnpushedCommits);
    add(withholding.work.outside_worktrees, RepositoryWorkKind::OutsideWorktrees);
    return record;
}

std::vector<WithheldRoot> withhold_refused_roots(filesystem::FileSystem& files, const FilesystemPort& platform, std::vector<rules::CleanupRule>& rules,
                                                 const RepositoryPort* repositories) {
    if (repositories == nullptr) return withhold_refused_roots(files, platform, rules, RepositoryJudge{});
    return withhold_refused_roots(files, platform, rules, [&](const rules::CleanupRule&, const WindowsPath&, const WindowsPath& canonical) {
        return repository_withholding(files, *repositories, canonical);
    });
}

std::vector<WithheldRoot> withhold_refused_roots(filesystem::FileSystem& files, const FilesystemPort& platform, std::vector<rules::CleanupRule>& rules,
                                                 const RepositoryJudge& judge) {
    std::vector<WithheldRoot> withheld;
    const auto application_folders = platform.application_folders();
    // Every rule is held to the home folder's protection below its roots, not only the user's own
    // rules (which learnt the home folder when they were compiled).
    std::optional<WindowsPath> home;
    std::optional<WindowsPath> resolved;
    if (auto folders = platform.known_folders()) {
        home = folders->user_profile;
        resolved = resolved_home(files, folders->user_profile);
    }
    for (auto& rule : rules) {
        rule.application_folders = application_folders;
        if (!rule.policy_home) {
            rule.policy_home = home;
            rule.resolved_policy_home = resolved;
        }
    }
    for (auto& rule : rules) {
        if (rule.unavailable_reason || rule.roots.empty()) continue;
        std::vector<WindowsPath> kept;
        std::optional<std::string> first_reason;
        bool kept_one_that_exists = false;
        for (auto& root : rule.roots) {
            if (!followed_metadata(files, root)) {  // missing or unreadable: nothing there to refuse
                kept.push_back(std::move(root));
                continue;
            }
            auto checked = validate_rule_root(files, platform, rule, root);
            std::optional<RootWithholding> repository;
            if (checked && judge && rule.category != rules::RuleCategory::Custom)
                if ((repository = judge(rule, root, *checked))) checked = std::unexpected(repository->message);
            if (checked) {
                kept_one_that_exists = true;
                kept.push_back(std::move(root));
                continue;
            }
            log::warn(log_target, "cleanup_rule_root_withheld rule_id={} path={} reason={}", rule.id,
                      filesystem::metadata::path_log_label(root), checked.error());
            if (!first_reason) first_reason = checked.error();
            if (repository && !rule.withholding) rule.withholding = repository;
            withheld.push_back(WithheldRoot{rule.id, std::move(root), std::move(checked.error()), std::move(repository)});
        }
        rule.roots = std::move(kept);
        if (first_reason && !kept_one_that_exists) {
            rule.roots.clear();
            rule.unavailable_reason = "cleanup rule " + rule.id + " has no root it may clean here: " + *first_reason;
        }
    }
    return withheld;
}

}  // namespace quillfern::core::cleanup::rule_execution
