#pragma once
// One Windows disk clean-up handler driven through its four steps: activation for the system
// volume, measurement, purge and release, with the progress callback through which the handler
// learns that the caller wants it to stop. Also the one log record of every handler failure.
#include "core/cleanup/disk_cleanup_port.hpp"
#include "platform/win32/registry.hpp"
#include "platform/win32/volume_caches.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace quillfern::platform::windows::disk_cleanup {

inline constexpr std::string_view log_target = "quillfern_platform::windows::disk_cleanup";

// The caller's cancellation check, shared with the handler's callback object.
using SharedCancellation = std::shared_ptr<const core::shared::CancellationCheck>;
SharedCancellation share_cancellation(core::shared::CancellationCheck check);
bool cancelled(const SharedCancellation& cancellation);

// "HRESULT(0x80070005)".
std::string hresult_text(win32::HResult value);

// IEmptyVolumeCacheCallBack: both progress calls ask the cancellation check and answer E_ABORT
// once it says stop, else S_OK. While a purge is observed, the bytes the handler says it has freed
// are passed on. Safe from any thread.
class HandlerProgressCallback final : public win32::EmptyVolumeCacheCallBack {
public:
    using PurgeObserver = std::function<void(std::uint64_t space_freed)>;
    explicit HandlerProgressCallback(SharedCancellation cancellation) : cancellation_(std::move(cancellation)) {}
    win32::HResult scan_progress(std::uint64_t, std::uint32_t) override;
    win32::HResult purge_progress(std::uint64_t space_freed, std::uint64_t, std::uint32_t) override;
    // Set before a purge, cleared (empty) after it.
    void observe_purge(PurgeObserver observer);
    // From now on both calls answer S_OK whatever the cancellation says: for the measurement of
    // what a purge the cancellation stopped left behind.
    void stop_asking() { asking_ = false; }

private:
    bool stop_requested() const { return asking_ && cancelled(cancellation_); }

    SharedCancellation cancellation_;
    std::atomic<bool> asking_{true};
    std::mutex observer_mutex_;
    PurgeObserver observer_;
};

// An activated handler; deactivated and released exactly once, when destroyed.
class ActiveHandler {
public:
    ActiveHandler(std::string name, std::unique_ptr<win32::EmptyVolumeCache> cache,
                  std::shared_ptr<HandlerProgressCallback> callback);
    ActiveHandler(ActiveHandler&&) noexcept = default;
    ActiveHandler& operator=(ActiveHandler&&) = delete;
    ActiveHandler(const ActiveHandler&) = delete;
    ~ActiveHandler();

    const std::string& name() const { return name_; }
    win32::EmptyVolumeCache& cache() const { return *cache_; }
    const std::shared_ptr<HandlerProgressCallback>& callback() const { return callback_; }

private:
    std::string name_;
    std::unique_ptr<win32::EmptyVolumeCache> cache_;
    std::shared_ptr<HandlerProgressCallback> callback_;
};

struct MeasuredBytes {
    std::uint64_t bytes = 0;
};
struct HandlerAborted {};
struct HandlerFailed {
    std::string text;
};
using HandlerMeasurement = std::variant<MeasuredBytes, HandlerAborted, HandlerFailed>;
struct HandlerPurged {};
using HandlerPurge = std::variant<HandlerPurged, HandlerAborted, HandlerFailed>;

// Reads the handler key's class, creates and initialises the handler for `volume_root` (C:\).
core::shared::TextResult<ActiveHandler> activate_handler(win32::VolumeCaches& caches, win32::Registry& registry,
                                                         const win32::RegistryKey& handler_key, const std::string& handler_name,
                                                         const std::string& volume_root, SharedCancellation cancellation);
HandlerMeasurement measure_handler(const ActiveHandler& active);
HandlerPurge purge_handler(const ActiveHandler& active, std::uint64_t bytes);

// "access_denied" when the text carries 0x80070005 or E_ACCESSDENIED, else "native_failure".
std::string_view classify_handler_failure(std::string_view text);
// "windows_disk_cleanup_handler_failed kind=<log name> stage=<stage> code=<code> error_digest=<digest>".
void log_handler_failure(core::cleanup::DiskCleanupKind kind, std::string_view stage, std::string_view text);

}  // namespace quillfern::platform::windows::disk_cleanup
