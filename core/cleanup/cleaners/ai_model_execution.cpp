// Execution of one AI model rule: only what the last preview of the rule recorded, only what the
// selection keeps, only while none of the provider's applications runs, and each entry only when
// it still measures exactly as previewed and no repository around or in it holds the user's work.
#include "core/cleanup/cleaners/ai_model_storage.hpp"

#include "core/cleanup/execution/live_root_check.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/filesystem/validated_path.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"
#include "core/storage/permanent_delete.hpp"

#include <algorithm>

namespace quillfern::core::cleanup::cleaners::ai_model_storage {

namespace {

using filesystem::WindowsPath;
using shared::saturating_add;
using history::CleanupActionResult;
using shared::operation::CleanupActionKind;
using shared::operation::CleanupActionStatus;
using shared::operation::CleanupReasonCode;

CleanupActionResult result_of(std::string_view rule_id, CleanupActionStatus status, std::optional<CleanupReasonCode> reason) {
    CleanupActionResult result;
    result.rule_id = std::string(rule_id);
    result.action_kind = CleanupActionKind::Delete;
    result.status = status;
    result.reason_code = reason;
    return result;
}

// For a rule turned down as a whole, before any model is touched. One failure stands for the rule
// whatever the number of models; bytes_expected stays 0 when the refusal comes before the
// selection is summed.
CleanupActionResult refused(std::string_view rule_id, CleanupReasonCode reason, std::uint64_t bytes_expected = 0) {
    auto result = result_of(rule_id, CleanupActionStatus::Failed, reason);
    result.bytes_expected = bytes_expected;
    result.failed_item_count = 1;
    return result;
}

}  // namespace

// Checks go from the rule to the single model: provider, stored preview, selection and running
// processes can each end the run with nothing deleted; after that, a model that fails is counted
// and the loop goes on to the next. A null selection means all previewed models. A dry run takes
// the same path up to the deletion.
CleanupActionResult execute(const AiModelPorts& ports, std::string_view rule_id, const ResolvedSourceSelection* selection, bool dry_run,
                            const shared::operation::OperationGuard& guard) {
    const AiModelProvider* provider = find_provider(rule_id);
    if (provider == nullptr) return refused(rule_id, CleanupReasonCode::CleanerUnavailable);
    auto stored = stored_preview(rule_id);
    if (!stored) return refused(rule_id, CleanupReasonCode::PreflightFailed);

    std::vector<const AiModelCandidate*> selected;
    if (selection != nullptr) {
        ComparisonKeySet found;
        for (const auto& candidate : *stored) found.insert(filesystem::path_identity::comparison_key(candidate.path));
        // Held against the keys of all previewed models before one is chosen. When the check fails
        // the whole rule is refused, so the part of a selection that still matches is not deleted
        // alone.
        if (!check_selection_resolved(*selection, found)) return refused(rule_id, CleanupReasonCode::PreflightFailed);
    }
    std::uint64_t expected = 0;
    for (const auto& candidate : *stored) {
        if (selection != nullptr && !path_set_contains(*selection, candidate.path)) continue;
        // Points into *stored, which therefore must stay unchanged until the loop over selected is
        // done; the preview kept for later runs is rewritten after it.
        selected.push_back(&candidate);
        expected = saturating_add(expected, candidate.offered_bytes());
    }

    if (!provider->process_names.empty()) {
        // Without a capture function the snapshot counts as failed, and a failed snapshot refuses
        // the rule: not knowing what runs is reason enough to delete nothing. Providers that list
        // no process names skip this.
        auto snapshot = ports.capture_processes ? ports.capture_processes()
                                                : std::expected<applications::ProcessNameIndex, std::string>(std::unexpect, "no process snapshot");
        if (!snapshot) return refused(rule_id, CleanupReasonCode::PreflightFailed, expected);
        auto running = applications::catalog::collect_matching_names(*snapshot, provider->process_names);
        if (!running.empty()) {
            auto result = result_of(rule_id, CleanupActionStatus::Blocked, CleanupReasonCode::RunningProcesses);
            result.bytes_expected = expected;
            result.failed_item_count = selected.size();
            result.running_processes = std::move(running);
            return result;
        }
    }

    std::uint64_t released = 0, affected = 0, failed = 0;
    std::vector<WindowsPath> deleted;
    CleanupActionResult named;  // the names of the models removed whole
    std::optional<RootWithholding> withholding;  // the first model kept for a repository
    for (const auto* candidate : selected) {
        if (guard.is_cancelled()) {
            // One failure stands for all models not reached: cancelled before the third of five,
            // failed rises by 1, which rules out Completed, while the two already handled stay in
            // the totals.
            failed = saturating_add(failed, 1);
            break;
        }
        const auto& recorded = candidate->measurement;
        // What goes: the entry itself, or the parts it was measured by, all of them or none.
        const std::vector<WindowsPath> entries = candidate->parts.empty() ? std::vector<WindowsPath>{candidate->path} : candidate->parts;
        std::vector<storage::permanent_delete::DeletionTarget> targets;
        bool refused = false;
        for (const auto& entry : entries) {
            // Opened before the measuring below, in the order of entries, so that targets, entries
            // and part_bytes share an index. One part that cannot be opened or fails the metadata
            // check drops the whole model with nothing removed.
            auto target = storage::permanent_delete::open_target(ports.files, entry);
            if (!target || !filesystem::metadata::validate_path_metadata(ports.files, exact_form(entry))) {
                refused = true;
                break;
            }
            targets.push_back(std::move(*target));
        }
        if (refused) {
            failed = saturating_add(failed, 1);
            continue;
        }
        // Changed since the preview (a partial download, an update, another entry in its place):
        // left alone.
        std::vector<std::uint64_t> part_bytes;
        auto measured = candidate->parts.empty() ? measure_candidate(ports.files, candidate->path)
                                                 : measure_parts(ports.files, candidate->parts, nullptr, &part_bytes);
        // A model that can no longer be measured is treated like a changed one. Equal size is not
        // enough: a file replaced by one of the same size but another write time no longer
        // matches.
        if (!measured || *measured != recorded) {
            failed = saturating_add(failed, 1);
            continue;
        }
        // Work the user made in a repository around or in it since the scan (a commit the
        // repository around the store records, a worktree of a clone in it) keeps it.
        if (auto withheld = repository_withholding(ports, rule_id, *candidate)) {
            // The first withholding is the one reported; later ones show in the failed count
            // alone.
            if (!withholding) withholding = std::move(withheld);
            failed = saturating_add(failed, 1);
            continue;
        }
        if (dry_run) {
            affected = saturating_add(affected, candidate->offered_items());
            continue;
        }
        bool removed_all = true;
        std::uint64_t removed_items = 0;  // of the parts removed whole, before one failed
        // Each folder's journal line carries what it was measured at now.
        if (candidate->parts.empty()) targets.front().set_measured_bytes(measured->bytes);
        // part_bytes is empty for a model without parts, so this loop then does nothing and the
        // size set above stands.
        for (std::size_t at = 0; at < targets.size() && at < part_bytes.size(); ++at) targets[at].set_measured_bytes(part_bytes[at]);
        for (std::size_t at = 0; at < targets.size(); ++at) {
            auto removed = storage::permanent_delete::require_file_or_directory(std::move(targets[at]));
            if (removed) {
                released = saturating_add(released, removed->progress.released_bytes);
                removed_items = saturating_add(removed_items, removed->progress.affected_item_count);
                continue;
            }
            // Counts the parts that went before the failing one, then what the failing one lost:
            // parts of 3 and 2 items removed and a third that stops after 1 give 6. When all parts
            // go, removed_items is dropped and offered_items is added instead, so nothing is
            // counted twice.
            affected = saturating_add(affected, removed_items);
            const auto& error = removed.error();
            released = saturating_add(released, error.released_bytes);
            affected = saturating_add(affected, error.affected_item_count);
            removed_all = false;
            log::warn(log_target,
                      "ai_model_permanent_delete_failed provider_id={} path={} partial={} released_bytes={} affected_item_count={} error_digest={}",
                      rule_id, filesystem::metadata::path_log_label(entries[at]), error.partial, error.released_bytes,
                      error.affected_item_count, log::error_digest(error.message));
            break;
        }
        if (removed_all) {
            affected = saturating_add(affected, candidate->offered_items());
            deleted.push_back(candidate->path);
            history::note_removed_item(named, filesystem::path_identity::display_path(candidate->path));
        } else {
            failed = saturating_add(failed, 1);
        }
    }

    if (!dry_run && !deleted.empty()) {
        std::vector<AiModelCandidate> remaining;
        for (const auto& candidate : *stored)
            if (std::ranges::find(deleted, candidate.path) == deleted.end()) remaining.push_back(candidate);
        // Rewriting the preview keeps a second run from taking up models that are gone; those
        // skipped or failed stay in it with their recorded measurement and are checked against it
        // again.
        store_preview(rule_id, std::move(remaining));
    }

    // With failures the released bytes decide: three models with one skipped and 500 bytes
    // released is Partial, the same with nothing released is Failed. A dry run releases nothing,
    // so it ends as Previewed or Failed.
    const auto status = failed == 0 ? (dry_run ? CleanupActionStatus::Previewed : CleanupActionStatus::Completed)
                        : released > 0 ? CleanupActionStatus::Partial
                                       : CleanupActionStatus::Failed;
    auto result = result_of(rule_id, status, failed == 0 ? std::nullopt : std::optional(CleanupReasonCode::ItemsSkipped));
    result.bytes_expected = expected;
    result.released_bytes = released;
    result.affected_item_count = affected;
    result.failed_item_count = failed;
    result.removed_items = std::move(named.removed_items);
    result.omitted_removed_item_count = named.omitted_removed_item_count;
    if (withholding) result.withheld = rule_execution::withheld_record(*withholding);
    return result;
}

}  // namespace quillfern::core::cleanup::cleaners::ai_model_storage
