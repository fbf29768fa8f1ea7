/*
 * Finds the scoop and chocolatey roots from environment variables, the registry and known folders,
 * and hashes package files into a marker. For the roots, a configured value that is empty or not
 * absolute is passed over in favour of the default folder. The marker is all or nothing: one file
 * that cannot be covered leaves no marker at all.
 */
#include "platform/windows/package_sources/package_locations.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/digest.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/directories.hpp"
#include "platform/windows/package_sources/registry_text.hpp"

#include <algorithm>
#include <vector>

namespace quillfern::platform::windows::package_locations {

namespace fs = core::filesystem;

namespace {

std::optional<std::string> environment_variable(std::string_view name) {
    auto value = win32::environment()->variable(name);
    if (!value) return std::nullopt;
    return *value;
}

std::optional<WindowsPath> program_data() {
    auto folder = directories::known_folder_path(win32::KnownFolderId::ProgramData, "ProgramData");
    if (!folder) return std::nullopt;
    return *folder;
}

}  // namespace

bool is_absolute(const WindowsPath& path) { return path.is_absolute(); }

std::vector<ScoopRoot> scoop_roots() {
    std::vector<ScoopRoot> roots;
    // An empty or relative SCOOP fails the whole condition, so the profile branch is tried just as
    // if the variable were unset.
    if (auto scoop = environment_variable("SCOOP"); scoop && !scoop->empty() && is_absolute(WindowsPath(*scoop))) {
        roots.push_back({WindowsPath(*scoop), false});
    } else if (auto profile = environment_variable("USERPROFILE")) {
        auto root = WindowsPath(*profile).join(WindowsPath("scoop"));
        if (is_absolute(root)) roots.push_back({std::move(root), false});
    }
    if (auto global = environment_variable("SCOOP_GLOBAL"); global && !global->empty() && is_absolute(WindowsPath(*global))) {
        roots.push_back({WindowsPath(*global), true});
    } else if (auto data = program_data()) {
        roots.push_back({data->join(WindowsPath("scoop")), true});
    }
    // Sorting puts equal keys side by side, which the removal below needs because std::unique only
    // compares neighbours.
    std::ranges::stable_sort(roots, [](const ScoopRoot& a, const ScoopRoot& b) {
        const auto ka = fs::path_identity::comparison_key(a.path);
        const auto kb = fs::path_identity::comparison_key(b.path);
        if (ka != kb) return ka < kb;
        // Decides which entry survives: std::unique keeps the first of equals. If SCOOP and
        // SCOOP_GLOBAL both name D:\scoop, one root remains and it is marked global.
        return a.global && !b.global;
    });
    // Compares keys and not whole entries, as ScoopRoot's own equality also looks at the global
    // flag and would keep both.
    auto last = std::unique(roots.begin(), roots.end(), [](const ScoopRoot& a, const ScoopRoot& b) {
        return fs::path_identity::comparison_key(a.path) == fs::path_identity::comparison_key(b.path);
    });
    roots.erase(last, roots.end());
    return roots;
}

std::optional<WindowsPath> chocolatey_root() {
    // Read from the registry and not from this process's environment, which was fixed at its start
    // and would miss a later change.
    if (auto stored = package_sources::registry_text(package_sources::RegistryRoot::LocalMachine,
                                                     R"(SYSTEM\CurrentControlSet\Control\Session Manager\Environment)",
                                                     "ChocolateyInstall")) {
        std::string_view text = core::shared::unicode::trim_white_space(*stored);
        while (!text.empty() && text.front() == '"') text.remove_prefix(1);
        while (!text.empty() && text.back() == '"') text.remove_suffix(1);
        // A value like %ProgramData%\chocolatey stays unexpanded, is therefore not absolute, and
        // leads to the default below.
        if (!text.empty() && is_absolute(WindowsPath(text))) return WindowsPath(text);
    }
    if (auto data = program_data()) return data->join(WindowsPath("chocolatey"));
    return std::nullopt;
}

}  // namespace quillfern::platform::windows::package_locations

namespace quillfern::platform::windows::package_evidence {

namespace fs = core::filesystem;

namespace {
// The marker's domain text: 35 ASCII bytes, the same in every process and version sharing markers.
constexpr std::string_view marker_domain = "quillfern package evidence marker 1";
// Any change to the text changes every marker, so earlier ones would no longer match. The
// assertion stops an edit that alters its length.
static_assert(marker_domain.size() == 35);
}  // namespace

// The order of the files matters, and an empty list still gives a marker, that of the domain text
// alone.
std::optional<std::string> package_marker(std::span<const fs::WindowsPath> files) {
    core::shared::Blake3Hasher hasher;
    hasher.update(marker_domain);
    auto system = win32::files();
    // The one byte beyond the limit lets a file that grows while being read show up as 1,048,577
    // bytes, where a buffer of exactly the limit would cut it off unnoticed.
    std::vector<std::byte> buffer(static_cast<std::size_t>(marker_file_limit) + 1);  // one for every file
    for (const auto& path : files) {
        auto handle = system->create_file(path, fs::OpenRequest::read_data());
        if (!handle) return std::nullopt;
        auto information = system->file_information(*handle);
        if (!information || information->size > marker_file_limit) return std::nullopt;
        std::size_t total = 0;
        // A read may return fewer bytes than asked for, so reading goes on until it returns 0 or
        // the buffer is full.
        while (total < buffer.size()) {
            auto read = system->read_file(*handle, std::span(buffer).subspan(total));
            if (!read) return std::nullopt;
            if (*read == 0) break;
            total += *read;
        }
        if (total > marker_file_limit) return std::nullopt;
        auto name = path.file_name();
        if (!name) return std::nullopt;
        // Only the file name is hashed, not its folder, so the same files under another root give
        // the same marker.
        hasher.update(core::shared::unicode::to_utf8_lossy(*name));
        // The length goes in ahead of the bytes and so marks where this file's content ends.
        hasher.update_u64_le(total);
        // Limited to total because the shared buffer may still hold bytes of an earlier, longer
        // file behind it.
        hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), total));
    }
    return core::shared::hex_lower(hasher.finalize());
}

}  // namespace quillfern::platform::windows::package_evidence
