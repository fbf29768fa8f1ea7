#include "platform/win32/emulated/mount_table.hpp"

#include "platform/win32/emulated/host_io.hpp"

#include <algorithm>
#include <sstream>

namespace quillfern::platform::win32::emulated {

namespace {

// Unescapes the octal escapes (\040 ...) of mount table fields.
std::string unescape_mount_field(std::string_view field) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// `base` with the names of `below` (a path relative to nothing, or starting with "/") after it.
std::string joined(std::string_view base, std::string_view below) {
    while (!below.empty() && below.front() == '/') below.remove_prefix(1);
    std::string out(base);
    if (below.empty()) return out;
    if (!out.ends_with('/')) out.push_back('/');
    out.append(below);
    return out;
}

}  // namespace

bool host_path_within(std::string_view inner, std::string_view outer) {
    if (outer == "/") return !inner.empty() && inner.front() == '/';
    return inner == outer || (inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/');
}

std::vector<HostMount> parse_mount_table(std::string_view text) {
    std::vector<HostMount> mounts;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        // id parent major:minor root mount-point options [optional...] - fstype source super-options
        std::istringstream fields(line);
        HostMount mount;
        if (!(fields >> mount.id >> mount.parent >> mount.device >> mount.root >> mount.mount_point)) continue;
        std::string field, fs_type;
        while (fields >> field && field != "-") {}
        fields >> fs_type >> mount.source;
        mount.root = unescape_mount_field(mount.root);
        mount.mount_point = unescape_mount_field(mount.mount_point);
        mount.source = unescape_mount_field(mount.source);
        if (!mount.root.starts_with('/') || !mount.mount_point.starts_with('/')) continue;
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

std::vector<HostMount> read_mount_table() {
    auto text = read_host_file("/proc/self/mountinfo");
    return text ? parse_mount_table(*text) : std::vector<HostMount>{};
}

std::optional<HostPlace> place_of(std::span<const HostMount> mounts, const std::string& host_path, std::optional<std::uint64_t> mount_id) {
    std::vector<const HostMount*> over;  // the mounts whose points hold the path
    for (const auto& mount : mounts)
        if (host_path_within(host_path, mount.mount_point)) over.push_back(&mount);
    const HostMount* showing = nullptr;
    if (mount_id)
        for (const auto* mount : over)
            if (mount->id == *mount_id) showing = mount;
    // A mount covers whatever lay at and below its point on the mount it was mounted on (mounts
    // deeper below on that one included); what is mounted on it stays seen. Down from the mount
    // that rests on none of the others, each step takes the mount on this one whose point comes
    // first on the way (of equals, the last made).
    const auto first_on = [&](const auto& rests_on) {
        const HostMount* first = nullptr;
        for (const auto* mount : over)
            if (rests_on(*mount) && (!first || mount->mount_point.size() <= first->mount_point.size())) first = mount;
        return first;
    };
    if (!showing) {
        showing = first_on([&](const HostMount& mount) {
            return std::none_of(over.begin(), over.end(), [&](const HostMount* other) { return other != &mount && other->id == mount.parent; });
        });
        for (std::size_t steps = 0; showing && steps < over.size(); ++steps) {
            const HostMount* on = first_on([&](const HostMount& mount) { return &mount != showing && mount.parent == showing->id; });
            if (!on) break;
            showing = on;
        }
    }
    if (!showing) return std::nullopt;
    const std::string_view below = std::string_view(host_path).substr(showing->mount_point == "/" ? 0 : showing->mount_point.size());
    return HostPlace{showing, joined(showing->root, below)};
}

std::optional<std::string> first_mounted_name(std::span<const HostMount> mounts, const std::string& host_path,
                                              std::optional<std::uint64_t> mount_id) {
    const auto place = place_of(mounts, host_path, mount_id);
    if (!place) return std::nullopt;
    // The mount of the same file system that shows the folder from nearest the file system's root;
    // of equal ones, the first mounted.
    const HostMount* first = nullptr;
    for (const auto& mount : mounts) {
        if (mount.device != place->mount->device || !host_path_within(place->on_file_system, mount.root)) continue;
        if (!first || mount.root.size() < first->root.size()) first = &mount;
    }
    if (!first || first == place->mount) return std::nullopt;
    const std::string_view below = std::string_view(place->on_file_system).substr(first->root == "/" ? 0 : first->root.size());
    std::string name = joined(first->mount_point, below);
    if (name == host_path) return std::nullopt;
    return name;
}

}  // namespace quillfern::platform::win32::emulated
