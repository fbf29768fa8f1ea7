#include "platform/windows/inventory/own_programs.hpp"

#include "core/filesystem/protected_places.hpp"
#include "platform/windows/directories.hpp"

#include <algorithm>
#include <map>
#include <optional>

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

// Whether the program at `program` is the application's (index `self`): not under the Windows
// folder, and the nearest install folder that holds it, if any, is the application's.
bool own_program(directories::PlaceKeeper& keeper, const std::map<FolderIdentity, std::vector<std::size_t>>& owners,
                 std::size_t self, const WindowsPath& program) {
    const auto folder = program.parent();
    if (!folder) return true;
    const auto answer = keeper.answer(*folder);
    if (((answer.is | answer.within) & place::windows_folder) != 0) return false;
    std::vector<FolderIdentity> lineage;
    if (auto identity = keeper.identity(*folder)) lineage.push_back(*identity);
    for (auto& above : keeper.above(*folder)) lineage.push_back(above);
    for (const auto& identity : lineage) {
        const auto found = owners.find(identity);
        if (found != owners.end()) return std::ranges::find(found->second, self) != found->second.end();
    }
    return true;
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
    for (std::size_t i = 0; i < applications.size(); ++i)
        std::erase_if(applications[i].executables,
                      [&](const WindowsPath& program) { return !own_program(keeper, owners, i, program); });
}

}  // namespace quillfern::platform::windows::inventory
