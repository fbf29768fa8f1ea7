#include "platform/windows/inventory/own_programs.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/filesystem/protected_places.hpp"
#include "platform/windows/directories.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace quillfern::platform::windows::inventory {

namespace {

using core::applications::InstalledApplication;
using core::filesystem::WindowsPath;
using directories::FolderIdentity;
namespace place = core::filesystem::place;

// A folder an application's install location names, as the keeper sees it.
struct InstallFolder {
    std::optional<FolderIdentity> identity;
    std::vector<FolderIdentity> above;
};

// The install location left to the application by the keeper: no protected place, above none and
// not within the Windows folder. A drive root is never one.
std::optional<InstallFolder> unprotected_folder(directories::PlaceKeeper& keeper, const WindowsPath& location) {
    if (!location.is_absolute() || !location.parent()) return std::nullopt;
    const auto answer = keeper.answer(location);
    if (answer.is != 0 || answer.holds != 0 || (answer.within & place::windows_folder) != 0) return std::nullopt;
    InstallFolder folder{keeper.identity(location), {}};
    if (folder.identity) folder.above = keeper.above(location);
    return folder;
}

// One program some registration names, wherever it lies: its folder's lineage (its own folder
// first, then those above it, by identity) and the registrations that name it.
struct NamedProgram {
    bool in_windows_folder = false;
    std::vector<FolderIdentity> lineage;
    std::vector<std::size_t> namers;
};

// The same program under any name that reaches its folder: the folder's identity and the file
// name's comparison key; the path's own key where the folder cannot be read.
std::string program_key(directories::PlaceKeeper& keeper, const WindowsPath& program) {
    const auto key = core::filesystem::path_identity::comparison_key(program);
    const auto folder = program.parent();
    const auto identity = folder ? keeper.identity(*folder) : std::nullopt;
    if (!identity) return "path:" + key;
    const auto separator = key.find_last_of('\\');
    return "folder:" + std::to_string(identity->first) + ":" + std::to_string(identity->second) + ":" +
           (separator == std::string::npos ? key : key.substr(separator + 1));
}

NamedProgram read_program(directories::PlaceKeeper& keeper, const WindowsPath& program) {
    NamedProgram named;
    const auto folder = program.parent();
    if (!folder) return named;
    const auto answer = keeper.answer(*folder);
    named.in_windows_folder = ((answer.is | answer.within) & place::windows_folder) != 0;
    if (auto identity = keeper.identity(*folder)) named.lineage.push_back(*identity);
    for (auto& above : keeper.above(*folder)) named.lineage.push_back(above);
    return named;
}

// How far above the program the folder lies (0: the program's own folder); none when it does not
// hold the program.
std::optional<std::size_t> lineage_distance(const NamedProgram& program, const FolderIdentity& folder) {
    const auto found = std::ranges::find(program.lineage, folder);
    if (found == program.lineage.end()) return std::nullopt;
    return static_cast<std::size_t>(found - program.lineage.begin());
}

// The registrations among those that name the program that keep it: the one whose install folder
// holds it (the nearest such folder), else those without an install folder of their own; when
// neither tells them apart, all of them.
std::vector<std::size_t> keepers_of(const NamedProgram& program, const std::vector<std::optional<InstallFolder>>& folders) {
    std::optional<std::size_t> nearest;
    std::vector<std::size_t> holding;
    for (const std::size_t namer : program.namers) {
        const auto& folder = folders[namer];
        if (!folder || !folder->identity) continue;
        const auto far = lineage_distance(program, *folder->identity);
        if (!far) continue;
        if (!nearest || *far < *nearest) {
            nearest = far;
            holding.clear();
        }
        if (*far == *nearest) holding.push_back(namer);
    }
    if (!holding.empty()) return holding;
    std::vector<std::size_t> folderless;
    for (const std::size_t namer : program.namers)
        if (!folders[namer] || !folders[namer]->identity) folderless.push_back(namer);
    return folderless.empty() ? program.namers : folderless;
}

}  // namespace

void settle_own_programs(std::vector<InstalledApplication>& applications) {
    directories::PlaceKeeper keeper;
    std::vector<std::optional<InstallFolder>> folders(applications.size());
    for (std::size_t i = 0; i < applications.size(); ++i) {
        auto& application = applications[i];
        if (!application.install_location) continue;
        folders[i] = unprotected_folder(keeper, *application.install_location);
        if (!folders[i]) application.install_location_shared = true;
    }
    std::map<FolderIdentity, std::vector<std::size_t>> owners;
    for (std::size_t i = 0; i < folders.size(); ++i)
        if (folders[i] && folders[i]->identity) owners[*folders[i]->identity].push_back(i);
    // A folder that holds another application's folder is no more the one's than the other's.
    for (const auto& folder : folders) {
        if (!folder || !folder->identity) continue;
        for (const auto& above : folder->above) {
            if (above == *folder->identity) continue;
            if (const auto holder = owners.find(above); holder != owners.end())
                for (const std::size_t index : holder->second) applications[index].install_location_shared = true;
        }
    }

    // Every program a registration names as its own, once, with whoever names it.
    std::map<std::string, NamedProgram> programs;
    std::vector<std::vector<std::string>> named_by(applications.size());
    for (std::size_t i = 0; i < applications.size(); ++i)
        for (const auto& program : applications[i].executables) {
            auto key = program_key(keeper, program);
            auto [entry, added] = programs.try_emplace(key);
            if (added) entry->second = read_program(keeper, program);
            if (std::ranges::find(entry->second.namers, i) == entry->second.namers.end()) entry->second.namers.push_back(i);
            named_by[i].push_back(std::move(key));
        }
    std::map<std::string, std::vector<std::size_t>> kept;
    for (const auto& [key, program] : programs)
        if (!program.in_windows_folder) kept.emplace(key, keepers_of(program, folders));

    for (std::size_t i = 0; i < applications.size(); ++i) {
        auto& executables = applications[i].executables;
        std::vector<WindowsPath> own;
        for (std::size_t p = 0; p < executables.size(); ++p) {
            const auto found = kept.find(named_by[i][p]);
            if (found != kept.end() && std::ranges::find(found->second, i) != found->second.end()) own.push_back(std::move(executables[p]));
        }
        executables = std::move(own);
    }

    // What another registration keeps as its program is never taken for an application's by its
    // name in its folder.
    for (std::size_t i = 0; i < applications.size(); ++i) {
        const auto& folder = folders[i];
        if (!folder || !folder->identity || applications[i].install_location_shared) continue;
        std::set<std::string> seen;
        for (std::size_t j = 0; j < applications.size(); ++j) {
            if (j == i) continue;
            for (const auto& program : applications[j].executables) {
                const auto& named = programs.at(program_key(keeper, program));
                if (!lineage_distance(named, *folder->identity)) continue;
                if (seen.insert(core::filesystem::path_identity::comparison_key(program)).second)
                    applications[i].others_programs.push_back(program);
            }
        }
    }
}

}  // namespace quillfern::platform::windows::inventory
