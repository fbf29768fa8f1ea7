/*
 * Turns a user's selection of applications and components into a batch uninstall plan with its
 * preview, without removing anything. The public entries check the selection, open one coordinator
 * operation and take either the caller's catalogue or a fresh scan. Each selected application then
 * goes from catalogue candidate to probed inspection to plan, and the plans are joined into one
 * batch whose order the inspections must follow. Inner steps fail with plain message texts, and
 * the outermost layer turns those texts into error codes, so a message constant is part of the
 * control flow as well as a diagnostic.
 */
#include "core/applications/uninstall/preparation.hpp"

#include "core/applications/application_port.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/digest.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/selection.hpp"
#include "core/shared/unicode.hpp"

#include <algorithm>
#include <unordered_map>

namespace quillfern::core::applications::uninstall {

namespace {

// Hashed ahead of everything else in native_fingerprint, so changing this text changes the
// fingerprint of every registration, even one that has not changed on the machine.
constexpr std::string_view native_component_domain = "quillfern.application-uninstall.windows-native-component.v2";

// These words go into the fingerprint, so respelling one changes the digest of an unchanged
// registration. The same holds for command_word.
std::string_view scope_word(bool machine) { return machine ? "machine" : "current-user"; }

std::string_view command_word(RegisteredCommandKind kind) {
    switch (kind) {
        case RegisteredCommandKind::Executable: return "executable";
        case RegisteredCommandKind::UserPowershellScript: return "user-powershell-script";
        case RegisteredCommandKind::WingetProduct: return "winget-product";
    }
    // Reached only for a value outside the listed enumerators. With no default case, a compiler
    // that warns about unhandled enumerators can point out a newly added kind, which would
    // otherwise be hashed as "executable".
    return "executable";
}

// Padding shows as a length difference after trimming: " app" has 4 bytes and trims to 3, so it is
// refused. The blank test is needed as well, because an empty text trims to the same length, 0,
// and would pass the comparison.
bool padded_or_blank(std::string_view text) {
    return shared::unicode::is_blank(text) || shared::unicode::trim_white_space(text).size() != text.size();
}

std::uint64_t elapsed_ms_since(Instant started) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // A start later than now gives 0, since casting a negative count to unsigned would yield a
    // huge number. Fractions are cut off: 1.9 ms becomes 1.
    return elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

// Each check runs over the whole list before the next one starts, so the order of the checks
// decides which message wins. If the first selection has a padded id and the last one has no
// components, the answer is no_components_message. The returned texts must stay the shared
// constants, because preparation_failure recognises them by comparison.
std::expected<void, PlanFailure> validate_batch_selection(const std::vector<ApplicationUninstallBatchSelection>& selections) {
    if (selections.empty()) return std::unexpected(std::string(no_applications_message));
    // Exactly max_plans selections (128) still pass; 129 are refused.
    if (selections.size() > batch::max_plans) return std::unexpected(std::string(too_many_applications_message));
    if (std::ranges::any_of(selections, [](const auto& selection) { return selection.component_ids.empty(); }))
        return std::unexpected(std::string(no_components_message));
    for (const auto& selection : selections) {
        const bool malformed = padded_or_blank(selection.application_id) ||
                               std::ranges::any_of(selection.component_ids, [](const std::string& id) {
                                   return id.empty() || shared::unicode::trim_white_space(id).size() != id.size();
                               });
        if (malformed) return std::unexpected(std::string(invalid_selection_message));
    }
    // Any fault found here is answered as a repetition, so empty lists and malformed ids have to
    // be ruled out by the checks above first.
    if (shared::selection_fault(selections, &ApplicationUninstallBatchSelection::application_id))
        return std::unexpected(std::string(repeated_application_message));
    // Components are compared within one selection only; the same component id under two different
    // applications is not a repetition here.
    for (const auto& selection : selections) {
        if (shared::selection_fault(selection.component_ids)) return std::unexpected(std::string(repeated_component_message));
    }
    return {};
}

namespace windows {

// Hashes the domain and application id, then a word for the kind of registration followed by the
// fields of that kind, then the size. The order of the updates is part of the result: moving,
// adding or dropping one gives a different digest for the same registration.
std::string native_fingerprint(std::string_view application_id, const NativeUninstaller& component) {
    shared::Blake3Hasher hasher;
    hasher.update(native_component_domain).update(application_id);
    std::visit(
        [&hasher](const auto& registration) {
            using T = std::decay_t<decltype(registration)>;
            if constexpr (std::is_same_v<T, MsiUninstaller>) {
                hasher.update("msi").update(registration.product_code).update(scope_word(registration.machine));
            } else if constexpr (std::is_same_v<T, AppxUninstaller>) {
                hasher.update("appx").update(registration.package_family_name).update(registration.package_full_name);
            } else if constexpr (std::is_same_v<T, ScoopUninstaller>) {
                hasher.update("scoop").update(registration.app_name).update(scope_word(registration.machine));
                // The root is hashed as its path comparison key and not as the raw text; the
                // Chocolatey branch does the same.
                hasher.update(filesystem::path_identity::comparison_key(registration.root)).update(registration.app_marker).update(registration.scoop_marker);
            } else if constexpr (std::is_same_v<T, ChocolateyUninstaller>) {
                hasher.update("chocolatey").update(registration.package_id).update(filesystem::path_identity::comparison_key(registration.root));
                hasher.update(registration.nuspec_marker);
            } else {
                // This branch takes whichever alternative is not named above, so a new variant
                // type lands here unless it gets its own branch, and compiles only if it has these
                // fields.
                hasher.update("registered").update(registration.key_name).update(scope_word(registration.machine));
                hasher.update(registration.view_64 ? "registry-64" : "registry-32").update(command_word(registration.command_kind));
                hasher.update(registration.command_fingerprint);
            }
        },
        component);
    // The estimate is the same value that becomes expected_bytes in the inspection, so a changed
    // size estimate alone changes the fingerprint. The fixed byte order makes the digest
    // independent of the host's.
    hasher.update_u64_le(native_estimated_bytes(component));
    return shared::hex_lower(hasher.finalize());
}

// Requires a ready candidate with a native registration, then asks the platform whether that
// registration is still there. The resulting inspection always holds exactly one component, and
// its totals are that component's size. `started` serves only to measure elapsed_ms.
std::expected<ApplicationUninstallInspection, PlanFailure> inspect_native_component(const ApplicationPort& platform,
                                                                                  const ApplicationUninstallCandidate& candidate,
                                                                                  const std::string& catalog_revision,
                                                                                  Instant started) {
    if (!counts_as_ready(candidate.capability)) return std::unexpected("Windows application is not ready for uninstall inspection");
    if (!candidate.native_component) return std::unexpected("Windows uninstall registration is unavailable");
    const auto& native = *candidate.native_component;
    // The answer has two layers. The outer error means the platform gave no probe answer, and its
    // message is passed on; the inner error means the probe ran but the state query failed, and
    // its kind is named in the message. Only when both are ruled out may the registration state be
    // read through the double dereference.
    auto probed = platform.prepare_native_uninstall(native);
    if (!probed) return std::unexpected(std::move(probed.error().message));
    if (!*probed)
        return std::unexpected("Windows Installer state query failed: " +
                               std::string(native_uninstall_failure_name(probed->error().kind)));
    if (**probed != NativeRegistration::present) return std::unexpected("Windows uninstall registration changed during inspection");

    const auto bytes = native_estimated_bytes(native);
    ApplicationUninstallInspectedComponent component;
    // The id is derived again from the application id and the registration's identity. The user's
    // chosen id must equal it, or plan_from_inspection refuses it as an unknown component.
    component.component_id = native_component_id(candidate.application_id, native_identity(native));
    component.expected_snapshot_fingerprint = native_fingerprint(candidate.application_id, native);
    component.expected_bytes = bytes;
    // A fixed count for the registration as a whole; no files are counted here.
    component.expected_file_count = 1;
    component.default_selected = true;
    component.risk = ApplicationUninstallComponentRisk::Required;
    component.kind = ApplicationUninstallComponentKind::NativeInstaller;

    ApplicationUninstallInspection inspection;
    inspection.native_component = native;
    inspection.application_id = candidate.application_id;
    inspection.application_name = candidate.name;
    inspection.primary_identifier = candidate.primary_identifier;
    inspection.catalog_revision = catalog_revision;
    inspection.components.push_back(std::move(component));
    inspection.inspected_at_ms = filesystem::metadata::now_unix_ms();
    inspection.total_bytes = bytes;
    inspection.default_selected_bytes = bytes;
    inspection.elapsed_ms = elapsed_ms_since(started);
    inspection.schema_version = inspection_schema_version;
    inspection.platform = candidate.platform;
    inspection.capability = candidate.capability;
    // This is the position of the alternative in the variant, so reordering the variant's types
    // changes the number reported for each kind.
    inspection.native_kind = static_cast<std::uint8_t>(native.index());
    return inspection;
}

}  // namespace windows

namespace plan {

// Looks up each chosen id among the inspected components and copies the expected size, file count
// and fingerprint from there, so the selection supplies nothing but ids. One unknown id fails the
// whole plan.
std::expected<ApplicationUninstallPlan, PlanFailure> plan_from_inspection(const ApplicationUninstallInspection& inspection,
                                                                          const std::vector<std::string>& component_ids) {
    if (inspection.schema_version != inspection_schema_version)
        return std::unexpected("unsupported application uninstall inspection schema version: " +
                               std::to_string(inspection.schema_version));
    if (!counts_as_ready(inspection.capability)) return std::unexpected("application is not ready for uninstall planning");
    const auto index = index_components_by_id(inspection.components);
    if (component_ids.empty()) return std::unexpected("application uninstall plan contains no components");
    if (component_ids.size() > max_items) return std::unexpected("application uninstall plan contains too many components");
    if (shared::selection_fault(component_ids)) return std::unexpected("application uninstall plan contains duplicate components");
    std::vector<ApplicationUninstallPlanItem> items;
    items.reserve(component_ids.size());
    for (const auto& id : component_ids) {
        const auto found = index.find(id);
        // The id follows the prefix in the text, which is why preparation_failure tests this
        // message with starts_with and not for equality.
        if (found == index.end()) return std::unexpected(std::string(unknown_component_prefix) + id);
        const auto& component = found->second;
        items.push_back({component.component_id, component.kind, component.expected_bytes, component.expected_file_count,
                         component.expected_snapshot_fingerprint});
    }
    // Items are passed in the order of the selection; build_plan sorts them and stamps the plan
    // with the wall clock.
    return build_plan(inspection.application_id, inspection.catalog_revision, std::move(items));
}

}  // namespace plan

// All or nothing: the first application that cannot be found, inspected or planned ends the call
// with its message, and no partial batch is returned.
std::expected<PlannedApplications, PlanFailure> plan_application(const ApplicationPort& platform,
                                                                 const std::vector<ApplicationUninstallBatchSelection>& selections,
                                                                 const ApplicationUninstallCatalog& catalog) {
    if (!catalog.catalog_actionable) return std::unexpected("application uninstall catalog is not actionable");
    // The revision is dereferenced for each inspection and again for the batch, so it must be
    // present before the loop.
    if (!catalog.catalog_revision) return std::unexpected("application uninstall catalog revision is unavailable");
    std::unordered_map<std::string, ApplicationUninstallInspection> inspections;
    std::vector<ApplicationUninstallPlan> plans;
    plans.reserve(selections.size());
    for (const auto& selection : selections) {
        const auto candidate = std::ranges::find(catalog.candidates, selection.application_id, &ApplicationUninstallCandidate::application_id);
        if (candidate == catalog.candidates.end()) return std::unexpected(std::string(unknown_candidate_message));
        // Tested before the inspection so that an application that is not ready is refused without
        // probing the platform.
        if (!counts_as_ready(candidate->capability)) return std::unexpected("application is not ready for uninstall planning");
        auto inspection = windows::inspect_native_component(platform, *candidate, *catalog.catalog_revision, std::chrono::steady_clock::now());
        if (!inspection) return std::unexpected(std::move(inspection.error()));
        // The local variable may share its name with the namespace, because name lookup before
        // `::` ignores variables. As the inspection holds one component, a selection succeeds here
        // only with that single id.
        auto plan = plan::plan_from_inspection(*inspection, selection.component_ids);
        if (!plan) return std::unexpected(std::move(plan.error()));
        // Must come before the next line, which moves the plan away together with the id used as
        // key.
        inspections.insert_or_assign(plan->application_id, std::move(*inspection));
        plans.push_back(std::move(*plan));
    }
    auto built = batch::build_batch(*catalog.catalog_revision, std::move(plans));
    if (!built) return std::unexpected(std::move(built.error()));
    PlannedApplications planned{std::move(*built), {}};
    planned.inspections.reserve(planned.batch.plans.size());
    // build_batch has sorted the plans by application id, so the inspections are lined up again by
    // lookup. Selecting "b" and then "a" gives plans a, b, and the inspections must follow as a,
    // b. Each inspection is moved out of the map, which relies on an id occurring once in the
    // batch.
    for (const auto& plan : planned.batch.plans) {
        const auto found = inspections.find(plan.application_id);
        if (found == inspections.end()) return std::unexpected("application uninstall inspection is unavailable");
        planned.inspections.push_back(std::move(found->second));
    }
    return planned;
}

std::expected<ApplicationUninstallPreparation, PlanFailure> build_batch_plan(
    const ApplicationPort& platform, std::uint64_t operation_id, const std::vector<ApplicationUninstallBatchSelection>& selections,
    const ApplicationUninstallCatalog& catalog, Instant started) {
    auto planned = plan_application(platform, selections, catalog);
    if (!planned) return std::unexpected(std::move(planned.error()));
    std::vector<ApplicationUninstallApplicationResult> results;
    results.reserve(planned->batch.plans.size());
    std::size_t component_count = 0;
    for (std::size_t i = 0; i < planned->batch.plans.size(); ++i) {
        // Plan and inspection are paired by index alone, which holds because plan_application
        // returns both lists in the same order and length.
        results.push_back(preview_application(planned->batch.plans[i], planned->inspections[i]));
        component_count += planned->batch.plans[i].items.size();
    }
    auto preview = summarize_batch(planned->batch, true, std::move(results));
    // Written before the return, which moves the batch and the preview that these values are read
    // from.
    log::info(service_log_target,
              "application_uninstall_batch_prepared operation_id={} application_count={} component_count={} expected_bytes={} "
              "failed_count={} elapsed_ms={}",
              operation_id, planned->batch.plans.size(), component_count, planned->batch.expected_bytes, preview.failed_item_count,
              elapsed_ms_since(started));
    return ApplicationUninstallPreparation{std::move(planned->batch), std::move(preview)};
}

namespace {

// The CoreError of a preparation that failed: a request that can never be prepared as it is (nothing
// or too much to uninstall, an id the catalogue does not hold, a choice made twice) is InvalidInput;
// anything else may pass once the machine or the catalogue changes.
shared::CoreError preparation_failure(PlanFailure failure) {
    using shared::CoreErrorCode;
    using shared::CoreErrorReason;
    // The failure carries no code, only its text, so the cases are told apart by comparing it with
    // the constants. A message reworded at its source but not here would fall through to
    // OperationFailed.
    if (failure == no_applications_message || failure == no_components_message || failure == too_many_applications_message)
        return shared::CoreError::make(CoreErrorCode::InvalidInput, std::move(failure));
    if (failure == repeated_application_message || failure == repeated_component_message)
        return shared::CoreError::make(CoreErrorCode::InvalidInput, std::move(failure), CoreErrorReason::RepeatedSelection);
    if (failure == invalid_selection_message || failure == unknown_candidate_message || failure.starts_with(unknown_component_prefix))
        return shared::CoreError::make(CoreErrorCode::InvalidInput, std::move(failure), CoreErrorReason::NotInScan);
    return shared::CoreError::make(CoreErrorCode::OperationFailed, std::move(failure));
}

// Both entries; `scan` is empty for the cached catalogue.
shared::Result<ApplicationUninstallPreparation> prepare(shared::operation::OperationCoordinator& coordinator,
                                                        const ApplicationPort& platform, const CatalogScanServices* scan,
                                                        const std::vector<ApplicationUninstallBatchSelection>& selections,
                                                        const ApplicationUninstallCatalog* cached, const RunningUninstallers* running) {
    // The selection and the running uninstallers are checked before an operation is begun, so a
    // request refused on these grounds never occupies the coordinator.
    if (auto checked = validate_batch_selection(selections); !checked) return std::unexpected(preparation_failure(std::move(checked.error())));
    if (running != nullptr) {
        for (const auto& selection : selections) {
            if (running->running(selection.application_id))
                return std::unexpected(shared::CoreError::make(shared::CoreErrorCode::OperationBusy, std::string(uninstaller_still_running),
                                                               shared::CoreErrorReason::UninstallerRunning));
        }
    }
    auto operation = coordinator.begin(shared::operation::OperationKind::ApplicationPreparation);
    if (!operation) return std::unexpected(std::move(operation.error()));
    // Taken before the optional scan, so the elapsed time in the log line includes scanning,
    // unlike the elapsed_ms of each inspection, which starts anew per application.
    const auto started = std::chrono::steady_clock::now();
    std::optional<ApplicationUninstallCatalog> scanned;
    if (scan) {
        const auto token = operation->cancellation_token();
        // The callback holds its own copy of the token and lets the scan ask whether to stop.
        // Planning below is not given the token.
        auto catalog = scan_catalog(*scan, CatalogScanRequest{operation->id(), true, {}, [token] { return token.stop_requested(); }});
        // Scan errors already are CoreErrors and go out unchanged; only the plain texts from
        // planning pass through preparation_failure.
        if (!catalog) return std::unexpected(std::move(catalog.error()));
        scanned = std::move(*catalog);
    }
    // Without a scan, `cached` must not be null; the two entries below each supply exactly one of
    // the two sources. The conditional yields a reference, so neither catalogue is copied.
    auto prepared = build_batch_plan(platform, operation->id(), selections, scanned ? *scanned : *cached, started);
    if (!prepared) return std::unexpected(preparation_failure(std::move(prepared.error())));
    // Reached only on success; the failure returns above leave the operation without this mark.
    operation->mark_completed();
    return std::move(*prepared);
}

}  // namespace

shared::Result<ApplicationUninstallPreparation> prepare_batch(shared::operation::OperationCoordinator& coordinator,
                                                              const ApplicationPort& platform,
                                                              const std::vector<ApplicationUninstallBatchSelection>& selections,
                                                              const ApplicationUninstallCatalog& catalog,
                                                              const RunningUninstallers* running) {
    // The catalogue is passed by address and used only during the call, so the caller has to keep
    // it alive and unchanged until this returns.
    return prepare(coordinator, platform, nullptr, selections, &catalog, running);
}

shared::Result<ApplicationUninstallPreparation> prepare_batch_rescanning(
    shared::operation::OperationCoordinator& coordinator, const CatalogScanServices& services,
    const std::vector<ApplicationUninstallBatchSelection>& selections, const RunningUninstallers* running) {
    // The scan and the later registration probes use the same platform port, the one held by
    // `services`.
    return prepare(coordinator, services.applications, &services, selections, nullptr, running);
}

}  // namespace quillfern::core::applications::uninstall
