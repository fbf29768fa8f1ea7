/*
 * Turns project scans into cleanup candidates and deletes the folders of one rule. A preview runs
 * from the catalogue through one scan to a candidate for each rule. For execution,
 * rescan_for_execution yields fresh scan results, and execute_rule takes the result of one rule,
 * narrows it to the folders that may go and checks each again just before deleting it. The two
 * halves share no state here: what the user chose and what the earlier scan recorded reach
 * execute_rule as arguments.
 */
#include "core/cleanup/cleaners/project_artifact_cleanup.hpp"

#include "core/cleanup/cleaners/project_artifact_catalog.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"
#include "core/storage/permanent_delete.hpp"

#include <algorithm>

namespace quillfern::core::cleanup::cleaners::project_artifacts {

namespace identity = filesystem::path_identity;
using filesystem::metadata::path_log_label;
using shared::saturating_add;
using history::CleanupActionResult;
using shared::operation::CleanupActionKind;
using shared::operation::CleanupActionStatus;
using shared::operation::CleanupReasonCode;

namespace {

CleanupCandidate project_candidate(std::string rule_id) {
    CleanupCandidate candidate;
    candidate.rule_id = std::move(rule_id);
    candidate.category = rules::RuleCategory::Project;
    candidate.group = CleanupGroup::Project;
    candidate.risk = CleanupRisk::Recoverable;
    candidate.default_selected = false;
    candidate.recommended_selected = false;
    candidate.available = true;
    candidate.requires_app_close = false;
    candidate.sources_truncated = false;
    return candidate;
}

CleanupActionResult action(std::string rule_id, CleanupActionStatus status, std::optional<CleanupReasonCode> reason) {
    CleanupActionResult result;
    result.rule_id = std::move(rule_id);
    result.action_kind = CleanupActionKind::Delete;
    result.status = status;
    result.reason_code = reason;
    return result;
}

}  // namespace

// With include set, only the listed folders pass; without it, all but the listed ones. An empty
// key set therefore admits nothing in the first case and everything in the second.
bool ProjectRuleSelection::admits(const WindowsPath& path) const { return keys.contains(identity::comparison_key(path)) == include; }

// Sums fully and partly measured folders apart, because the status decides which sums the
// candidate shows. With 300 complete and 50 incomplete bytes, a finished scan gives Found with
// 300, and an unfinished one gives Limited with 350.
CleanupCandidate candidate_of(const ProjectArtifactRuleScan& rule_scan, bool scan_incomplete, std::uint64_t scan_elapsed_share_ms,
                              std::uint64_t projects_not_offered) {
    auto candidate = project_candidate(rule_scan.rule.id);
    candidate.projects_not_offered = projects_not_offered;
    std::uint64_t complete_bytes = 0, complete_files = 0, incomplete_bytes = 0, incomplete_files = 0;
    for (const auto& found : rule_scan.candidates) {
        // A partly measured folder stays in the list, with a block reason, so the user sees it
        // although execute_rule passes over it.
        candidate.sources.push_back({identity::display_path(found.path), found.bytes, found.file_count, found.latest_modified_at_ms,
                                     found.incomplete ? std::optional(CleanupSourceBlockReason::IncompleteMeasurement) : std::nullopt,
                                     found.identity});
        auto& bytes = found.incomplete ? incomplete_bytes : complete_bytes;
        auto& files = found.incomplete ? incomplete_files : complete_files;
        bytes = saturating_add(bytes, found.bytes);
        files = saturating_add(files, found.file_count);
    }
    // Largest folders come first; equal sizes are ordered by path, which keeps the list the same
    // from scan to scan.
    std::stable_sort(candidate.sources.begin(), candidate.sources.end(), [](const CleanupSource& a, const CleanupSource& b) {
        return a.bytes != b.bytes ? a.bytes > b.bytes : a.path < b.path;
    });
    candidate.source_count = rule_scan.candidates.size();
    const std::uint64_t all_bytes = saturating_add(complete_bytes, incomplete_bytes);
    const std::uint64_t all_files = saturating_add(complete_files, incomplete_files);
    // Finding nothing counts as Clean only after a finished scan; an unfinished one may have
    // missed folders.
    if (rule_scan.candidates.empty()) {
        candidate.status = scan_incomplete ? CleanupCandidateStatus::Limited : CleanupCandidateStatus::Clean;
    } else if (scan_incomplete) {
        candidate.status = CleanupCandidateStatus::Limited;
        candidate.bytes = all_bytes;
        candidate.file_count = all_files;
    } else if (complete_bytes > 0) {
        // The incomplete bytes are left out of the total here, since those folders cannot be
        // deleted. They still appear among the sources and in the source count.
        candidate.status = CleanupCandidateStatus::Found;
        candidate.bytes = complete_bytes;
        candidate.file_count = complete_files;
    } else {
        // No complete folder holds any bytes. With 50 incomplete bytes the candidate is Limited
        // and shows 50; if those are 0 as well, it is Clean.
        candidate.status = incomplete_bytes > 0 ? CleanupCandidateStatus::Limited : CleanupCandidateStatus::Clean;
        candidate.bytes = all_bytes;
        candidate.file_count = all_files;
    }
    candidate.selectable = candidate.bytes > 0 && candidate.status == CleanupCandidateStatus::Found;
    candidate.scan_elapsed_ms = scan_elapsed_share_ms;
    return candidate;
}

// Scans once for all rules and keeps their order. The found project roots are appended to the
// caller's list, which may be null and stays untouched when the scan fails.
std::vector<CleanupCandidate> preview_with_rules(const ProjectScanEnvironment& environment, const std::vector<std::string>& roots,
                                                 bool roots_are_volumes, const ProjectRules& rules, const ProjectScanCallbacks& callbacks,
                                                 std::vector<WindowsPath>* found_projects) {
    std::vector<CleanupCandidate> candidates;
    auto scanned = scan(environment, roots, roots_are_volumes, rules, callbacks);
    if (!scanned) {
        log::warn(log_target, "project_artifact_preview_failed error_digest={}", log::error_digest(scanned.error()));
        // A failed scan still answers with one Limited candidate for each rule, so the rules do
        // not vanish from the result.
        for (const auto& rule : rules) {
            auto candidate = project_candidate(rule.id);
            candidate.status = CleanupCandidateStatus::Limited;
            candidates.push_back(std::move(candidate));
        }
        return candidates;
    }
    if (found_projects != nullptr) found_projects->insert(found_projects->end(), scanned->project_roots.begin(), scanned->project_roots.end());
    // One scan serves all rules, so its time is split evenly: 100 ms over 3 rules gives 33 each,
    // the remainder being dropped. The lower bound of 1 avoids a division by zero when there are
    // no rules.
    const std::uint64_t share = scanned->elapsed_ms / std::max<std::uint64_t>(scanned->rule_results.size(), 1);
    for (const auto& rule_scan : scanned->rule_results)
        candidates.push_back(candidate_of(rule_scan, scanned->incomplete, share, scanned->projects_not_offered));
    return candidates;
}

std::vector<CleanupCandidate> preview(const ProjectScanEnvironment& environment, const std::vector<std::string>& roots, bool roots_are_volumes,
                                      const ProjectScanCallbacks& callbacks, std::vector<WindowsPath>* found_projects) {
    auto catalog = load_catalog();
    if (!catalog) {
        log::error(log_target, "project_artifact_catalog_load_failed error_digest={}", log::error_digest(catalog.error()));
        // Without a catalogue there are no rule ids to build candidates for, so the list is empty,
        // unlike after a failed scan.
        return {};
    }
    return preview_with_rules(environment, roots, roots_are_volumes, **catalog, callbacks, found_projects);
}

// Runs the same scan as the preview, but passes only the cancel callback and leaves the other two
// empty.
std::expected<ProjectArtifactScanResult, std::string> rescan_for_execution(const ProjectScanEnvironment& environment,
                                                                           const std::vector<std::string>& roots, bool roots_are_volumes,
                                                                           const ProjectRules& rules, const std::function<bool()>& cancel) {
    return scan(environment, roots, roots_are_volumes, rules, ProjectScanCallbacks{cancel, {}, {}});
}

CleanupActionResult execute_rule(filesystem::FileSystem& files, const core::storage::StorageScanPort& platform, const ProjectArtifactRuleScan& rule_scan,
                                 const ProjectRuleSelection* selection, bool dry_run, const std::function<bool()>& cancelled,
                                 const scanned_sources::RuleSources* scanned) {
    const auto& rule = rule_scan.rule;
    // An empty std::function throws when called, so a missing callback counts as not cancelled.
    auto is_cancelled = [&] { return cancelled && cancelled(); };
    // Each selected or excluded folder must still be among the candidates, otherwise the rule
    // fails before anything is deleted, in a dry run too. Incomplete candidates count as found
    // here, although the next loop leaves them out.
    if (selection) {
        std::unordered_set<std::string> found;
        for (const auto& candidate : rule_scan.candidates) found.insert(identity::comparison_key(candidate.path));
        if (!std::all_of(selection->keys.begin(), selection->keys.end(), [&](const std::string& key) { return found.contains(key); })) {
            auto result = action(rule.id, CleanupActionStatus::Failed, CleanupReasonCode::PreflightFailed);
            result.failed_item_count = 1;
            return result;
        }
    }
    std::vector<const ProjectArtifactCandidate*> work;
    std::uint64_t expected = 0;
    for (const auto& candidate : rule_scan.candidates) {
        if (candidate.incomplete || (selection && !selection->admits(candidate.path))) continue;
        // A folder the earlier scan did not record is left alone. It counts neither as expected
        // nor as failed, so it does not turn the result into a partial one.
        if (scanned && !scanned->folders.contains(identity::comparison_key(candidate.path))) {
            log::info(log_target, "project_artifact_delete_skipped rule_id={} path={} reason=notScanned", rule.id,
                      path_log_label(candidate.path));
            continue;
        }
        work.push_back(&candidate);
        expected = saturating_add(expected, candidate.bytes);
    }
    // A dry run ends after the selection, so its expected bytes come from the same list a real run
    // would work through.
    if (dry_run) {
        auto result = action(rule.id, CleanupActionStatus::Previewed, std::nullopt);
        result.bytes_expected = expected;
        return result;
    }

    std::uint64_t released = 0, affected = 0, failed = 0;
    bool estimated = false;
    CleanupActionResult named;  // the names of the folders removed
    const ProjectScanCallbacks measuring{cancelled, {}, {}};
    for (const auto* candidate : work) {
        // Cancellation stops the loop between folders and adds one failure for all that remain. If
        // two of five folders with 10 files each are gone by then, the result has 20 affected
        // items, 1 failure and status Partial.
        if (is_cancelled()) {
            failed = saturating_add(failed, 1);
            break;
        }
        const auto label = path_log_label(candidate->path);
        // Opened before the checks, because the identity compared below is read from this target
        // and the same target is later handed to the deletion.
        auto target = storage::permanent_delete::open_target(files, candidate->path);
        if (!target) {
            failed = saturating_add(failed, 1);
            log::warn(log_target, "project_artifact_delete_skipped rule_id={} path={} reason=identityCaptureFailed error_digest={}", rule.id, label,
                      log::error_digest(target.error().message));
            continue;
        }
        auto changed_since_scan = [&] {
            failed = saturating_add(failed, 1);
            log::warn(log_target, "project_artifact_delete_skipped rule_id={} path={} reason=changedSinceScan", rule.id, label);
        };
        // The directory the scan listed (every one in `work` is, with a record): the same entry,
        // and below the same number of files once measured.
        const std::optional<SourceIdentity>* recorded =
            scanned ? &scanned->folders.at(identity::comparison_key(candidate->path)) : nullptr;
        const auto opened = identity_of(target->metadata());
        // A record without an identity cannot prove that this is the scanned folder, so it is
        // treated like a changed one.
        if (recorded && (!*recorded || !same_entry(**recorded, opened))) {
            changed_since_scan();
            continue;
        }
        // The project may have changed since the rescan: its root must still list the marker files
        // of the rule, and the folder must still be a valid candidate in it. A failed listing ends
        // the test before it is dereferenced.
        auto listing = project_artifacts::list_directory(files, candidate->project_root);
        if (!listing || !matches_markers(files, candidate->project_root, listing->files, rule) ||
            !validate_candidate(files, candidate->project_root, candidate->path)) {
            failed = saturating_add(failed, 1);
            log::warn(log_target, "project_artifact_delete_skipped rule_id={} path={} reason=revalidationFailed", rule.id, label);
            continue;  // the opened target is released here
        }
        // Measured again right before deletion. If any entry was skipped, the contents are not
        // fully known and the folder stays.
        auto measured = measure_candidate(files, platform, candidate->path, measuring);
        if (measured.skipped_count > 0) {
            failed = saturating_add(failed, 1);
            log::warn(log_target, "project_artifact_delete_skipped rule_id={} path={} reason=incompleteMeasurement skipped_count={}", rule.id,
                      label, measured.skipped_count);
            continue;
        }
        // Only compared when the scan recorded a count: 120 files then and 121 now means that
        // something was added, so the folder is kept.
        if (recorded && (*recorded)->file_count && *(*recorded)->file_count != measured.file_count) {
            changed_since_scan();
            continue;
        }
        // Has to happen before the next line, which moves the target away.
        target->set_measured_bytes(measured.bytes);
        auto deleted = storage::permanent_delete::require_file_or_directory(std::move(*target));
        if (deleted) {
            released = saturating_add(released, deleted->progress.released_bytes);
            estimated = estimated || deleted->progress.released_bytes_estimated;
            // A full deletion counts the files just measured, whereas a failed one reports its own
            // count of what was removed.
            affected = saturating_add(affected, measured.file_count);
            history::note_removed_item(named, identity::display_path(candidate->path));
            continue;
        }
        // A deletion can fail halfway, so what it did remove is added as well as the failure. The
        // folder is not named among the removed items.
        const auto& error = deleted.error();
        released = saturating_add(released, error.released_bytes);
        affected = saturating_add(affected, error.affected_item_count);
        failed = saturating_add(failed, 1);
        log::warn(log_target,
                  "project_artifact_delete_failed rule_id={} path={} partial={} released_bytes={} affected_item_count={} error_digest={}", rule.id,
                  label, error.partial ? "true" : "false", error.released_bytes, error.affected_item_count, log::error_digest(error.message));
    }
    // With one folder of 10 files deleted and another skipped, affected is 10 and failed is 1,
    // which gives Partial. With no affected items, any failure gives Failed.
    const auto status = failed == 0 ? CleanupActionStatus::Completed : affected > 0 ? CleanupActionStatus::Partial : CleanupActionStatus::Failed;
    std::optional<CleanupReasonCode> reason;
    if (is_cancelled())
        reason = CleanupReasonCode::Cancelled;
    else if (failed > 0)
        reason = CleanupReasonCode::ItemsSkipped;
    auto result = action(rule.id, status, reason);
    // The expected bytes still include folders skipped or failed later: 300 and 200 give 500 even
    // if only the first was deleted.
    result.bytes_expected = expected;
    result.released_bytes = released;
    result.released_bytes_is_estimate = estimated;
    result.affected_item_count = affected;
    result.failed_item_count = failed;
    result.removed_items = std::move(named.removed_items);
    result.omitted_removed_item_count = named.omitted_removed_item_count;
    return result;
}

}  // namespace quillfern::core::cleanup::cleaners::project_artifacts
