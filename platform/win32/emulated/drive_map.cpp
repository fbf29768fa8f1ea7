#include "platform/win32/emulated/drive_map.hpp"

#include "platform/win32/emulated/host_io.hpp"
#include "platform/win32/emulated/mount_table.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>
#include <sstream>

namespace quillfern::platform::win32::emulated {

using core::shared::PlatformError;
using core::shared::PlatformErrorKind;

namespace {

constexpr std::array<std::pair<DriveKind, std::string_view>, 5> kind_names{{
    {DriveKind::Fixed, "fixed"},
    {DriveKind::Removable, "removable"},
    {DriveKind::Network, "network"},
    {DriveKind::Optical, "optical"},
    {DriveKind::RamDisk, "ramdisk"},
}};

std::unexpected<PlatformError> invalid(std::string message) {
    return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData,
                                               "emulated machine document: " + std::move(message)));
}

bool host_device_removable(unsigned major_number, unsigned minor_number) {
    for (const char* relative : {"removable", "../removable"}) {
        std::string path = fmt::format("/sys/dev/block/{}:{}/{}", major_number, minor_number, relative);
        if (auto text = read_host_file(path)) return !text->empty() && (*text)[0] == '1';
    }
    return false;
}

}  // namespace

std::string_view drive_kind_name(DriveKind kind) {
    for (const auto& [k, name] : kind_names)
        if (k == kind) return name;
    return "fixed";
}

std::optional<DriveKind> parse_drive_kind(std::string_view name) {
    for (const auto& [k, text] : kind_names)
        if (text == name) return k;
    return std::nullopt;
}

std::uint32_t drive_type_code(DriveKind kind) {
    switch (kind) {
        case DriveKind::Fixed: return 3;
        case DriveKind::Removable: return 2;
        case DriveKind::Network: return 4;
        case DriveKind::Optical: return 5;
        case DriveKind::RamDisk: return 6;
    }
    return 0;
}

bool is_system_owned_name(std::string_view name) {
    static const std::set<std::string_view> names{"bin", "boot", "dev", "etc", "proc", "run", "sbin", "sys", "usr", "var"};
    return names.contains(name) || name.starts_with("lib");
}

std::optional<std::string> relative_to_root(const std::string& host_path, const DriveConfig& drive) {
    const std::string& root = drive.root.native();
    if (host_path == root) return std::string();
    if (root == "/") return host_path.size() > 1 && host_path[0] == '/' ? std::optional(host_path.substr(1)) : std::nullopt;
    if (host_path.size() > root.size() && host_path.starts_with(root) && host_path[root.size()] == '/')
        return host_path.substr(root.size() + 1);
    return std::nullopt;
}

namespace {

using HostIdentity = KnownIdentities::Identity;  // device, inode

// The system's folders at the host's root, by identity: what a bind mount or a drive rooted
// elsewhere shows of them is still theirs. Read once; they do not move while the process runs.
const std::set<HostIdentity>& host_system_folders() {
    static const std::set<HostIdentity> folders = [] {
        std::set<HostIdentity> found;
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().native();
            if (!is_system_owned_name(name)) continue;
            if (auto st = host_stat(AT_FDCWD, it->path().native(), true)) found.emplace(st->dev, st->ino);
        }
        return found;
    }();
    return folders;
}

// The folder above a host path (the host's root above a name at the top).
std::string host_parent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

// What is known of folders met before: whether each reaches a system folder, while it keeps its
// identity (device, inode), by drive root and then folder by folder below it. Each folder is kept
// by its own name below the folder above it, so a way thousands of levels deep takes what its
// names take, not a whole path per folder. The last folders reached are remembered with their
// paths: a folder, its child or its parent (what a walk going down or a deletion asks next, with
// its staging folder's between them) is found in a step from the nearest of them.
struct Answer {
    HostIdentity identity;
    bool reaches = false;
};
struct AnswerNode {
    AnswerNode* parent = nullptr;
    std::optional<Answer> answer;  // none for a folder only passed on the way to one below it
    std::map<std::string, std::unique_ptr<AnswerNode>, std::less<>> children;
};
constexpr std::size_t kept_answers = 1024;  // folders a run meets at once (a deep walk's way down), with room to spare

// A folder's path below the drive's root, each name after a '/' ("" for the root itself).
std::string_view below_root(const std::string& root, const std::string& folder) {
    if (folder.size() <= root.size()) return {};
    return std::string_view(folder).substr(root == "/" ? 0 : root.size());
}

class Answers {
public:
    Answers() = default;
    Answers(const Answers&) = delete;
    Answers& operator=(const Answers&) = delete;
    ~Answers() {
        std::vector<std::unique_ptr<AnswerNode>> all;
        for (auto& [root, top] : roots_) all.push_back(std::move(top));
        drop(std::move(all));
    }

    // The answer kept for the folder (at or below the drive's root), if any.
    const Answer* find(const std::string& root, const std::string& folder) {
        const AnswerNode* node = reach(root, below_root(root, folder), false);
        return node && node->answer ? &*node->answer : nullptr;
    }

    // Keeps the answer for the folders met on the asked folder's way up, by their paths' lengths
    // below the root (the asked folder's first, then going up).
    void keep(const std::string& root, const std::string& asked, std::span<const std::pair<std::size_t, HostIdentity>> met,
              bool reaches) {
        if (met.empty()) return;
        const std::string_view way = below_root(root, asked);
        if (count_ + met.size() > room_) {
            // The answers of the folders on this folder's way up stay (a deep walk asks each of them
            // again as it goes on below them, and would otherwise climb the whole way each time); the
            // others go, and the room grows with a way longer than it.
            keep_only(asked);
            room_ = std::max(kept_answers, 2 * (count_ + met.size()));
        }
        AnswerNode* node = reach(root, way, true);
        std::size_t length = way.size();
        for (const auto& [at, identity] : met) {
            while (length > at) {
                node = node->parent;
                length = way.rfind('/', length - 1);
            }
            if (length == at) node->answer = Answer{identity, reaches};
        }
    }

private:
    // A folder reached, and its path below the root.
    struct Place {
        AnswerNode* top = nullptr;  // the root it is below; none for a place not taken yet
        AnswerNode* at = nullptr;
        std::string path;
        std::uint64_t used = 0;
    };

    // The length of the way two paths below a root share, up to a whole name.
    static std::size_t shared_way(std::string_view a, std::string_view b) {
        const std::size_t length = std::min(a.size(), b.size());
        // Compared a block at a time: the paths are often kilobytes long and alike.
        std::size_t same = length != 0 && std::memcmp(a.data(), b.data(), length) == 0 ? length : 0;
        while (same + 64 <= length && std::memcmp(a.data() + same, b.data() + same, 64) == 0) same += 64;
        while (same < length && a[same] == b[same]) ++same;
        const auto name_ends = [](std::string_view path, std::size_t at) { return at == path.size() || path[at] == '/'; };
        if (name_ends(a, same) && name_ends(b, same)) return same;
        return same == 0 ? 0 : std::min(a.rfind('/', same - 1), a.size());
    }

    // The node of the folder at `to` below the root, made with those above it where `make`; the
    // way goes from the nearest place reached before (the root where none is below it), up to the
    // folder both paths share and down by names.
    AnswerNode* reach(const std::string& root, std::string_view to, bool make) {
        auto tree = roots_.find(root);
        if (tree == roots_.end()) {
            if (!make) return nullptr;
            tree = roots_.emplace(root, std::make_unique<AnswerNode>()).first;
            ++count_;
        }
        AnswerNode* const top = tree->second.get();
        Place* place = nullptr;
        std::size_t shared = 0, steps = to.size();  // bytes of the way to go, from the root
        for (Place& candidate : places_) {
            if (candidate.top != top) continue;
            const std::size_t common = shared_way(candidate.path, to);
            if (const std::size_t way = candidate.path.size() - common + to.size() - common; way <= steps) {
                place = &candidate;
                shared = common;
                steps = way;
            }
        }
        if (!place) {  // none nearer than the root: the place used least long ago goes there
            place = &*std::ranges::min_element(places_, {}, &Place::used);
            *place = Place{top, top, {}, 0};
        }
        place->used = ++clock_;
        while (place->path.size() > shared) {
            place->at = place->at->parent;
            place->path.resize(place->path.rfind('/'));
        }
        while (place->path.size() < to.size()) {
            const std::size_t end = std::min(to.find('/', place->path.size() + 1), to.size());
            const std::string_view name = to.substr(place->path.size() + 1, end - place->path.size() - 1);
            auto child = place->at->children.find(name);
            if (child == place->at->children.end()) {
                if (!make) return nullptr;
                child = place->at->children.emplace(std::string(name), std::make_unique<AnswerNode>()).first;
                child->second->parent = place->at;
                ++count_;
            }
            place->at = child->second.get();
            place->path.append(to.substr(place->path.size(), end - place->path.size()));
        }
        return place->at;
    }

    // Drops every folder kept but those on the asked folder's way down from each drive's root
    // above it.
    void keep_only(const std::string& asked) {
        std::vector<std::unique_ptr<AnswerNode>> dropped;
        places_.fill({});
        count_ = 0;
        for (auto tree = roots_.begin(); tree != roots_.end();) {
            const std::string& root = tree->first;
            if (!asked.starts_with(root) || (asked.size() != root.size() && root != "/" && asked[root.size()] != '/')) {
                dropped.push_back(std::move(tree->second));
                tree = roots_.erase(tree);
                continue;
            }
            const std::string_view way = below_root(root, asked);
            std::size_t at = 0;  // the length of the way below the root to `node`
            for (AnswerNode* node = tree->second.get(); node; ++count_) {
                decltype(node->children)::node_type on_way;
                if (at < way.size()) {
                    const std::size_t end = std::min(way.find('/', at + 1), way.size());
                    if (auto child = node->children.find(way.substr(at + 1, end - at - 1)); child != node->children.end())
                        on_way = node->children.extract(child);
                    at = end;
                }
                for (auto& [name, child] : node->children) dropped.push_back(std::move(child));
                node->children.clear();
                AnswerNode* next = on_way ? on_way.mapped().get() : nullptr;
                if (on_way) node->children.insert(std::move(on_way));
                node = next;
            }
            ++tree;
        }
        drop(std::move(dropped));
    }

    // Frees folders one at a time (a way may be thousands of levels deep).
    static void drop(std::vector<std::unique_ptr<AnswerNode>> nodes) {
        while (!nodes.empty()) {
            std::unique_ptr<AnswerNode> node = std::move(nodes.back());
            nodes.pop_back();
            for (auto& [name, child] : node->children) nodes.push_back(std::move(child));
        }
    }

    std::map<std::string, std::unique_ptr<AnswerNode>, std::less<>> roots_;
    std::array<Place, 4> places_;  // the last reached
    std::uint64_t clock_ = 0;
    std::size_t count_ = 0;  // folders kept
    std::size_t room_ = kept_answers;
};

// Whether the folder, or a folder above it up to the drive's root, is one of the system's folders
// by identity (the folder's own is `taken` where the caller holds it already). The way up ends at
// the first folder whose answer is known while it keeps its identity (a walk going down meets each
// folder's parent just before it), and every folder on the way keeps the answer: a mount or folder
// swapped in above one changes what its path names, and the way is walked again. With the folder
// held open (`held`), the way up goes through it, folder by folder to the one holding it, and no
// name from the host's root is looked up again; else each folder is asked by its path.
bool folder_reaches_system_folder(std::string folder, const std::string& root, std::optional<HostIdentity> taken, int held,
                                  const std::set<HostIdentity>& system) {
    thread_local Answers answers;
    const std::string asked = folder;
    std::vector<std::pair<std::size_t, HostIdentity>> met;  // by the length of the path below the root
    bool reaches = false;
    UniqueFd above;  // the folder reached from `held` by going up, while the way goes through handles
    int through = held;
    for (bool first = true;; first = false) {
        std::optional<HostIdentity> identity = std::exchange(taken, std::nullopt);
        if (!first && through >= 0) {
            above = UniqueFd(::openat(through, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            through = above.get();  // none when it cannot be opened: asked by path from here on
        }
        if (!identity && through >= 0)
            if (auto st = host_stat(through, "", false)) identity = HostIdentity{st->dev, st->ino};
        if (!identity && through < 0)
            if (auto st = host_stat(AT_FDCWD, folder, true)) identity = HostIdentity{st->dev, st->ino};
        if (identity) {
            if (system.contains(*identity)) {
                reaches = true;
                break;
            }
            if (const Answer* found = answers.find(root, folder); found && found->identity == *identity) {
                reaches = found->reaches;
                break;
            }
            met.emplace_back(below_root(root, folder).size(), *identity);
        }
        if (folder.size() <= root.size()) break;  // the drive's root was the last
        folder = host_parent(folder);
        if (folder.empty()) break;
    }
    answers.keep(root, asked, met, reaches);
    return reaches;
}

// Whether the host path, or a folder above it up to the drive's root, is one of the system's
// folders at the host's root by identity. A deletion meets a folder's entries one after another
// (and its staging folder's between them): each asks only the folder holding it, whose answer is
// kept while it keeps its identity.
bool reaches_system_folder(const std::string& host_path, const DriveConfig& drive, const KnownIdentities& known) {
    const auto& system = host_system_folders();
    if (system.empty()) return false;
    // The entry as itself (a link is not what it leads to); the folders above have no links left.
    std::optional<HostIdentity> entry = known.entry;
    if (!entry) {
        const auto slash = host_path.rfind('/');
        const std::optional<HostStat> st = known.holder_fd >= 0 && slash != std::string::npos
                                               ? host_stat(known.holder_fd, std::string_view(host_path).substr(slash + 1), false)
                                               : host_stat(AT_FDCWD, host_path, false);
        if (st) entry = HostIdentity{st->dev, st->ino};
    }
    if (entry && system.contains(*entry)) return true;
    const std::string& root = drive.root.native();
    if (host_path.size() <= root.size()) return false;
    std::string parent = host_parent(host_path);
    if (parent.empty()) return false;
    return folder_reaches_system_folder(std::move(parent), root, known.holder, known.holder_fd, system);
}

}  // namespace

bool is_host_system_folder(std::uint64_t device, std::uint64_t inode) { return host_system_folders().contains({device, inode}); }

bool in_system_folder(std::span<const DriveConfig> drives, const std::string& host_path, const KnownIdentities& known,
                      std::span<const HostMount> mounts) {
    const auto named_in_system_folder = [&](const std::string& path, const DriveConfig& drive) {
        const auto relative = relative_to_root(path, drive);
        return relative && is_system_owned_name(std::string_view(*relative).substr(0, relative->find('/')));
    };
    if (std::any_of(drives.begin(), drives.end(), [&](const DriveConfig& drive) {
            return named_in_system_folder(host_path, drive) || (relative_to_root(host_path, drive) && reaches_system_folder(host_path, drive, known));
        }))
        return true;
    // Reached through a bind mount of a folder (/var/log bound at /mnt/x): what it is under the
    // name its file system's first mount gives it.
    const auto first_name = mounts.empty() ? std::nullopt : first_mounted_name(mounts, host_path, known.entry_mount);
    return first_name &&
           std::any_of(drives.begin(), drives.end(), [&](const DriveConfig& drive) { return named_in_system_folder(*first_name, drive); });
}

core::shared::PlatformResult<std::vector<DriveConfig>> parse_drives(const nlohmann::json& section) {
    if (section.is_null()) return std::vector<DriveConfig>{};
    if (!section.is_object()) return invalid("\"drives\" must be an object");
    std::vector<DriveConfig> drives;
    for (const auto& [key, value] : section.items()) {
        if (key.size() != 1 || !std::isalpha(static_cast<unsigned char>(key[0])))
            return invalid(fmt::format("drive \"{}\" is not a drive letter", key));
        if (!value.is_object()) return invalid(fmt::format("drive {} must be an object", key));
        DriveConfig drive;
        drive.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
        if (std::any_of(drives.begin(), drives.end(), [&](const DriveConfig& d) { return d.letter == drive.letter; }))
            return invalid(fmt::format("drive {} is listed twice", key));
        auto root = value.find("root");
        if (root == value.end() || !root->is_string()) return invalid(fmt::format("drive {} needs a \"root\"", key));
        std::filesystem::path root_path = root->get<std::string>();
        std::error_code ec;
        if (!root_path.is_absolute() || !std::filesystem::is_directory(root_path, ec))
            return invalid(fmt::format("root of drive {} is not an existing absolute folder", key));
        drive.root = std::filesystem::canonical(root_path, ec);
        if (ec) return invalid(fmt::format("root of drive {} cannot be resolved", key));
        try {
            drive.file_system = value.value("fileSystem", std::string("NTFS"));
            drive.label = value.value("label", std::string());
            if (value.contains("type")) {
                auto kind = parse_drive_kind(value.at("type").get<std::string>());
                if (!kind) return invalid(fmt::format("drive {} has an unknown type", key));
                drive.kind = *kind;
            }
            if (value.contains("serial")) {
                auto serial = value.at("serial").get<std::uint64_t>();
                if (serial > 0xFFFFFFFFu) return invalid(fmt::format("serial of drive {} exceeds 32 bits", key));
                drive.serial = static_cast<std::uint32_t>(serial);
            }
            if (value.contains("seekPenalty")) drive.seek_penalty = value.at("seekPenalty").get<bool>();
            if (value.contains("displayName")) drive.display_name = value.at("displayName").get<std::string>();
            drive.volume_openable = value.value("volumeOpenable", false);
            if (value.contains("sizes")) {
                const auto& sizes = value.at("sizes");
                DriveSizes s;
                s.total_bytes = sizes.at("totalBytes").get<std::uint64_t>();
                s.free_bytes = sizes.at("freeBytes").get<std::uint64_t>();
                if (sizes.contains("availableBytes")) s.available_bytes = sizes.at("availableBytes").get<std::uint64_t>();
                drive.sizes = s;
            }
        } catch (const nlohmann::json::exception&) {
            return invalid(fmt::format("drive {} has a field of the wrong type", key));
        }
        drives.push_back(std::move(drive));
    }
    std::sort(drives.begin(), drives.end(), [](const DriveConfig& a, const DriveConfig& b) { return a.letter < b.letter; });
    return drives;
}

nlohmann::json drives_to_json(const std::vector<DriveConfig>& drives) {
    nlohmann::json section = nlohmann::json::object();
    for (const auto& drive : drives) {
        nlohmann::json value{{"root", drive.root.string()},
                             {"fileSystem", drive.file_system},
                             {"type", drive_kind_name(drive.kind)},
                             {"label", drive.label}};
        if (drive.serial) value["serial"] = *drive.serial;
        if (drive.seek_penalty) value["seekPenalty"] = *drive.seek_penalty;
        if (drive.display_name) value["displayName"] = *drive.display_name;
        if (drive.volume_openable) value["volumeOpenable"] = true;
        if (drive.sizes) {
            value["sizes"] = {{"totalBytes", drive.sizes->total_bytes}, {"freeBytes", drive.sizes->free_bytes}};
            if (drive.sizes->available_bytes) value["sizes"]["availableBytes"] = *drive.sizes->available_bytes;
        }
        section[std::string(1, drive.letter)] = std::move(value);
    }
    return section;
}

std::vector<DriveConfig> default_drives(std::span<const std::filesystem::path> user_folders) {
    std::vector<DriveConfig> drives;
    DriveConfig system;
    system.letter = 'C';
    system.root = "/";
    drives.push_back(system);

    std::vector<HostMount> mounts = read_mount_table();
    std::erase_if(mounts, [](const HostMount& mount) { return mount.mount_point == "/"; });
    // The mount point of the mount that shows each user folder.
    std::set<std::string> user_mounts;
    for (const auto& folder : user_folders)
        if (auto place = place_of(mounts, folder.native())) user_mounts.insert(place->mount->mount_point);
    std::set<std::string> seen_sources;
    std::set<std::string> lettered;
    char next = 'D';
    for (const auto& [id, parent, device, root, mount_point, source] : mounts) {
        (void)id, (void)parent;
        if (next > 'Z') break;
        const bool block_device = root == "/" && source.starts_with("/dev/") && !in_system_folder(std::span(&system, 1), mount_point);
        const bool holds_user_folder = user_mounts.contains(mount_point);
        if (lettered.contains(mount_point) || !(block_device || holds_user_folder)) continue;
        if (!seen_sources.insert(source).second && !holds_user_folder) continue;
        unsigned major_number = 0, minor_number = 0;
        if (std::sscanf(device.c_str(), "%u:%u", &major_number, &minor_number) != 2) continue;
        lettered.insert(mount_point);
        DriveConfig drive;
        drive.letter = next++;
        drive.root = mount_point;
        drive.kind = host_device_removable(major_number, minor_number) ? DriveKind::Removable : DriveKind::Fixed;
        drives.push_back(std::move(drive));
    }
    return drives;
}

}  // namespace quillfern::platform::win32::emulated
