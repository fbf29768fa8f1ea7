/*
 * Describes volumes by combining several Windows queries, and lists the drives that can be
 * described. Listing walks the drive letters and passes each fixed or removable root to
 * describe_volume, where only the free-space query has to succeed; the other queries have
 * fallbacks. Device classes go through a process-wide cache guarded by a mutex, so later calls for
 * the same root reuse the first answer until the machine generation changes.
 */
#include "platform/windows/volumes.hpp"

#include "core/shared/io_error_text.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/path_identity.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace quillfern::platform::windows::volumes {

namespace {

// The defaults serve as the answer when the class cannot be determined: one worker, class Unknown.
struct Classification {
    std::uint64_t worker_hint = 1;
    StorageDeviceClass device_class = StorageDeviceClass::Unknown;
};

// Device classes by volume root, for the life of the process (of the machine, on this host,
// where tests swap machines).
class ClassificationCache {
public:
    // Returns a copy, so the result stays valid after the lock is released and the entries change.
    std::optional<Classification> find(const WindowsPath& root) {
        std::lock_guard lock(mutex_);
        forget_other_machines();
        for (const auto& [path, value] : entries_)
            if (core::filesystem::same_components(path, root)) return value;
        return std::nullopt;
    }
    // Lookup and store take the lock separately, so two threads may classify the same root at
    // once. The later store then overwrites the entry instead of adding a duplicate.
    void store(const WindowsPath& root, Classification value) {
        std::lock_guard lock(mutex_);
        forget_other_machines();
        for (auto& [path, existing] : entries_) {
            if (core::filesystem::same_components(path, root)) {
                existing = value;
                return;
            }
        }
        entries_.emplace_back(root, value);
    }

private:
    // The caller must hold mutex_, since this may clear the entries.
    void forget_other_machines() {
        std::uint64_t generation = win32::machine_generation();
        if (generation != generation_) {
            entries_.clear();
            generation_ = generation;
        }
    }
    std::mutex mutex_;
    std::uint64_t generation_ = 0;
    std::vector<std::pair<WindowsPath, Classification>> entries_;
};

ClassificationCache& classification_cache() {
    static ClassificationCache cache;
    return cache;
}

// Turns "C:\" into "C:" for use in volume names.
std::string root_text_of(const WindowsPath& root) {
    std::string text = root.to_utf8_lossy();
    while (!text.empty() && text.back() == '\\') text.pop_back();
    return text;
}

// Text of nothing but whitespace gives an empty string, which makes describe_volume fall back to
// the label. For "  Data " begin is 2 and end is 5, so 4 characters are kept.
std::string trim(std::string_view text) {
    const char* space = " \t\r\n\f\v";
    auto begin = text.find_first_not_of(space);
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(space);
    return std::string(text.substr(begin, end - begin + 1));
}

// The worker hint is 4 for solid state, 2 for rotational and 1 for everything else. Only fixed
// drives are asked about a seek penalty.
Classification classify(const WindowsPath& root) {
    auto type = drive_type(root);
    if (!type) return {};
    switch (*type) {
        case win32::drive_type::remote: return {1, StorageDeviceClass::Network};
        case win32::drive_type::removable: return {1, StorageDeviceClass::Removable};
        case win32::drive_type::fixed: {
            // The trailing separator has to go: "C:\" becomes the device path "\\.\C:", which
            // names the volume, whereas with a backslash it would name the root directory.
            std::string device = root.to_utf8_lossy();
            while (!device.empty() && (device.back() == '\\' || device.back() == '/')) device.pop_back();
            auto descriptor = win32::volumes()->query_seek_penalty(WindowsPath("\\\\.\\" + device));
            // An answer of any other size is treated like a failed query.
            if (!descriptor || descriptor->bytes_returned != 12) return {};
            return descriptor->incurs_seek_penalty ? Classification{2, StorageDeviceClass::Rotational}
                                                   : Classification{4, StorageDeviceClass::SolidState};
        }
        default: return {};
    }
}

}  // namespace

core::filesystem::IoResult<std::uint32_t> drive_type(const WindowsPath& path) {
    auto type = win32::volumes()->drive_type(path);
    if (!type) return std::unexpected(type.error());
    // DRIVE_UNKNOWN brings no error code of its own, so a general failure code stands in for it.
    if (*type == win32::drive_type::unknown) return std::unexpected(core::shared::IoError::from_windows(core::shared::win32_error::gen_failure));
    return *type;
}

std::expected<LocalVolume, std::string> describe_volume(WindowsPath root) {
    auto space = win32::volumes()->disk_free_space(root);
    if (!space) return std::unexpected(core::shared::io_error_text(space.error()));
    LocalVolume volume;
    volume.total_bytes = space->total_bytes;
    // The caller's share can be below the volume's free space, for example under a quota. With 100
    // GB in total, 50 GB free and 20 GB for the caller, available is 20 GB and used is 80 GB.
    volume.available_bytes = std::min(space->free_bytes_available_to_caller, space->total_free_bytes);
    // Sizes that contradict each other give 0 instead of an unsigned wrap-around.
    volume.used_bytes = volume.total_bytes > volume.available_bytes ? volume.total_bytes - volume.available_bytes : 0;

    auto cached = classification_cache().find(root);
    Classification classification = cached ? *cached : classify(root);
    if (!cached) classification_cache().store(root, classification);
    volume.worker_hint = classification.worker_hint;
    volume.device_class = classification.device_class;

    std::string root_text = root_text_of(root);
    auto information = win32::volumes()->volume_information(root);
    std::string label = information ? information->label : std::string();
    auto display = win32::volumes()->shell_display_name(root);
    std::string shell_name = display ? trim(*display) : std::string();
    // The shell's name wins, then the label with its drive, such as "Data (D:)", then the bare
    // "D:".
    if (!shell_name.empty()) volume.name = shell_name;
    else if (!label.empty()) volume.name = label + " (" + root_text + ")";
    else volume.name = root_text;
    volume.mount_point = path_identity::display_path(root);
    return volume;
}

std::expected<std::vector<LocalVolume>, std::string> list_local_volumes() {
    auto mask = win32::volumes()->logical_drives();
    if (!mask || *mask == 0)
        return std::unexpected(mask ? std::string("windows_local_volume_unavailable") : core::shared::io_error_text(mask.error()));
    std::vector<LocalVolume> volumes;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        // Bit 0 stands for A, so a mask of binary 1100 selects C and D.
        if (!(*mask & (1u << (letter - 'A')))) continue;
        WindowsPath root(std::string(1, letter) + ":\\");
        auto type = win32::volumes()->drive_type(root);
        if (!type || (*type != win32::drive_type::removable && *type != win32::drive_type::fixed)) continue;
        if (auto volume = describe_volume(root)) volumes.push_back(std::move(*volume));
    }
    if (volumes.empty()) return std::unexpected(std::string("windows_local_volume_unavailable"));
    return volumes;
}

}  // namespace quillfern::platform::windows::volumes
