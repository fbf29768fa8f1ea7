/*
 * Builds the catalog of installed applications that the uninstall view offers. `scan_catalog`
 * captures the inventory, then the running processes, then reads the inventory revision again, and
 * repeats all three once when the revision moved in between. Each application other than this one
 * becomes a candidate, unreadable registrations are added as view-only rows, and the list is
 * refreshed, sorted, optionally summarized and counted. Gaps in the data do not fail the scan but
 * mark the catalog as incomplete and not actionable; cancellation is checked between the steps and
 * ends it with an error.
 */
#include "core/applications/uninstall/scan.hpp"

#include "core/applications/application_port.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"
#include "core/shared/unicode.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_set>
#include <variant>

namespace quillfern::core::applications::uninstall {

namespace {

using shared::progress::OperationStage;
using shared::progress::ScanProgressReporter;

std::unexpected<shared::CoreError> cancelled_error() {
    return shared::fail(shared::CoreErrorCode::OperationCancelled, "operation cancelled");
}

// Any failure counts as unreadable, whatever its cause: a missing path and a refused one look the
// same to the callers.
bool readable(filesystem::FileSystem& files, const WindowsPath& path) { return filesystem::link_metadata(files, path).has_value(); }

// How an uninstaller is shown and run; both values follow from the type of the registration alone,
// except for registered commands.
struct Kind {
    ApplicationUninstallInstallerKind installer;
    ApplicationUninstallExecutionMode mode;
};

// The last branch takes whatever type the others did not name and reads its `command_kind`, so a
// new kind of uninstaller without that field fails to compile here until it gets its own branch. A
// registered command is interactive unless it goes through winget, which then counts as an
// external client.
Kind native_kind(const NativeUninstaller& component) {
    using IK = ApplicationUninstallInstallerKind;
    using EM = ApplicationUninstallExecutionMode;
    return std::visit(
        [](const auto& registration) -> Kind {
            using T = std::decay_t<decltype(registration)>;
            if constexpr (std::is_same_v<T, MsiUninstaller>) return {IK::WindowsMsi, EM::Silent};
            else if constexpr (std::is_same_v<T, AppxUninstaller>) return {IK::WindowsAppx, EM::Silent};
            else if constexpr (std::is_same_v<T, ScoopUninstaller>) return {IK::WindowsScoop, EM::Silent};
            else if constexpr (std::is_same_v<T, ChocolateyUninstaller>) return {IK::WindowsChocolatey, EM::ExternalClient};
            else
                return {IK::WindowsRegistered,
                        registration.command_kind == RegisteredCommandKind::WingetProduct ? EM::ExternalClient : EM::Interactive};
        },
        component);
}

std::string lowered_name(std::string_view name) { return shared::unicode::ascii_lower(name); }

// Gives each candidate its component list and sizes. On cancellation it simply returns, with the
// remaining candidates untouched, so the caller has to check for cancellation itself afterwards.
// `last_path` is handed back for the closing progress report.
void summarize_components(std::vector<ApplicationUninstallCandidate>& candidates, ScanProgressReporter* reporter,
                          const shared::CancellationCheck& cancelled, std::string& last_path) {
    if (reporter) reporter->set_total_steps(candidates.size());
    for (auto& candidate : candidates) {
        if (cancelled && cancelled()) return;
        // A candidate without a known path is reported by its name, so the progress line is not
        // blank for it.
        last_path = candidate.application_path ? *candidate.application_path : candidate.name;
        if (reporter) reporter->report(OperationStage::InspectingApplications, last_path);
        std::vector<ApplicationUninstallCandidateComponent> components;
        // A candidate gets one component or none, which is why the sums below look at the front
        // element only.
        if (candidate.native_component) {
            components.push_back({native_component_id(candidate.application_id, native_identity(*candidate.native_component)),
                                  ApplicationUninstallComponentKind::NativeInstaller, ApplicationUninstallComponentRisk::Required,
                                  std::nullopt, native_estimated_bytes(*candidate.native_component), 1, true});
        }
        const std::uint64_t component_bytes = components.empty() ? 0 : components.front().bytes;
        // A component size of zero is taken as unknown and the application's own estimate stands
        // in. With a component of 0 bytes and an estimate of 500, the total is 500 while the bytes
        // selected by default stay 0; with a component of 300, both are 300.
        candidate.total_bytes = component_bytes == 0 ? candidate.estimated_bytes : component_bytes;
        candidate.default_selected_bytes = !components.empty() && components.front().default_selected ? component_bytes : 0;
        candidate.components = std::move(components);
        candidate.associated_data_complete = false;
        if (reporter) reporter->complete_step(OperationStage::InspectingApplications, last_path, candidate.total_bytes);
    }
}

}  // namespace

bool is_own_application_identifier(std::string_view text) {
    return text.size() == own_application_identifier.size() && shared::unicode::ascii_iequals(text, own_application_identifier);
}

// Keeps this application out of its own list. One match is enough: any identifier, the primary
// identifier or the display name. The name must match as a whole, ignoring ASCII case: "Quillfern"
// is recognized, but "Quillfern Tools" is longer than nine characters and stays an ordinary
// application.
bool is_own_application(const InstalledApplication& application) {
    if (std::ranges::any_of(application.identifiers, [](const std::string& id) { return is_own_application_identifier(id); })) return true;
    if (is_own_application_identifier(application.primary_identifier)) return true;
    return application.display_name.size() == 9 && shared::unicode::ascii_iequals(application.display_name, "quillfern");
}

// Adds a row for each registration that could not be read, so the user sees that it exists. Only
// the key name is known, so it serves as both name and identifier, and there is no uninstaller to
// run.
void add_unreadable_candidates(std::vector<ApplicationUninstallCandidate>& candidates,
                               std::span<const UnreadableRegistration> registrations) {
    std::unordered_set<std::string> listed;
    for (const auto& registration : registrations) {
        // The per-user key is one key under both registry views: listed once.
        const std::string key = std::string(registration.machine ? "machine:" : "user:") + catalog::inventory_key(registration.key_name);
        if (!listed.insert(key).second) continue;
        ApplicationUninstallCandidate candidate;
        // The id is derived from text with its own prefix, so that it is not built from the same
        // input as the id of a readable application.
        candidate.application_id = application_id("unreadable-registration:" + key);
        candidate.primary_identifier = registration.key_name;
        candidate.name = registration.key_name;
        candidate.platform = ApplicationUninstallPlatform::WindowsRegistry;
        candidate.capability = ApplicationUninstallReadiness::ViewOnly;
        candidate.record_state = ApplicationUninstallRecordState::UnreadableRegistration;
        candidate.associated_data_complete = true;
        candidates.push_back(std::move(candidate));
    }
}

// Turns one inventory record into a candidate. Paths are probed through `files`, while running
// processes come from the snapshot taken earlier, so all candidates of a scan are judged against
// the same moment.
ApplicationUninstallCandidate build_candidate(filesystem::FileSystem& files, const InstalledApplication& application,
                                              const ProcessNameIndex& snapshot) {
    ApplicationUninstallCandidate candidate;
    const std::vector<std::string> names{application.display_name, application.primary_identifier};
    // Processes are looked for by both names, by the executables and by the application's own
    // folder; `others_programs` goes along so that programs of other applications can be told
    // apart.
    candidate.running_processes =
        catalog::collect_sorted_unique_names(snapshot, names, application.executables, catalog::own_folder(application),
                                             application.others_programs);

    const bool location_readable = application.install_location && readable(files, *application.install_location);
    // Points into the executables of `application`, which outlives this call, so nothing is
    // copied.
    const WindowsPath* readable_executable = nullptr;
    // Executables are probed only when the install location does not answer, and the search stops
    // at the first readable one. A readable location therefore leaves `readable_executable` null,
    // which the orphan test below has to allow for.
    if (!location_readable)
        for (const auto& executable : application.executables)
            if (readable(files, executable)) {
                readable_executable = &executable;
                break;
            }
    if (location_readable) candidate.application_path = filesystem::path_identity::display_path(*application.install_location);
    else if (readable_executable) candidate.application_path = filesystem::path_identity::display_path(*readable_executable);

    candidate.application_id = application_id(application.id);
    candidate.primary_identifier = application.primary_identifier;
    candidate.source_identities = application.source_identities;
    candidate.name = application.display_name;
    candidate.version = application.version;
    candidate.publisher = application.publisher;
    candidate.estimated_bytes = application.estimated_bytes;
    candidate.last_used_at_ms = application.last_used_at_ms;
    candidate.installed_at_ms = application.installed_at_ms;
    if (application.icon_path) candidate.icon_path = filesystem::path_identity::display_path(*application.icon_path);
    candidate.platform = ApplicationUninstallPlatform::WindowsRegistry;

    if (application.uninstaller) {
        const auto kind = native_kind(*application.uninstaller);
        candidate.installer_kind = kind.installer;
        candidate.execution_mode = kind.mode;
        // A running process overrides whatever the uninstaller would allow when idle, so the
        // application has to be closed first.
        candidate.capability = candidate.running_processes.empty() ? idle_capability(application.uninstaller)
                                                                   : ApplicationUninstallReadiness::ApplicationRunning;
        // Runs after the path was chosen above, and so takes it away again for packaged
        // applications, even when their folder was readable.
        if (kind.installer == ApplicationUninstallInstallerKind::WindowsAppx) candidate.application_path.reset();
        candidate.record_state = ApplicationUninstallRecordState::Installed;
        candidate.native_component = application.uninstaller;
    } else {
        candidate.capability = ApplicationUninstallReadiness::ViewOnly;
        // Orphaned needs positive evidence: a recorded location that cannot be read and at least
        // one recorded executable, none of them readable. A record that names no executables stays
        // Installed even if its folder is gone, since too little is known to call it a leftover.
        const bool orphaned = application.install_location && !location_readable && !application.executables.empty() &&
                              readable_executable == nullptr;
        candidate.record_state =
            orphaned ? ApplicationUninstallRecordState::OrphanedRegistration : ApplicationUninstallRecordState::Installed;
    }
    candidate.executable_paths = application.executables;
    candidate.install_folder = catalog::own_folder(application);
    candidate.others_programs = application.others_programs;
    return candidate;
}

// Orders by name without regard to ASCII case, and by application id where names are equal, so
// that the order does not depend on how the inventory listed them.
void sort_candidates(std::vector<ApplicationUninstallCandidate>& candidates) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(candidates.size());
    // Each name is lowered once, not at every comparison. For "beta" and "Alpha" the keys are
    // (beta, 0) and (alpha, 1), and sorting them gives the index order 1, 0.
    for (std::size_t index = 0; index < candidates.size(); ++index) keys.emplace_back(lowered_name(candidates[index].name), index);
    std::ranges::stable_sort(keys, [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return candidates[a.second].application_id < candidates[b.second].application_id;
    });
    std::vector<ApplicationUninstallCandidate> sorted;
    sorted.reserve(candidates.size());
    // Candidates are moved only after the sort has finished, because its comparison still reads
    // their ids through the indexes.
    for (const auto& [key, index] : keys) sorted.push_back(std::move(candidates[index]));
    candidates = std::move(sorted);
}

shared::Result<ApplicationUninstallCatalog> scan_catalog(const CatalogScanServices& services, const CatalogScanRequest& request) {
    const auto started = std::chrono::steady_clock::now();
    // The callback is optional; without one the scan cannot be cancelled.
    const auto is_cancelled = [&] { return request.cancelled && request.cancelled(); };
    std::optional<ScanProgressReporter> reporter;
    // The number of steps is not known yet and starts at 0; it is set when the components are
    // summarized.
    if (request.progress) reporter.emplace(request.progress, request.operation_id, 0);
    const auto report = [&](OperationStage stage, std::string_view path) {
        if (reporter) reporter->report(stage, path);
    };

    report(OperationStage::DiscoveringApplications, uninstall_registry_path_text);
    if (is_cancelled()) return cancelled_error();
    auto timed_start = std::chrono::steady_clock::now();
    auto capture = catalog::capture_inventory(services.applications, request.cancelled, services.inventory_cache);
    std::uint64_t inventory_ms = shared::elapsed_ms(timed_start);
    if (is_cancelled()) return cancelled_error();

    report(OperationStage::CheckingProcesses, "");
    timed_start = std::chrono::steady_clock::now();
    auto snapshot = process_snapshot(services.applications, request.cancelled);
    std::uint64_t snapshot_ms = shared::elapsed_ms(timed_start);
    if (is_cancelled()) return cancelled_error();

    // A revision that cannot be read is not an error of the scan: it becomes an empty value, which
    // later makes the catalog incomplete.
    const auto read_revision = [&]() -> std::optional<std::string> {
        auto revision = services.applications.inventory_revision(request.cancelled);
        if (!revision) return std::nullopt;
        return std::move(*revision);
    };
    // Read after the process snapshot, so that a change during either step shows up as a
    // difference from the revision that came with the capture.
    auto current_revision = read_revision();
    if (is_cancelled()) return cancelled_error();

    // Repeated only when the changed revision is the sole thing wrong. With a part missing,
    // matching revisions would not make the catalog complete. There is no loop: if the capture had
    // revision A and B is read now, everything is taken again, and if the revision has moved once
    // more by then, the result is delivered as incomplete.
    if (capture.inventory.applications_complete && capture.inventory.system_complete && snapshot && capture.revision &&
        current_revision && *capture.revision != *current_revision) {
        log::info(service_log_target, "application_uninstall_inventory_changed_during_scan operation_id={} action=retry_once",
                  request.operation_id);
        report(OperationStage::DiscoveringApplications, uninstall_registry_path_text);
        timed_start = std::chrono::steady_clock::now();
        capture = catalog::capture_inventory(services.applications, request.cancelled, services.inventory_cache);
        // The logged times cover both passes; the sum stops at the largest value instead of
        // wrapping round.
        inventory_ms = shared::saturating_add(inventory_ms, shared::elapsed_ms(timed_start));
        if (is_cancelled()) return cancelled_error();
        report(OperationStage::CheckingProcesses, "");
        timed_start = std::chrono::steady_clock::now();
        snapshot = process_snapshot(services.applications, request.cancelled);
        snapshot_ms = shared::saturating_add(snapshot_ms, shared::elapsed_ms(timed_start));
        if (is_cancelled()) return cancelled_error();
        current_revision = read_revision();
        if (is_cancelled()) return cancelled_error();
    }

    report(OperationStage::ValidatingApplications, uninstall_registry_path_text);
    const auto build_started = std::chrono::steady_clock::now();
    const auto& inventory = capture.inventory;
    // Both revisions must exist and be equal: two failed reads do not count as a match.
    const bool complete = capture.revision && current_revision && *capture.revision == *current_revision &&
                          inventory.applications_complete && inventory.system_complete && snapshot.has_value();
    // Counted from the inventory and not from the candidates, so the number is right even when no
    // candidates are built.
    const auto hidden = static_cast<std::uint64_t>(
        std::ranges::count_if(inventory.installed, [](const InstalledApplication& application) { return is_own_application(application); }));

    std::vector<ApplicationUninstallCandidate> candidates;
    // Without a process snapshot nobody can tell which applications are running, so no candidates
    // are offered at all and the catalog comes back empty and incomplete.
    if (snapshot) {
        candidates.reserve(inventory.installed.size() + inventory.unreadable_registrations.size());
        for (const auto& application : inventory.installed)
            if (!is_own_application(application)) candidates.push_back(build_candidate(services.observations.files, application, *snapshot));
        add_unreadable_candidates(candidates, inventory.unreadable_registrations);
    }

    auto refreshed = refresh_observations(services.observations, candidates, request.cancelled);
    if (!refreshed) {
        // Cancellation arrives as a particular error text, and has to be told apart here or it
        // would be reported as a failed operation.
        if (refreshed.error() == observation_cancelled) return cancelled_error();
        return shared::fail(shared::CoreErrorCode::OperationFailed, std::move(refreshed.error()));
    }
    sort_candidates(candidates);
    const auto build_ms = shared::elapsed_ms(build_started);

    const auto summary_started = std::chrono::steady_clock::now();
    std::string last_path;
    if (request.summarize_components) {
        summarize_components(candidates, reporter ? &*reporter : nullptr, request.cancelled, last_path);
        // The summary may have stopped halfway; without this check, candidates with missing sizes
        // would be returned as finished.
        if (is_cancelled()) return cancelled_error();
    }
    // Closes the progress with the last application looked at, or with an empty path when no
    // summaries were asked for.
    if (reporter) reporter->emit_now(OperationStage::InspectingApplications, last_path);
    if (is_cancelled()) return cancelled_error();
    const auto summary_ms = shared::elapsed_ms(summary_started);

    ApplicationUninstallCatalog result;
    result.candidates = std::move(candidates);
    // Has to come before the log line, which reads the ready and blocked counts of the result.
    recount(result);
    log::info(service_log_target,
              "application_uninstall_catalog_ready operation_id={} candidate_count={} ready_count={} blocked_count={} "
              "hidden_count={} self_excluded_count={} catalog_actionable={} inventory_complete={} component_summaries={} "
              "inventory_elapsed_ms={} process_snapshot_elapsed_ms={} candidate_build_elapsed_ms={} "
              "component_summary_elapsed_ms={} elapsed_ms={}",
              request.operation_id, result.candidates.size(), result.ready_count, result.blocked_count, hidden, hidden, complete,
              complete, request.summarize_components, inventory_ms, snapshot_ms, build_ms, summary_ms, shared::elapsed_ms(started));

    result.schema_version = catalog_schema_version;
    result.scanned_at_ms = filesystem::metadata::now_unix_ms();
    result.supported = true;
    result.execution_supported = true;
    result.catalog_actionable = complete;
    result.inventory_complete = complete;
    // This is the later of the two readings; in a complete catalog it equals the captured one, and
    // it is empty when the revision could not be read.
    result.catalog_revision = std::move(current_revision);
    result.hidden_count = hidden;
    result.related_directory_count = refreshed->related_directory_count;
    result.related_path_scan_elapsed_ms = refreshed->elapsed_ms;
    // A failed query does not block anything: the launch itself still says when rights are missing.
    result.elevation_available = services.applications.elevation_available().value_or(true);
    // Measured anew after the remaining queries, so it can be slightly more than the time in the
    // log.
    result.elapsed_ms = shared::elapsed_ms(started);
    return result;
}

}  // namespace quillfern::core::applications::uninstall
