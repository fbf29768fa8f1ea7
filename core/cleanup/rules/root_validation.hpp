#pragma once
// The protected-root policy: folders a clean-up root must never own (version-control metadata,
// protected folders of the user's home and of the Library folder), in a strict form for catalogue
// rules and a looser one for the user's own rules. Names compare ignoring ASCII case only.
#include "core/cleanup/rules/cleanup_rule.hpp"
#include "core/filesystem/windows_path.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup::rules::root_validation {

// .git, .hg, .bzr, .svn
bool is_repository_metadata_name(std::string_view segment);
// The first segment below the Library folder: mail, safari, photos and the other personal stores.
bool is_protected_user_content_name(std::string_view segment);
// A top-level folder of the home folder that holds the user's own work, credentials or synced
// files.
bool is_protected_home_child_name(std::string_view segment);
// Of those, the folders of the user's own work that the user's own rules may still clean inside
// (src, projects, repos ...).
bool is_developer_folder_name(std::string_view segment);
// The segments below the home folder, for rules of the catalogue.
bool is_protected_library_path(std::span<const std::string_view> segments);
// The same for the user's own rules: the developer folders (src, projects, repos ...) are open to
// them, and .local/share is not singled out.
bool is_protected_custom_path(std::span<const std::string_view> segments);

// The names of the path below the home folder (empty for the home folder itself), none when the
// path lies outside it, or the reason it cannot be checked (not relative, not normalized, not
// Unicode).
std::expected<std::optional<std::vector<std::string>>, std::string> home_relative_components(
    const filesystem::WindowsPath& path, const filesystem::WindowsPath& home);

// Whether a root may be owned by a catalogue rule (automatic) or a custom rule: roots outside the
// home folder that do not contain it pass; the home folder itself, a root that contains it (the
// users folder, the drive root: a temporary folder the environment sets there as much as a folder
// the user typed) and protected paths below it are refused with the reason.
std::expected<void, std::string> check_automatic_root(const filesystem::WindowsPath& path, const filesystem::WindowsPath& home);
std::expected<void, std::string> check_custom_root(const filesystem::WindowsPath& path, const filesystem::WindowsPath& home);

// Whether a root of any rule may be taken beside the application's own folders: a root that is one
// of them or lies in one is refused ("cleanup cannot own the application's own data"); a root that
// holds one passes, the folder itself being withheld from the rule.
std::expected<void, std::string> check_application_root(const filesystem::WindowsPath& path,
                                                        std::span<const filesystem::WindowsPath> application_folders);

// Whether the policy keeps an entry from the rule even though the rule's matcher and the plan give
// it to the rule: no rule takes anything in the application's own folders, nor anything inside
// repository metadata (wherever it lies, but for the clones below a catalogue rule's clone-cache
// root, which are the rule's), nor below the home folder the rule was checked against (as
// configured or as resolved) the home folder itself or what the path test of the rule's kind of
// owner protects (the custom test for custom rules; for catalogue rules the automatic one, which
// leaves a NuGet cache's contents to it); a path whose names below home cannot be read is kept.
// What it keeps is not the rule's: a scan does not offer it and an execution leaves it, neither
// counting it as skipped.
bool withholds_from_rule(const CleanupRule& rule, const filesystem::WindowsPath& path);
// What `withholds_from_rule` may keep from the rule at or below a root, for a measure that counts
// everything below the root (the scan's directory aggregate): nothing (a catalogue rule's
// clone-cache root), only what repository metadata names hold (wherever they appear below the
// root: such a measure leaves those names out and then agrees), or more than names show (the root
// holds or lies in one of the application's folders, is itself withheld, or the home folder's path
// test looks at names below it): only an entry-by-entry walk agrees.
enum class WithheldBelow : std::uint8_t { Nothing, RepositoryMetadata, Unsettled };
WithheldBelow withheld_below(const CleanupRule& rule, const filesystem::WindowsPath& root);
// .git, .hg, .bzr, .svn, in lower case.
std::span<const std::string_view> repository_metadata_names();
// Whether removing the folder as a whole would remove one of the rule's application folders.
bool holds_application_folder(const CleanupRule& rule, const filesystem::WindowsPath& path);

}  // namespace quillfern::core::cleanup::rules::root_validation
