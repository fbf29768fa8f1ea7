/*
 * Builds one inventory record from two threads of work. The calling thread fills a shared map of
 * records, first from the uninstall registry views and then from packaged applications, while a
 * worker thread gathers package-source facts without touching that map. Only after the worker is
 * joined are its facts reconciled into the records, which are then moved into a list, settled
 * against each other and sorted. System facts such as tools, file system and version are added
 * last. Cancellation, or a registry of which no view opened, ends the capture with an error text
 * instead of a partial record.
 */
#include "platform/windows/inventory/capture.hpp"

#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/directories.hpp"
#include "platform/windows/inventory/own_programs.hpp"
#include "platform/windows/inventory/packaged_applications.hpp"
#include "platform/windows/inventory/reconciliation.hpp"
#include "platform/windows/inventory/tools.hpp"
#include "platform/windows/inventory/uninstall_registry.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

namespace quillfern::platform::windows::inventory {

namespace unicode = core::shared::unicode;
namespace log = core::log;
using core::applications::InstalledApplication;
using core::applications::InstalledApplicationInventory;
using package_sources::PackageSourceInventory;
using Clock = std::chrono::steady_clock;

namespace {

// The package-source worker thread. A thread that cannot start, or a body that throws, leaves no
// result; the capture then goes on with an empty, incomplete source inventory instead of ending
// the process.
class SourceWorker {
public:
    // The thread keeps a reference to body and a pointer to this object, so body must outlive the
    // worker and the object must not move. The cancellation check is moved into the thread and
    // needs no such care.
    SourceWorker(const PackageSourceWorker& body, core::shared::CancellationCheck cancelled) {
        try {
            thread_ = std::thread([this, &body, cancelled = std::move(cancelled)] {
                try {
                    // An exception that left the thread function would end the process through
                    // std::terminate, so it is caught here and shows up only as a missing result.
                    result_ = body(cancelled);
                } catch (...) {
                    result_.reset();
                }
            });
        } catch (...) {
            thread_ = std::thread();
        }
    }
    SourceWorker(const SourceWorker&) = delete;
    SourceWorker& operator=(const SourceWorker&) = delete;
    ~SourceWorker() {
        if (thread_.joinable()) thread_.join();
    }

    // Waits for the worker; none when it ended without a result or never started.
    std::optional<PackageSourceInventory> join() {
        // Joining also makes the worker's write to result_ visible to this thread. The result is
        // moved out, so call this once for its value; the destructor then finds nothing left to
        // join.
        if (thread_.joinable()) thread_.join();
        return std::move(result_);
    }

private:
    std::optional<PackageSourceInventory> result_;
    std::thread thread_;
};

// Empty when the volume cannot be read. The lower-casing matters to capture_inventory, which
// compares the name with "ntfs" exactly: "NTFS" comes back as "ntfs".
std::string file_system_name() {
    auto information = win32::volumes()->volume_information(directories::system_drive_root());
    if (!information) return {};
    auto units = unicode::to_utf16(information->file_system_name);
    if (units.size() > 64) units.resize(64);
    if (auto nul = units.find(u'\0'); nul != std::u16string::npos) units.resize(nul);
    return unicode::ascii_lower(unicode::trim_white_space(unicode::to_utf8_lossy(unicode::from_utf16(units))));
}

// Tells only that the service's key can be opened, not that the service is running.
bool search_service_registered() {
    return win32::registry()
        ->open_key(win32::PredefinedKey::LocalMachine, R"(SYSTEM\CurrentControlSet\Services\WSearch)",
                   win32::key_access::read | win32::key_access::wow64_64key)
        .has_value();
}

}  // namespace

std::string system_version_text() {
    // The 64-bit view is asked for by name, because a 32-bit process would otherwise be redirected
    // to another copy of this SOFTWARE key.
    auto key = win32::registry()->open_key(win32::PredefinedKey::LocalMachine, R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)",
                                           win32::key_access::read | win32::key_access::wow64_64key);
    std::string joined;
    if (key) {
        for (std::string_view name : {"ProductName", "DisplayVersion", "CurrentBuildNumber"}) {
            auto value = read_string_value(*key, name);
            // A missing value leaves no gap: "Windows 10 Pro", no DisplayVersion and "19045" give
            // "Windows 10 Pro 19045".
            if (!value || unicode::is_blank(*value)) continue;
            if (!joined.empty()) joined.push_back(' ');
            joined += *value;
        }
    }
    std::string text(unicode::trim_white_space(joined));
    return text.empty() ? "unknown" : text;
}

void sort_applications(std::vector<InstalledApplication>& applications) {
    // Names that differ only in ASCII case keep the order they came in. Other letters compare by
    // their UTF-8 bytes, so "Éclair" sorts after "zebra".
    std::ranges::stable_sort(applications, [](const auto& a, const auto& b) {
        return unicode::ascii_lower(a.display_name) < unicode::ascii_lower(b.display_name);
    });
}

std::expected<InstalledApplicationInventory, std::string> capture_inventory(const core::shared::CancellationCheck& cancelled,
                                                                            const PackageSourceWorker& worker_body) {
    const auto started = Clock::now();
    const auto asked = [&] { return cancelled && cancelled(); };
    // An empty check means the capture cannot be cancelled; this wrapper can be called either way.
    // It refers to the caller's check, which both threads may call at the same time, so that check
    // must allow concurrent calls.
    core::shared::CancellationCheck shared_check = [&cancelled] { return cancelled && cancelled(); };
    SourceWorker worker(worker_body, shared_check);

    RecordsByKey records;
    ConflictingKeys conflicting;
    std::vector<core::applications::UnreadableRegistration> unreadable;
    std::uint64_t view_count = 0;
    std::uint64_t complete_view_count = 0;
    const auto registry_started = Clock::now();
    static constexpr std::array<std::pair<win32::PredefinedKey, std::uint32_t>, 4> views{{
        {win32::PredefinedKey::CurrentUser, win32::key_access::wow64_64key},
        {win32::PredefinedKey::CurrentUser, win32::key_access::wow64_32key},
        {win32::PredefinedKey::LocalMachine, win32::key_access::wow64_64key},
        {win32::PredefinedKey::LocalMachine, win32::key_access::wow64_32key},
    }};
    for (const auto& [root, view] : views) {
        // Cancellation is asked for between views, not within one, so a view already being read is
        // finished first. The return still waits for the worker to end.
        if (asked()) {
            worker.join();
            return std::unexpected(std::string(capture_cancelled));
        }
        // All four calls get the same three collections, so each view is read with the findings of
        // the earlier ones at hand.
        const auto read = read_uninstall_registry(root, view, root == win32::PredefinedKey::LocalMachine, records, conflicting, unreadable);
        view_count += read.opened;
        complete_view_count += read.complete;
    }
    const auto registry_elapsed = core::shared::elapsed_ms(registry_started);

    const auto packaged_started = Clock::now();
    // Runs after the registry views so that a package can merge into a registration that already
    // carries its identifier. Its outcome reaches only the log line below: a failed step does not
    // clear applications_complete.
    const auto packaged = add_packaged_applications(records, shared_check);
    const auto packaged_elapsed = core::shared::elapsed_ms(packaged_started);

    auto sources = worker.join();
    if (!sources) {
        log::warn(log_target, "windows_package_source_inventory_worker_failed");
        // An empty inventory stands in for the lost one so that the code below can use it as
        // usual; its false flag ends up in capabilities_complete.
        sources.emplace();
        sources->complete = false;
    }
    // Counted from the start of the capture, so it covers the registry and packaged steps that ran
    // beside the worker, not the worker's time alone.
    const auto sources_elapsed = core::shared::elapsed_ms(started);
    // Taken now because reconcile is given the facts by move.
    const auto fact_count = sources->facts.size();
    // The last point at which cancellation is noticed; from here the capture runs to its end.
    if (asked()) return std::unexpected(std::string(capture_cancelled));

    const auto reconciliation_started = Clock::now();
    reconcile(records, std::move(sources->facts));
    const auto reconciliation_elapsed = core::shared::elapsed_ms(reconciliation_started);
    if (view_count == 0) return std::unexpected(std::string(registry_unavailable));

    InstalledApplicationInventory inventory;
    inventory.applications.reserve(records.size());
    for (auto& [key, record] : records) inventory.applications.push_back(std::move(record));
    // Ownership is judged by comparing applications with each other, so this needs the full,
    // reconciled list.
    settle_own_programs(inventory.applications);
    sort_applications(inventory.applications);
    inventory.unreadable_registrations = std::move(unreadable);

    if (auto name = file_system_name(); !name.empty()) inventory.file_systems.push_back(std::move(name));
    inventory.file_systems_complete = !inventory.file_systems.empty();
    if (std::ranges::find(inventory.file_systems, "ntfs") != inventory.file_systems.end()) inventory.capabilities.emplace_back("usn-journal");
    if (search_service_registered()) inventory.capabilities.emplace_back("windows-search");
    // Only the facts were moved out of sources, so its detected sources and its complete flag can
    // still be read.
    for (const auto source : sources->detected_sources) inventory.capabilities.push_back("application-source:" + std::string(source));

    auto tools = collect_tools(inventory_tool_names());
    inventory.tools = std::move(tools.tools);
    inventory.tools_complete = tools.complete;
    inventory.system_version = system_version_text();
    // Views that did not open do not count against completeness: two opened and both complete is
    // complete, three opened with two complete is not.
    inventory.applications_complete = view_count >= 1 && view_count == complete_view_count;
    inventory.capabilities_complete = sources->complete;

    log::info(log_target,
              "windows_application_inventory_ready application_count={} registry_view_count={} registry_complete_view_count={} "
              "registry_elapsed_ms={} appx_count={} appx_complete={} appx_elapsed_ms={} package_fact_count={} "
              "package_sources_elapsed_ms={} reconciliation_elapsed_ms={} elapsed_ms={}",
              inventory.applications.size(), view_count, complete_view_count, registry_elapsed, packaged.count, packaged.complete,
              packaged_elapsed, fact_count, sources_elapsed, reconciliation_elapsed, core::shared::elapsed_ms(started));
    return inventory;
}

}  // namespace quillfern::platform::windows::inventory
