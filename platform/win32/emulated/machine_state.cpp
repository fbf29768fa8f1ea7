#include "platform/win32/emulated/machine_state.hpp"

#include <unistd.h>

namespace quillfern::platform::win32::emulated {

AttributeOverlay::Key AttributeOverlay::key_of(const HostStat& st) { return {st.dev, st.ino, st.btime.value_or(HostTime{})}; }

std::uint32_t AttributeOverlay::bits(const HostStat& st) const {
    if (!any_bits_.load(std::memory_order_acquire)) return 0;
    std::lock_guard lock(mutex_);
    auto found = bits_.find(key_of(st));
    return found == bits_.end() ? 0 : found->second;
}

void AttributeOverlay::set(const HostStat& st, std::uint32_t bits, std::uint32_t mask) {
    std::lock_guard lock(mutex_);
    any_bits_.store(true, std::memory_order_release);
    std::uint32_t& slot = bits_[key_of(st)];
    slot = (slot & ~mask) | (bits & mask);
    if (slot == 0) bits_.erase(key_of(st));
}

void AttributeOverlay::forget(const HostStat& st) {
    std::lock_guard lock(mutex_);
    bits_.erase(key_of(st));
    reparse_.erase(key_of(st));
}

void AttributeOverlay::set_reparse(const HostStat& st, ReparseData data) {
    std::lock_guard lock(mutex_);
    reparse_[key_of(st)] = std::move(data);
    any_reparse_.store(true, std::memory_order_release);
}

std::optional<std::uint32_t> AttributeOverlay::reparse_tag(const HostStat& st) const {
    if (!any_reparse_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto found = reparse_.find(key_of(st));
    return found == reparse_.end() ? std::nullopt : std::optional<std::uint32_t>(found->second.tag);
}

std::optional<AttributeOverlay::ReparseData> AttributeOverlay::reparse(const HostStat& st) const {
    if (!any_reparse_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto found = reparse_.find(key_of(st));
    return found == reparse_.end() ? std::nullopt : std::optional<ReparseData>(found->second);
}

bool SessionAccess::in_own_folder(std::string_view host_path) const {
    for (const std::string& folder : own_folders) {
        if (host_path == folder) return true;
        const std::string_view inner = folder == "/" ? std::string_view() : std::string_view(folder);
        if (host_path.size() > inner.size() && host_path.starts_with(inner) && host_path[inner.size()] == '/') return true;
    }
    return false;
}

SessionAccess host_session() { return SessionAccess{static_cast<std::uint32_t>(::geteuid()), false}; }

MachineState::MachineState(std::vector<DriveConfig> drives_in, std::optional<std::filesystem::path> document_path,
                           nlohmann::json in_memory_document)
    : drives(std::move(drives_in)), document(std::move(document_path), std::move(in_memory_document)), mounts(read_mount_table()) {
    for (const auto& d : drives) {
        UniqueFd root(::open(d.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        std::optional<HostStat> st = root.valid() ? host_stat(root.get(), "", false) : std::nullopt;
        root_devices_[d.letter] = st ? st->dev : 0;
        if (auto place = place_of(mounts, d.root.native(), st ? st->mount_id : std::nullopt))
            root_places_[d.letter] = RootPlace{place->mount->device, std::move(place->on_file_system)};
    }
}

const DriveConfig* MachineState::drive(char letter) const {
    for (const auto& d : drives)
        if (d.letter == letter) return &d;
    return nullptr;
}

namespace {

// The serial of a volume no document names: derived from its host device.
std::uint32_t device_serial(std::uint64_t dev) { return static_cast<std::uint32_t>(dev ^ (dev >> 32) ^ 0x51F0'0000u); }

}  // namespace

// A drive whose root is a folder inside another drive's root on the same device is that folder
// under a second letter (what `subst` makes): its files are the other volume's and show that
// volume's serial, as Windows shows it for a substituted drive. Inside is judged by the host path,
// and by where each root lies on its file system: a drive rooted at a bind mount of a folder of
// another drive's volume (or of that drive's root itself, the later letter then being the second
// name) stands on that volume too.
const DriveConfig* MachineState::outer_drive(const DriveConfig& d) const {
    const std::uint64_t device = root_device(d);
    const std::string& inner = d.root.native();  // roots are absolute with their links resolved
    const auto inner_place = root_places_.find(d.letter);
    const DriveConfig* volume = nullptr;
    std::size_t volume_depth = 0;
    for (const auto& e : drives) {
        if (e.letter == d.letter || device == 0 || root_device(e) != device) continue;
        std::size_t depth = 0;
        if (inner != e.root.native() && host_path_within(inner, e.root.native())) {
            depth = e.root.native().size();
        } else if (const auto outer_place = root_places_.find(e.letter); inner_place != root_places_.end() && outer_place != root_places_.end() &&
                   inner_place->second.device == outer_place->second.device &&
                   host_path_within(inner_place->second.on_file_system, outer_place->second.on_file_system) &&
                   (inner_place->second.on_file_system != outer_place->second.on_file_system || e.letter < d.letter)) {
            depth = outer_place->second.on_file_system.size();
        } else {
            continue;
        }
        // The outermost: its own serial is the volume's.
        if (!volume || depth < volume_depth) {
            volume = &e;
            volume_depth = depth;
        }
    }
    return volume;
}

std::uint32_t MachineState::volume_serial(const DriveConfig& d) const {
    // Outward from drive to drive, at most once round them all (mounts may nest both ways).
    const DriveConfig* volume = &d;
    for (std::size_t step = 0; step < drives.size(); ++step) {
        const DriveConfig* outer = outer_drive(*volume);
        if (!outer) break;
        volume = outer;
    }
    if (volume->serial) return *volume->serial;
    return device_serial(root_device(*volume));
}

MachineState::Volume MachineState::volume_of(const DriveConfig& d, std::uint64_t device) const {
    const std::uint64_t root = root_device(d);
    if (device == root || root == 0) return {volume_serial(d), root};
    for (const auto& other : drives)
        if (root_device(other) == device) return {volume_serial(other), device};
    return {device_serial(device), device};
}

std::uint64_t MachineState::root_device(const DriveConfig& d) const {
    auto found = root_devices_.find(d.letter);
    return found == root_devices_.end() ? 0 : found->second;
}

std::optional<core::filesystem::IoError> MachineState::fault(std::string_view operation, std::string_view subject) {
    if (auto code = faults.check(operation, subject)) return core::filesystem::IoError::from_windows(*code);
    return std::nullopt;
}

}  // namespace quillfern::platform::win32::emulated
