#pragma once
// The four sources of the package-source worker (internal to package_sources/). Each appends
// to the inventory's facts and detected sources and may lower `complete`.
#include "platform/windows/package_sources/package_sources.hpp"

#include <stop_token>
#include <thread>

namespace quillfern::platform::windows::package_sources {

void collect_scoop(PackageSourceInventory& inventory, const core::shared::CancellationCheck& cancelled);
void collect_steam(PackageSourceInventory& inventory, const core::shared::CancellationCheck& cancelled);
void collect_chocolatey(PackageSourceInventory& inventory, const core::shared::CancellationCheck& cancelled,
                        std::chrono::nanoseconds timeout);
void collect_winget(PackageSourceInventory& inventory, const core::shared::CancellationCheck& cancelled,
                    std::chrono::nanoseconds timeout);

// The runner's cancel hook for a cancellation check: a stop token that a watcher thread sets once
// the check answers true; the watcher ends when this object goes.
class CancellationBridge {
public:
    explicit CancellationBridge(const core::shared::CancellationCheck& cancelled);
    ~CancellationBridge();
    CancellationBridge(const CancellationBridge&) = delete;
    CancellationBridge& operator=(const CancellationBridge&) = delete;
    std::stop_token token() const { return source_.get_token(); }

private:
    std::stop_source source_;
    std::jthread watcher_;
};

}  // namespace quillfern::platform::windows::package_sources
