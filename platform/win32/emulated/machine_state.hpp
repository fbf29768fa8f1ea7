#pragma once
// What the emulated facilities of one machine share: its drives, its document, its injected
// faults, the attribute bits set through the seam, the name view of host directories, the
// volumes' change journals and the file references handed out in them.
#include "core/filesystem/file_system.hpp"
#include "platform/win32/emulated/change_journal.hpp"
#include "platform/win32/emulated/drive_map.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "platform/win32/emulated/host_io.hpp"
#include "platform/win32/emulated/identity_registry.hpp"
#include "platform/win32/emulated/machine_document.hpp"
#include "platform/win32/emulated/name_index.hpp"

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace quillfern::platform::win32::emulated {

// Windows attribute bits that the host cannot hold (read-only, hidden, offline, recall
// placeholders ...), kept per file identity for the life of the machine.
class AttributeOverlay {
public:
    std::uint32_t bits(const HostStat& st) const;  // without a lock while no entry has any
    // Replaces the bits selected by `mask`.
    void set(const HostStat& st, std::uint32_t bits, std::uint32_t mask);
    void forget(const HostStat& st);

    // Reparse data of a plain host file that stands for a reparse point the host has no form of
    // (an application execution alias): the tag and the data after the 8-byte header.
    struct ReparseData {
        std::uint32_t tag = 0;
        std::vector<std::byte> data;
    };
    void set_reparse(const HostStat& st, ReparseData data);
    // The tag of such a file, none for every other entry (without a lock while no file has one).
    std::optional<std::uint32_t> reparse_tag(const HostStat& st) const;
    std::optional<ReparseData> reparse(const HostStat& st) const;

private:
    using Key = std::tuple<std::uint64_t, std::uint64_t, HostTime>;  // device, inode, birth time
    static Key key_of(const HostStat& st);
    mutable std::mutex mutex_;
    std::map<Key, std::uint32_t> bits_;
    std::map<Key, ReparseData> reparse_;
    std::atomic<bool> any_reparse_{false};
    std::atomic<bool> any_bits_{false};  // `bits` answers without the lock while none were ever set
};

// How the elevation prompt ("runas") is answered on the emulated machine: the user accepts it,
// declines it (the request fails with 1223), or it fails when shown (the request fails with the
// section's "promptError", 5 when it gives none). `unavailable`: no prompt can appear in this
// session at all (the default machine: an elevated process could not share its in-memory
// machine), so every request fails with 5 and the elevation facility reports elevation unavailable.
enum class ElevationPrompt : std::uint8_t { accept, decline, fail, unavailable };

// Who the session is, for the access checks Windows makes with the user's token: the host user
// the process runs as, whether the user is an administrator and whether the session runs elevated
// (the machine document's "elevation" section, or the elevation mark of a process the emulated
// machine started, host_launch.hpp), and how the elevation prompt is answered. The host's root is
// an ordinary user here: only an elevated session may change what another user owns.
struct SessionAccess {
    std::uint32_t uid = 0;
    bool elevated = false;
    bool administrator = true;
    ElevationPrompt prompt = ElevationPrompt::accept;
    std::uint32_t prompt_error = 5;

    // The user's own folders (the profile, the application-data and temporary folders) as host
    // paths at their final places, each under the name its file system's first mount gives it
    // (mount_table.hpp): what lies in them is the user's, whatever the folders above them are
    // called. A folder a bind mount shows is judged by the bind's source, never by the host path
    // that reaches it.
    std::vector<std::string> own_folders;

    // Whether the session may delete or change an entry of this owner.
    bool may_change_owned_by(std::uint32_t owner) const { return elevated || owner == uid; }
    // Whether a host path (links resolved, under the name its file system's first mount gives
    // it) is one of the user's own folders or lies in one.
    bool in_own_folder(std::string_view host_path) const;
};

// The session of this process, unelevated.
SessionAccess host_session();

struct MachineState {
    MachineState(std::vector<DriveConfig> drives, std::optional<std::filesystem::path> document_path,
                 nlohmann::json in_memory_document = nlohmann::json::object());

    std::vector<DriveConfig> drives;
    MachineDocument document;
    FaultInjector faults;
    AttributeOverlay attributes;
    NameIndex names;
    ChangeJournals journals;
    IdentityRegistry identities;
    SessionAccess session = host_session();

    // The host's mounts when the machine was made: what each bind mount shows of which file system.
    std::vector<HostMount> mounts;

    const DriveConfig* drive(char letter) const;
    // The serial the volume reports: the document's, else one derived from the host device.
    std::uint32_t volume_serial(const DriveConfig& drive) const;
    // The host device of the drive's root folder.
    std::uint64_t root_device(const DriveConfig& drive) const;
    // The volume holding an entry of host device `device` reached through `drive`: the serial it
    // reports and the device its file references count from. An entry below a mount point lies on
    // the mounted volume whichever drive leads to it (as a file on Windows has one identity under
    // every name): the serial of a drive of that volume, else one derived from the device.
    struct Volume {
        std::uint32_t serial = 0;
        std::uint64_t device = 0;
    };
    Volume volume_of(const DriveConfig& drive, std::uint64_t device) const;
    // An injected failure for this call, as an error value.
    std::optional<core::filesystem::IoError> fault(std::string_view operation, std::string_view subject = {});

private:
    // Where each drive's root lies on its file system.
    struct RootPlace {
        std::string device;
        std::string on_file_system;
    };
    // The drive whose volume the drive's root stands on, when it is a folder of another drive's.
    const DriveConfig* outer_drive(const DriveConfig& drive) const;

    std::map<char, std::uint64_t> root_devices_;
    std::map<char, RootPlace> root_places_;
};

}  // namespace quillfern::platform::win32::emulated
