#pragma once
// The estimate of the Windows disk clean-up kinds: the handler kinds measured through their
// registered handlers, the recycle bin through its query, the system logs through their walk, and
// the previous installations probed first; with the process-wide 30 s estimate cache.
#include "core/cleanup/disk_cleanup_port.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/shared/poisoning_mutex.hpp"
#include "platform/win32/elevation.hpp"
#include "platform/win32/recycle_bin.hpp"
#include "platform/win32/registry.hpp"
#include "platform/win32/volume_caches.hpp"
#include "platform/windows/disk_cleanup/handler_session.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quillfern::platform::windows::disk_cleanup {

inline constexpr std::string_view volume_caches_key_path = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\VolumeCaches)";
inline constexpr std::chrono::seconds scan_cache_lifetime{30};

// The facilities the clean-up reaches; `machine_facilities()` gives the installed machine's.
struct Facilities {
    std::shared_ptr<core::filesystem::FileSystem> files;
    std::shared_ptr<win32::Registry> registry;
    std::shared_ptr<win32::VolumeCaches> caches;
    std::shared_ptr<win32::RecycleBin> recycle_bin;
    std::shared_ptr<win32::Elevation> elevation;
};
Facilities machine_facilities();

// The handler key names of a kind under the VolumeCaches key (empty for kinds 0 and 1).
std::vector<std::string> handler_key_names(core::cleanup::DiskCleanupKind kind);
bool is_handler_kind(core::cleanup::DiskCleanupKind kind);

// Kind -> (estimate, monotonic time stored). Limited estimates are never stored; an entry is
// usable while at most 30 s old (exact to the nanosecond).
class ScanCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit ScanCache(Clock clock = [] { return std::chrono::steady_clock::now(); }) : clock_(std::move(clock)) {}

    void remove_kinds(const std::vector<core::cleanup::DiskCleanupKind>& kinds);
    // Drops stale entries, then looks `kind` up; none on a miss (a poisoned cache misses, logged).
    std::optional<core::cleanup::DiskCleanupEstimate> lookup(core::cleanup::DiskCleanupKind kind);
    void store(const std::vector<core::cleanup::DiskCleanupEstimate>& estimates);
    void invalidate();
    // For tests: the cache as a holder that failed would leave it.
    void poison() { entries_.poison(); }

private:
    struct Entry {
        core::cleanup::DiskCleanupEstimate estimate;
        std::chrono::steady_clock::time_point stored;
    };
    Clock clock_;
    core::shared::PoisoningMutex<std::map<core::cleanup::DiskCleanupKind, Entry>> entries_;
};

// The process's cache (created on first use).
ScanCache& process_scan_cache();
void invalidate_scan_cache();

// One estimate per requested kind, in request order; never fails.
std::vector<core::cleanup::DiskCleanupEstimate> scan(const std::vector<core::cleanup::DiskCleanupKind>& kinds,
                                                     const core::shared::CancellationCheck& cancellation, bool reuse_cached,
                                                     const Facilities& facilities, ScanCache& cache);
std::vector<core::cleanup::DiskCleanupEstimate> scan(const std::vector<core::cleanup::DiskCleanupKind>& kinds,
                                                     const core::shared::CancellationCheck& cancellation, bool reuse_cached);

// The elevated flag of this process's token, or a Windows error code.
std::expected<bool, std::uint32_t> is_process_elevated(win32::Elevation& elevation);
// "C:\" of the Windows directory's drive, or a failure text.
core::shared::TextResult<std::string> system_volume_root();
core::shared::TextResult<win32::RegistryKey> open_volume_caches_key(win32::Registry& registry);

struct RecycleBinContents {
    std::uint64_t size = 0;
    std::uint64_t items = 0;
};
core::shared::TextResult<RecycleBinContents> query_recycle_bin(win32::RecycleBin& bin);

enum class ProbeOutcome : std::uint8_t { Absent, Present, Limited };
struct PreviousInstallationsProbe {
    ProbeOutcome outcome = ProbeOutcome::Absent;
    std::string reason;  // "directoryPresent", "accessRestricted", "unexpectedEntryType", "probeFailed", "volumeUnavailable"
};
PreviousInstallationsProbe probe_previous_installations(core::filesystem::FileSystem& files);

// The handler phase's COM entry on this thread: owes an uninitialise on S_OK and S_FALSE.
class Apartment {
public:
    explicit Apartment(win32::VolumeCaches& caches);
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;
    ~Apartment() { leave(); }
    // The failure text, when COM could not be entered (RPC_E_CHANGED_MODE is no failure).
    const std::optional<std::string>& failure() const { return failure_; }
    void leave();

private:
    win32::VolumeCaches& caches_;
    bool owed_ = false;
    std::optional<std::string> failure_;
};

}  // namespace quillfern::platform::windows::disk_cleanup
