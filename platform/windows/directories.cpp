/*
 * Tells where the system's folders lie and whether a path is one of them, by two separate means.
 * The name test looks at no more than the first three names of a path and reads no disk. The
 * identity test puts the folders the machine names into two maps keyed by volume and file index,
 * one for the places and one for the folders above them, then looks up a path's folder and its
 * ancestors there. One cache of reached folders serves both steps. The root validations
 * canonicalize first, then combine path comparison with the identity answer.
 */
#include "platform/windows/directories.hpp"

#include "core/cleanup/rules/root_validation.hpp"
#include "core/filesystem/attributes.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/path_identity.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <optional>
#include <string>

namespace quillfern::platform::windows::directories {

using core::shared::PlatformError;
using core::shared::PlatformErrorKind;
namespace fs = core::filesystem;
namespace unicode = core::shared::unicode;

namespace {

// An absent name matches nothing, so callers can test a second or third name without first
// checking that the path has one. Case is ignored for ASCII letters only, so the candidates are
// written in lower case merely by convention.
bool name_is(std::optional<std::string_view> name, std::initializer_list<std::string_view> candidates) {
    if (!name) return false;
    for (std::string_view candidate : candidates)
        if (unicode::ascii_iequals(*name, candidate)) return true;
    return false;
}

// Filled strictly in order: `s` is set only after `f`, and `t` only after `s`. The views point
// into the text of the path, which must outlive them.
struct FirstNames {
    std::optional<std::string_view> f, s, t;
};

// Drive and root components are passed over, so C:\Users\ann\AppData\Local gives Users, ann and
// AppData, and the walk stops there.
FirstNames first_names(const std::vector<fs::PathComponent>& parts) {
    FirstNames names;
    for (const auto& c : parts) {
        if (c.kind != fs::ComponentKind::Normal) continue;
        if (!names.f) names.f = c.text;
        else if (!names.s) names.s = c.text;
        else if (!names.t) {
            names.t = c.text;
            break;
        }
    }
    return names;
}

// The same names read straight from the text of a path of the usual form "X:\..." (after the
// drive and its root, names split at either separator; empty, "." and ".." are no names), without
// building the component list; none for any other form.
std::optional<FirstNames> first_names_of_drive_path(std::string_view text) {
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // The separator after the colon is required: "C:temp" is relative to the drive's current
    // directory and is left to the component list, as are UNC paths.
    if (text.size() < 3 || !letter(text[0]) || text[1] != ':' || !fs::is_path_separator(text[2])) return std::nullopt;
    FirstNames names;
    // Starts just past "X:\". In C:\Windows\\System32 the first segment is 3 to 10, the one at 11
    // is empty and gives no name, and System32 starts at 12. The loop also ends once the third
    // name is found, since no rule looks deeper.
    for (std::size_t pos = 3; pos < text.size() && !names.t;) {
        std::size_t end = pos;
        while (end < text.size() && !fs::is_path_separator(text[end])) ++end;
        const std::string_view segment = text.substr(pos, end - pos);
        if (!segment.empty() && segment != "." && segment != "..") {
            if (!names.f) names.f = segment;
            else if (!names.s) names.s = segment;
            else names.t = segment;
        }
        pos = end + 1;
    }
    return names;
}

// The first three names of `path`: read from its text where it has the usual form, else from its
// components (the names are views into the path's own text either way).
FirstNames first_names_of(const WindowsPath& path) {
    if (auto quick = first_names_of_drive_path(path.text())) return *quick;
    return first_names(path.components());
}

// The middle name is free, because it is the user's: C:\Users\ann\AppData\Local counts, and so
// does D:\Temp\x, as the drive plays no part.
bool in_temporary_location(const WindowsPath& path) {
    const FirstNames n = first_names_of(path);
    return name_is(n.f, {"temp"}) || (name_is(n.f, {"users"}) && name_is(n.t, {"appdata"}));
}

// The variable's value when it is present and valid Unicode.
std::optional<std::string> unicode_variable(std::string_view name) {
    auto value = win32::environment()->variable(name);
    if (!value || unicode::has_unpaired_surrogate(*value)) return std::nullopt;
    return *value;
}

using Identity = std::pair<std::uint32_t, std::uint64_t>;

// The profile's children that hold the user's credentials or synchronised work, and its developer
// folders, whichever of them exist (folders, or links to folders).
void add_protected_children(const WindowsPath& profile, std::vector<NamedPlace>& places) {
    auto listing = fs::list_directory(*win32::files(), profile);
    // A profile that cannot be listed adds no children; the places named by other means are
    // unaffected.
    if (!listing) return;
    namespace attr = fs::file_attribute;
    namespace policy = core::cleanup::rules::root_validation;
    for (const auto& entry : *listing) {
        // Either attribute is enough, so a link to a folder counts as well as a folder. An
        // ordinary file that happens to bear a protected name is no place.
        if ((entry.attributes & (attr::directory | attr::reparse_point)) == 0 || !policy::is_protected_home_child_name(entry.name)) continue;
        places.push_back({profile.join(WindowsPath(entry.name)),
                          policy::is_developer_folder_name(entry.name) ? fs::place::work_folder : fs::place::protected_child});
    }
}

// The profile's ".local" and each folder in it: other programs' data (their shared data, state,
// programs and libraries), on every machine, whether or not it is the local application data.
void add_local_data(const WindowsPath& profile, std::vector<NamedPlace>& places) {
    const WindowsPath local = profile.join(WindowsPath(".local"));
    // Named before the listing, so the folder itself stays on the list even when its contents
    // cannot be read.
    places.push_back({local, fs::place::application_data});
    auto listing = fs::list_directory(*win32::files(), local);
    if (!listing) return;
    namespace attr = fs::file_attribute;
    for (const auto& entry : *listing)
        if ((entry.attributes & (attr::directory | attr::reparse_point)) != 0)
            places.push_back({local.join(WindowsPath(entry.name)), fs::place::application_data});
}

// The folders met while one question is answered, by comparison key: where each one leads (links
// followed) and where it really is; none where no folder is. Each is opened once per question.
class FolderIdentities {
public:
    using Reached = fs::ReachedFolder;

    // The returned reference stays valid while further folders are added, because a std::map never
    // moves its elements; `above` and `PlaceMap::add` hold one across more calls. A path that
    // leads to no folder is remembered too, so it is not tried again.
    const std::optional<Reached>& reach(const WindowsPath& path) {
        const std::string key = path_identity::comparison_key(path);
        if (auto found = reached_.find(key); found != reached_.end()) return found->second;
        return reached_.emplace(key, fs::reach_folder(*win32::files(), path)).first->second;
    }

    // The identities of the folders above the folder that `path` leads to: above where it really
    // is, and above the path as written.
    std::vector<Identity> above(const WindowsPath& path) {
        std::vector<Identity> identities;
        const auto collect = [&](const WindowsPath& from) {
            for (auto up = from.parent(); up; up = up->parent())
                if (const auto& folder = reach(*up)) identities.push_back(folder->identity);
        };
        if (const auto& folder = reach(path)) collect(folder->final_path);
        // Runs even when `path` leads to no folder, so the parents of a missing entry are still
        // reported.
        collect(path);
        return identities;
    }

private:
    std::map<std::string, std::optional<Reached>> reached_;
};

// The protected places by identity: the places each folder is, and the places that lie below
// each folder above one of them.
class PlaceMap {
public:
    // Keeps a reference to `folders`, which must therefore outlive the map. What was reached while
    // filling it is reused when questions are answered.
    PlaceMap(FolderIdentities& folders, std::span<const WindowsPath> application_folders) : folders_(folders) {
        for (const auto& [path, kind] : named_places(application_folders)) add(path, kind);
    }

    // A path that leads to no folder gets the empty answer. For C:\Windows\Temp with C: as the
    // system drive, `is` is empty while `within` carries the bits of both C:\Windows and C:\. The
    // system drive root thus shows up in `within` for ordinary folders on that drive too.
    fs::PlaceAnswer answer(const WindowsPath& path) const {
        fs::PlaceAnswer answer;
        const auto& folder = folders_.reach(path);
        if (!folder) return answer;
        answer.is = kind_of(is_, folder->identity);
        answer.holds = kind_of(holding_, folder->identity);
        for (const Identity& above : folders_.above(path)) answer.within |= kind_of(is_, above);
        return answer;
    }

private:
    // Zero stands for no protected place, so the result can be merged with `|=` without a check.
    static std::uint16_t kind_of(const std::map<Identity, std::uint16_t>& places, const Identity& identity) {
        auto found = places.find(identity);
        return found == places.end() ? 0 : found->second;
    }

    // Named places that do not exist drop out here, since they have no identity. Two names for one
    // folder meet in a single entry and their kinds are joined, so neither the order of the list
    // nor a repeat in it matters.
    void add(const WindowsPath& path, std::uint16_t kind) {
        const auto& folder = folders_.reach(path);
        if (!folder) return;
        is_[folder->identity] |= kind;
        // Marks each ancestor as holding this place: the local application data at
        // C:\Users\ann\AppData\Local puts its bit on AppData, ann, Users and C:\.
        for (const Identity& above : folders_.above(path)) holding_[above] |= kind;
    }

    FolderIdentities& folders_;
    std::map<Identity, std::uint16_t> is_;
    std::map<Identity, std::uint16_t> holding_;
};

// Steps shared by both root validations: the canonical root, which must be neither a volume
// root nor within the Windows or Program Files folders nor above one of them; then the known
// folders.
struct CheckedRoot {
    WindowsPath canonical;
    KnownFolders folders;
    fs::PlaceAnswer place;
};

PlatformResult<CheckedRoot> common_root_checks(const WindowsPath& root) {
    auto canonical = fs::canonical_path(*win32::files(), root);
    if (!canonical) return std::unexpected(PlatformError::from_io("canonicalize path", canonical.error()));
    // Judged by name, and by identity: under a second drive letter or through a bind mount, the
    // Windows folder or a user folder is still what it is.
    FolderIdentities identities;
    const fs::PlaceAnswer place = PlaceMap(identities, {}).answer(*canonical);
    namespace kind = fs::place;
    // The first test catches the root of any volume. The other two catch the system drive's root
    // by path and by identity, the latter also when it is reached under a different name.
    if (!canonical->parent() || path_identity::paths_equal(*canonical, system_drive_root()) || place.any(kind::system_drive_root, 0, 0))
        return core::shared::platform_failure(PlatformErrorKind::InvalidPath, "cleanup root is a volume root");
    auto windows = windows_directory();
    // A failed lookup refuses the root. Going on without the folder would skip the comparison that
    // depends on it.
    if (!windows) return std::unexpected(windows.error());
    auto program_files = program_files_folders();
    if (!program_files) return std::unexpected(program_files.error());
    // Looks both ways. C:\Windows\Temp is refused for lying inside a system folder; with Program
    // Files kept at D:\Apps\Program Files, D:\Apps is refused for holding one.
    const auto system_folder = [&](const WindowsPath& folder) {
        return path_identity::path_is_within(*canonical, folder) || path_identity::path_is_within(folder, *canonical);
    };
    bool system = system_folder(*windows);
    for (const auto& folder : *program_files) system = system || system_folder(folder);
    if (system || place.any(kind::system_folder, kind::system_folder, kind::system_folder)) return core::shared::platform_failure(PlatformErrorKind::InvalidPath, "cleanup root is system protected");
    auto folders = known_folders();
    if (!folders) return std::unexpected(folders.error());
    return CheckedRoot{std::move(*canonical), std::move(*folders), place};
}

}  // namespace

WindowsPath system_drive_root() {
    auto drive = unicode_variable("SystemDrive");
    return WindowsPath((drive ? *drive : std::string("C:")) + "\\");
}

PlatformResult<WindowsPath> known_folder_path(win32::KnownFolderId id, std::string_view label) {
    auto path = win32::system_folders()->known_folder_path(id);
    if (!path)
        return core::shared::platform_failure(PlatformErrorKind::OperationFailed, fmt::format("Windows {} lookup failed code={}", label, path.error()));
    if (unicode::has_unpaired_surrogate(path->text()))
        return core::shared::platform_failure(PlatformErrorKind::OperationFailed, fmt::format("Windows {} path is not valid UTF-16", label));
    return *path;
}

// Succeeds only when both lookups do, so a caller that gets a list knows neither folder was left
// out. On 32-bit Windows both ids name the same folder, and the list then has one entry.
PlatformResult<std::vector<WindowsPath>> program_files_folders() {
    auto first = known_folder_path(win32::KnownFolderId::ProgramFiles, "Program Files");
    if (!first) return std::unexpected(first.error());
    auto second = known_folder_path(win32::KnownFolderId::ProgramFilesX86, "Program Files (x86)");
    if (!second) return std::unexpected(second.error());
    std::vector<WindowsPath> folders{*first};
    if (!fs::same_components(*first, *second)) folders.push_back(*second);
    return folders;
}

PlatformResult<WindowsPath> windows_directory() {
    auto path = win32::system_folders()->windows_directory();
    // The length is counted in UTF-16 units, not in bytes of the stored text: 32767 units pass and
    // 32768 fail.
    if (!path || path->empty() || unicode::utf16_length(path->text()) >= 32768)
        return core::shared::platform_failure(PlatformErrorKind::OperationFailed, "Windows system directory lookup failed");
    return *path;
}

// All or nothing: the first folder found missing ends the call with its own message, and no partly
// filled result is returned.
PlatformResult<KnownFolders> known_folders() {
    auto lookup = [](win32::KnownFolderId id) -> std::optional<WindowsPath> {
        auto path = win32::system_folders()->known_folder_path(id);
        if (!path || unicode::has_unpaired_surrogate(path->text())) return std::nullopt;
        return *path;
    };
    auto profile = lookup(win32::KnownFolderId::Profile);
    if (!profile) return core::shared::platform_failure(PlatformErrorKind::InvalidPath, "Windows user profile is unavailable");
    auto local = lookup(win32::KnownFolderId::LocalAppData);
    if (!local) return core::shared::platform_failure(PlatformErrorKind::InvalidPath, "Windows local application data is unavailable");
    auto roaming = lookup(win32::KnownFolderId::RoamingAppData);
    if (!roaming) return core::shared::platform_failure(PlatformErrorKind::InvalidPath, "Windows roaming application data is unavailable");
    auto temp = win32::system_folders()->temp_path();
    if (!temp) return core::shared::platform_failure(PlatformErrorKind::OperationFailed, "Windows temporary directory is unavailable");

    KnownFolders folders;
    folders.user_profile = std::move(*profile);
    folders.temp_directory = std::move(*temp);
    // Copied here because the next line moves `local` away; the two cannot change places.
    folders.local_app_data = *local;
    folders.application_data_directories.push_back(std::move(*local));
    bool listed = false;
    // Keeps a folder that serves as both local and roaming data from being listed twice.
    for (const auto& existing : folders.application_data_directories) listed = listed || fs::same_components(existing, *roaming);
    if (!listed) folders.application_data_directories.push_back(std::move(*roaming));
    return folders;
}

// The tests run from the narrowest names to the broadest, and the level decides how far they go.
// The `>=` comparison relies on the levels being declared in order of rising strictness.
bool is_protected_system_name(const WindowsPath& path, const WindowsPath& scan_root, SystemProtectionLevel level) {
    if (level == SystemProtectionLevel::None) return false;
    const FirstNames n = first_names_of(path);
    bool standard_or_more = level >= SystemProtectionLevel::Standard;
    bool strict = level == SystemProtectionLevel::Strict;
    // With no second name the path is the entry directly under the root: C:\pagefile.sys matches,
    // C:\backup\pagefile.sys does not.
    if (standard_or_more && !n.s && name_is(n.f, {"hiberfil.sys", "pagefile.sys", "swapfile.sys", "dumpstack.log.tmp"}))
        return true;
    // Only the first name is examined, so everything below these folders is covered as well, on
    // whichever drive.
    if (strict && name_is(n.f, {"$windows.~bt", "$windows.~ws", "windows.old", "config.msi", "msocache", "perflogs"}))
        return true;
    if (n.f) {
        if (name_is(n.f, {"system volume information", "$recycle.bin", "recovery", "$winreagent"})) return true;
        // At the essential level Windows is protected only in these subfolders:
        // C:\Windows\System32\drivers matches here, while C:\Windows\Temp is first caught by the
        // broader test below, from the standard level up.
        if (name_is(n.f, {"windows"}) && name_is(n.s, {"winsxs", "installer", "system32"})) return true;
        if (level == SystemProtectionLevel::Essential) return false;
        if (name_is(n.f, {"windows", "program files", "program files (x86)", "programdata"})) return true;
    }
    return strict && in_temporary_location(path) && !in_temporary_location(scan_root);
}

std::vector<NamedPlace> named_places(std::span<const WindowsPath> application_folders) {
    namespace place = fs::place;
    std::vector<NamedPlace> places{{system_drive_root(), place::system_drive_root}};
    if (auto windows = windows_directory()) places.push_back({*windows, place::system_folder | place::windows_folder});
    if (auto program_files = program_files_folders())
        for (auto& folder : *program_files) places.push_back({std::move(folder), place::system_folder});
    if (auto program_data = win32::system_folders()->known_folder_path(win32::KnownFolderId::ProgramData))
        places.push_back({std::move(*program_data), place::program_data});
    // Each known folder on its own: one that cannot be read leaves the others named.
    const auto lookup = [](win32::KnownFolderId id) -> std::optional<WindowsPath> {
        auto path = win32::system_folders()->known_folder_path(id);
        if (!path || unicode::has_unpaired_surrogate(path->text())) return std::nullopt;
        return std::move(*path);
    };
    if (auto local = lookup(win32::KnownFolderId::LocalAppData)) {
        // LocalLow is derived as the sibling of the local folder: C:\Users\ann\AppData\Local leads
        // to C:\Users\ann\AppData\LocalLow.
        if (auto app_data = local->parent()) places.push_back({app_data->join("LocalLow"), place::application_data});
        places.push_back({local->join("Programs"), place::user_programs});
        // Moved last, after the two places derived from it have been named.
        places.push_back({std::move(*local), place::application_data});
    }
    if (auto roaming = lookup(win32::KnownFolderId::RoamingAppData)) places.push_back({std::move(*roaming), place::application_data});
    // The user's folders wherever the machine keeps them (moved to another drive, into OneDrive,
    // named in the user's language), and the profile's folders of their English names as well.
    for (const auto id : win32::user_shell_folders)
        if (auto folder = lookup(id)) places.push_back({std::move(*folder), place::user_folder});
    if (auto profile = lookup(win32::KnownFolderId::Profile)) {
        for (std::string_view name : fs::user_folder_names) places.push_back({profile->join(WindowsPath(name)), place::user_folder});
        add_protected_children(*profile, places);
        add_local_data(*profile, places);
        // The profile comes after its children for the same reason: the calls above still read the
        // path that is moved here.
        places.push_back({std::move(*profile), place::profile});
    }
    for (const auto& folder : application_folders) places.push_back({folder, place::application_folder});
    // A relative path would be resolved against the current directory and could give some
    // unrelated folder a protected kind.
    std::erase_if(places, [](const NamedPlace& named) { return !named.path.is_absolute(); });
    return places;
}

// Members are built in the order declared, so `folders` must stand before `places`, whose
// constructor already reaches folders through it. `places` keeps a reference to its neighbour,
// which is why the state must stay at one address.
struct PlaceKeeper::State {
    explicit State(std::span<const WindowsPath> application_folders) : places(folders, application_folders) {}
    FolderIdentities folders;
    PlaceMap places;
};

PlaceKeeper::PlaceKeeper(std::span<const WindowsPath> application_folders) : state_(std::make_unique<State>(application_folders)) {}
// Defined here, where State is complete; the unique_ptr could not delete it from the header, which
// only declares the type.
PlaceKeeper::~PlaceKeeper() = default;

fs::PlaceAnswer PlaceKeeper::answer(const WindowsPath& path) { return state_->places.answer(path); }

std::optional<FolderIdentity> PlaceKeeper::identity(const WindowsPath& path) {
    const auto& folder = state_->folders.reach(path);
    if (!folder) return std::nullopt;
    return folder->identity;
}

std::vector<FolderIdentity> PlaceKeeper::above(const WindowsPath& path) { return state_->folders.above(path); }

// Builds a keeper for this one question and discards it, so each call pays for reading all the
// places. For several questions, hold a PlaceKeeper instead.
fs::PlaceAnswer protected_place(const WindowsPath& path, std::span<const WindowsPath> application_folders) {
    return PlaceKeeper(application_folders).answer(path);
}

PlatformResult<void> validate_cleanup_root(const WindowsPath& root) {
    auto checked = common_root_checks(root);
    if (!checked) return std::unexpected(checked.error());
    const auto& [canonical, folders, place] = *checked;
    // Judged by identity first, which finds user folders that were moved: with Documents kept at
    // D:\Docs, the root D:\Docs\old is refused although it lies outside the profile.
    bool user_content = place.any(fs::place::user_folder, fs::place::user_folder, 0);
    // The names under the profile are compared as paths too, which needs no folder of that name to
    // exist.
    for (std::string_view name : fs::user_folder_names)
        user_content = user_content || path_identity::path_is_within(canonical, folders.user_profile.join(WindowsPath(name)));
    if (user_content) return core::shared::platform_failure(PlatformErrorKind::InvalidPath, "cleanup root contains user content");
    return {};
}

PlatformResult<void> validate_whole_root_target(const WindowsPath& root) {
    auto checked = common_root_checks(root);
    if (!checked) return std::unexpected(checked.error());
    const auto& [canonical, folders, place] = *checked;
    // Refuses C:\Users\ann\AppData\Local\Programs\Tool for the profile C:\Users\ann, while
    // C:\Users\ann\AppData\Local\Temp passes this test.
    if (path_identity::path_is_within(canonical, folders.user_profile.join("AppData/Local/Programs")))
        return core::shared::platform_failure(PlatformErrorKind::InvalidPath, "cleanup root is an application installation directory");
    return {};
}

}  // namespace quillfern::platform::windows::directories
