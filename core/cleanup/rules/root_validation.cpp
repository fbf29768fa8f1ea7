#include "core/cleanup/rules/root_validation.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/shared/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>

namespace quillfern::core::cleanup::rules::root_validation {

namespace {

using shared::unicode::ascii_iequals;
using shared::unicode::ascii_lower;

template <std::size_t N>
bool is_one_of(std::string_view segment, const std::array<std::string_view, N>& names) {
    auto lower = ascii_lower(segment);
    return std::find(names.begin(), names.end(), lower) != names.end();
}

constexpr std::array<std::string_view, 4> repository_metadata{".git", ".hg", ".bzr", ".svn"};
constexpr std::array<std::string_view, 11> protected_library{"mail",      "safari",     "photos",      "accounts",
                                                             "messages",  "calendars",  "keychains",   "addressbook",
                                                             "cloudstorage", "mobile documents", "daemon containers"};
constexpr std::array<std::string_view, 39> protected_home_folders{
    ".ansible", ".aws",     ".azure",       ".config", ".docker",      ".env",          ".gcloud",
    ".git-credentials",     ".gnupg",       ".idea",   ".kube",        ".netrc",        ".password-store",
    ".ssh",     ".vscode",  "backup",       "backups", "box",          "code",          "creative cloud files",
    "dev",      "dropbox",  "google drive", "icloud drive",            "my virtual machines", "nextcloud",
    "onedrive", "owncloud", "projects",     "repos",   "repositories", "saved games",   "source",
    "src",      "sync",     "virtualbox vms",          "vms",          "workspace",     "workspaces"};
// Cloud-sync stores below Library (second and third segment).
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> protected_library_pairs{{
    {"application support", "clouddocs"},
    {"application support", "fileprovider"},
    {"caches", "cloudkit"},
    {"caches", "com.apple.bird"},
    {"caches", "com.apple.cloudd"},
    {"caches", "com.apple.clouddocs"},
    {"caches", "com.apple.fileprovider"},
}};
// Folders of the user's own work that custom rules may still clean inside.
constexpr std::array<std::string_view, 9> developer_folders{"src",       "dev",        "code",      "repos",       "source",
                                                            "projects",  "workspace",  "workspaces", "repositories"};

}  // namespace

bool is_repository_metadata_name(std::string_view segment) {
    return is_one_of(segment, repository_metadata);
}

bool is_protected_user_content_name(std::string_view segment) {
    return is_one_of(segment, protected_library);
}

bool is_protected_home_child_name(std::string_view segment) {
    auto lower = ascii_lower(segment);
    if (lower.size() >= 11 && lower.starts_with("onedrive - ")) return true;  // "OneDrive - <organisation>"
    return is_one_of(segment, protected_home_folders);
}

bool is_developer_folder_name(std::string_view segment) {
    return is_one_of(segment, developer_folders);
}

namespace {

enum class Strength { Automatic, Custom };
// What the path test decides about: where a rule's root may be placed, or whether an entry a rule
// meets below its root is the rule's. The two differ for catalogue rules only: below .local/share
// only the NuGet caches may be roots, and what lies in those caches is theirs.
enum class Subject { Root, Entry };

// `metadata_checked`: how many leading segments the repository-metadata test looks at; the names
// after them lie in a cache's repository clones, whose metadata is the cache's.
bool is_protected_path(std::span<const std::string_view> segments, Strength strength, Subject subject = Subject::Root,
                       std::size_t metadata_checked = std::dynamic_extent) {
    if (!segments.empty() && is_protected_home_child_name(segments[0])) {
        if (strength == Strength::Automatic || !is_developer_folder_name(segments[0])) return true;
    }
    if (std::ranges::any_of(segments.first(std::min(metadata_checked, segments.size())), is_repository_metadata_name)) return true;
    if (segments.size() < 2) return false;
    if (ascii_iequals(segments[0], "library")) {
        if (is_protected_user_content_name(segments[1])) return true;
        if (segments.size() == 2) return false;
        auto second = ascii_lower(segments[1]);
        auto third = ascii_lower(segments[2]);
        return std::any_of(protected_library_pairs.begin(), protected_library_pairs.end(),
                           [&](const auto& pair) { return pair.first == second && pair.second == third; });
    }
    if (strength == Strength::Automatic && subject == Subject::Root && ascii_iequals(segments[0], ".local") &&
        ascii_iequals(segments[1], "share")) {
        // NuGet's HTTP caches below .local/share are rebuildable.
        return !(segments.size() == 4 && ascii_iequals(segments[2], "nuget") &&
                 (ascii_iequals(segments[3], "http-cache") || ascii_iequals(segments[3], "v3-cache")));
    }
    return false;
}

// Whether the path test gives every path below these segments (names below the home folder) the
// answer it gives them, repository metadata aside: it looks at the first name, and below Library at
// the first three.
bool names_settle_protection(std::span<const std::string_view> segments) {
    if (segments.empty()) return false;
    return !ascii_iequals(segments[0], "library") || segments.size() >= 3;
}

std::expected<void, std::string> check_root(const filesystem::WindowsPath& path, const filesystem::WindowsPath& home,
                                            Strength strength) {
    auto components = home_relative_components(path, home);
    if (!components) return std::unexpected(std::move(components.error()));
    const std::string_view owner = strength == Strength::Automatic ? "automatic" : "custom";
    const auto owns_home = [&] { return std::unexpected(fmt::format("{} cleanup cannot own the user home directory", owner)); };
    if (!*components) {
        // A root above the home folder (the users folder, the drive root) would own it too, whether
        // the user typed it or the environment named it (a temporary folder set to the users folder).
        if (filesystem::path_identity::path_is_within(home, path)) return owns_home();
        return {};
    }
    if ((*components)->empty()) return owns_home();
    std::vector<std::string_view> segments((*components)->begin(), (*components)->end());
    if (is_protected_path(segments, strength)) return std::unexpected(fmt::format("{} cleanup cannot own protected user content", owner));
    return {};
}

}  // namespace

bool is_protected_library_path(std::span<const std::string_view> segments) {
    return is_protected_path(segments, Strength::Automatic);
}

bool is_protected_custom_path(std::span<const std::string_view> segments) {
    return is_protected_path(segments, Strength::Custom);
}

std::expected<std::optional<std::vector<std::string>>, std::string> home_relative_components(
    const filesystem::WindowsPath& path, const filesystem::WindowsPath& home) {
    auto components = filesystem::path_identity::components_within(path, home);
    if (!components) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& component : *components) {
        switch (component.kind) {
            case filesystem::ComponentKind::Prefix:
            case filesystem::ComponentKind::RootDir: return std::unexpected("cleanup policy requires a relative path");
            case filesystem::ComponentKind::CurDir:
            case filesystem::ComponentKind::ParentDir: return std::unexpected("cleanup policy requires normalized path roots");
            case filesystem::ComponentKind::Normal:
                if (!shared::unicode::is_valid_utf8(component.text)) return std::unexpected("cleanup policy requires Unicode path roots");
                names.emplace_back(component.text);
        }
    }
    return names;
}

std::expected<void, std::string> check_automatic_root(const filesystem::WindowsPath& path, const filesystem::WindowsPath& home) {
    return check_root(path, home, Strength::Automatic);
}

std::expected<void, std::string> check_custom_root(const filesystem::WindowsPath& path, const filesystem::WindowsPath& home) {
    return check_root(path, home, Strength::Custom);
}

std::expected<void, std::string> check_application_root(const filesystem::WindowsPath& path,
                                                        std::span<const filesystem::WindowsPath> application_folders) {
    if (filesystem::path_identity::path_is_within_any(path, application_folders))
        return std::unexpected(std::string("cleanup cannot own the application's own data"));
    return {};
}

namespace {

// Whether the path test of the rule's kind of owner protects an entry the rule meets: the home
// folder itself and what the test protects below it; a path whose names below home cannot be read
// counts as protected. Paths outside home are not.
// `in_clones`: how many trailing names of the path lie in a cache's repository clones.
bool protects_entry(const CleanupRule& rule, const filesystem::WindowsPath& path, const filesystem::WindowsPath& home,
                    std::size_t in_clones) {
    auto components = home_relative_components(path, home);
    if (!components) return true;  // a path the policy cannot read is not cleaned
    if (!*components) return false;
    if ((*components)->empty()) return true;
    std::vector<std::string_view> segments((*components)->begin(), (*components)->end());
    const Strength strength = rule.category == RuleCategory::Custom ? Strength::Custom : Strength::Automatic;
    const std::size_t checked = segments.size() - std::min(in_clones, segments.size());
    return is_protected_path(segments, strength, Subject::Entry, checked);
}

// How many trailing names of the path lie in the clones below one of the rule's clone-cache roots
// (0 for a custom rule, or a path outside them): the names below the first, since what lies
// directly in the root (its own ".git" where the cache is itself a working repository) is no
// clone's; names that are not plain ("." or "..") release nothing.
std::size_t names_in_clones(const CleanupRule& rule, const filesystem::WindowsPath& path) {
    if (rule.category == RuleCategory::Custom) return 0;
    std::size_t most = 0;
    for (const auto& root : rule.clone_cache_roots) {
        auto below = filesystem::path_identity::components_within(path, root);
        if (!below || !std::ranges::all_of(*below, [](const filesystem::PathComponent& c) { return c.kind == filesystem::ComponentKind::Normal; }))
            continue;
        if (!below->empty()) most = std::max(most, below->size() - 1);
    }
    return most;
}

}  // namespace

bool withholds_from_rule(const CleanupRule& rule, const filesystem::WindowsPath& path) {
    if (filesystem::path_identity::path_is_within_any(path, rule.application_folders)) return true;
    // Repository metadata is version-controlled work wherever it lies, inside home or not, except in
    // the clones a catalogue cache keeps at its fixed place below the profile: those are the cache's.
    const auto components = path.components();
    const std::size_t in_clones = names_in_clones(rule, path);
    const std::size_t checked = components.size() - std::min(in_clones, components.size());
    if (std::ranges::any_of(std::span(components).first(checked), [](const filesystem::PathComponent& component) {
            return component.kind == filesystem::ComponentKind::Normal && is_repository_metadata_name(component.text);
        }))
        return true;
    return (rule.policy_home && protects_entry(rule, path, *rule.policy_home, in_clones)) ||
           (rule.resolved_policy_home && protects_entry(rule, path, *rule.resolved_policy_home, in_clones));
}

WithheldBelow withheld_below(const CleanupRule& rule, const filesystem::WindowsPath& root) {
    namespace path_identity = filesystem::path_identity;
    if (path_identity::path_holds_any(root, rule.application_folders) || withholds_from_rule(rule, root)) return WithheldBelow::Unsettled;
    const auto settled = [&](const std::optional<filesystem::WindowsPath>& home) {
        if (!home) return true;
        if (path_identity::path_is_within(*home, root)) return false;  // the root holds the home folder
        auto components = home_relative_components(root, *home);
        if (!components) return false;
        if (!*components) return true;  // outside the home folder: no name below the root is protected
        std::vector<std::string_view> segments((*components)->begin(), (*components)->end());
        return names_settle_protection(segments);
    };
    if (!settled(rule.policy_home) || !settled(rule.resolved_policy_home)) return WithheldBelow::Unsettled;
    if (rule.category == RuleCategory::Custom) return WithheldBelow::RepositoryMetadata;
    const auto clones_hold = [&](const filesystem::WindowsPath& clones) {
        return path_identity::path_is_within(root, clones) && !path_identity::paths_equal(root, clones);
    };
    if (std::ranges::any_of(rule.clone_cache_roots, clones_hold)) return WithheldBelow::Nothing;
    // A clone-cache root at or below this root would be walked: the metadata in its clones is the
    // rule's, its own and the rest not.
    if (path_identity::path_holds_any(root, rule.clone_cache_roots)) return WithheldBelow::Unsettled;
    return WithheldBelow::RepositoryMetadata;
}

std::span<const std::string_view> repository_metadata_names() { return repository_metadata; }

bool holds_application_folder(const CleanupRule& rule, const filesystem::WindowsPath& path) {
    return filesystem::path_identity::path_holds_any(path, rule.application_folders);
}

}  // namespace quillfern::core::cleanup::rules::root_validation
