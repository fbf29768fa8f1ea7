#include "core/storage/duplicates/deletion.hpp"

#include "core/filesystem/exact_path.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/filesystem/validated_path.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/storage/analysis/remainder.hpp"
#include "core/storage/deletion_batch.hpp"
#include "core/storage/deletion_guard.hpp"
#include "core/storage/duplicates/directory_aggregation.hpp"
#include "core/storage/folder_standing.hpp"
#include "core/storage/deletion_operation.hpp"
#include "core/storage/permanent_delete.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <optional>
#include <utility>

namespace quillfern::core::storage::duplicates {

namespace {

namespace attr = filesystem::file_attribute;
namespace meta = filesystem::metadata;
using filesystem::WindowsPath;
using meta::now_unix_ms;
using shared::saturating_add;
using shared::CoreError;
using shared::CoreErrorCode;

// A plain directory: the directory attribute and none of reparse point, offline or recall.
constexpr std::uint32_t directory_kind_mask = attr::refused_on_validated_paths | attr::directory;

bool is_plain_directory(const filesystem::FileInformation& information) {
    return (information.attributes & directory_kind_mask) == attr::directory;
}

struct Removal {
    WindowsPath validated_path;
    std::uint64_t logical_bytes = 0;
    std::uint64_t allocated_bytes = 0;  // what the analysis index counted for the removed names
    std::uint64_t released_bytes = 0;   // what left the disk: nothing for a file that has another name
    std::uint64_t file_count = 0;
    bool released_bytes_estimated = false;
};

// A copy that was not deleted: the message its failure shows, the reason the screens name it by,
// and when a part of it went before the deletion stopped, what went (`released_bytes`,
// `file_count`) and whether the rest is back at its path.
struct Failure {
    std::string message;
    std::string reason;
    std::optional<Removal> partly;
    bool remainder_restored = false;

    Failure(std::string text, std::optional<shared::CoreErrorReason> why = std::nullopt)  // NOLINT: a failure is mostly its text
        : message(std::move(text)), reason(permanent_delete::failure_reason(why)) {}
    Failure(const char* text) : Failure(std::string(text)) {}  // NOLINT
    Failure(std::string text, std::optional<shared::CoreErrorReason> why, Removal removed, bool restored)
        : message(std::move(text)), reason(permanent_delete::failure_reason(why)), partly(std::move(removed)),
          remainder_restored(restored) {}
};

// No copy that stays is on disk any more: the one selected is kept.
constexpr std::string_view no_copy_remains_reason = "noCopyRemains";
// A copy that stays is still there but is no longer what the scan found (other content, another
// file, a link or a folder in its place): the one selected is kept, and a new scan tells.
constexpr std::string_view kept_copy_changed_reason = "keptCopyChanged";

using Attempt = std::expected<Removal, Failure>;

// What became of the copies that stay, the best first: one still as scanned, only ones that
// changed, or none left at all.
enum class KeptCopy : std::uint8_t { Remains, Changed, Gone };

Failure kept_copy_failure(KeptCopy state) {
    const bool gone = state == KeptCopy::Gone;
    Failure failure{std::string(gone ? no_copy_remains_message : kept_copy_changed_message)};
    failure.reason = gone ? no_copy_remains_reason : kept_copy_changed_reason;
    return failure;
}

// Whether anything is at the copy's path, name for name (no link followed): what cannot be asked
// for another reason than its absence counts as there.
bool something_at(filesystem::FileSystem& files, const std::string& path) {
    auto information = filesystem::link_metadata(files, filesystem::exact_path(WindowsPath(path)));
    return information || information.error().category() != shared::IoCategory::NotFound;
}

// The unselected copy is still on disk as the scan recorded it and is not the item `target`
// names: the same name (no link followed), kind and time; for a file also the same size, the same
// file (identity) and an unchanged change time, so that a copy overwritten with its time put back
// no longer counts as the copy that stays, also when another name of it went meanwhile (which
// moves its change time too: the copy then no longer counts either, and a new scan tells).
// Anything else at its path is a changed copy; nothing there, a copy that is gone.
KeptCopy copy_state(filesystem::FileSystem& files, const RemainingCopy& copy, DuplicateGroupKind kind,
                    const std::vector<permanent_delete::PhysicalIdentity>& targets) {
    auto opened = permanent_delete::open_target(files, WindowsPath(copy.path));
    if (!opened) return something_at(files, copy.path) ? KeptCopy::Changed : KeptCopy::Gone;
    if (kind == DuplicateGroupKind::File && !copy.identity) return KeptCopy::Changed;
    const filesystem::FileInformation& information = opened->metadata();
    if (std::ranges::find(targets, opened->identity()) != targets.end()) return KeptCopy::Changed;
    if (meta::modified_at_ms(information.entry_metadata()) != copy.modified_at_ms) return KeptCopy::Changed;
    if (kind == DuplicateGroupKind::Directory) return is_plain_directory(information) ? KeptCopy::Remains : KeptCopy::Changed;
    const bool as_scanned = permanent_delete::is_regular_file(information.attributes, information.reparse_tag) &&
                            (information.attributes & permanent_delete::refused_attribute_mask) == 0 &&
                            information.size == copy.bytes && copy.identity->still_as_scanned(scanned_identity_of(information));
    return as_scanned ? KeptCopy::Remains : KeptCopy::Changed;
}

std::vector<permanent_delete::PhysicalIdentity> identities_of(filesystem::FileSystem& files, const std::vector<std::string>& paths) {
    std::vector<permanent_delete::PhysicalIdentity> identities;
    for (const auto& path : paths) {
        if (auto opened = permanent_delete::open_target(files, WindowsPath(path))) identities.push_back(opened->identity());
    }
    return identities;
}

KeptCopy a_copy_remains(filesystem::FileSystem& files, const ValidatedGroup& group, const ValidatedDuplicateTarget& target) {
    // A file copy is known by the identity its scan recorded: its deletion refuses it when it is
    // no longer that file, so a copy found to be that file is the one going, not one that stays.
    const auto identities =
        target.kind == DuplicateGroupKind::File && target.identity
            ? std::vector{permanent_delete::PhysicalIdentity{target.identity->volume_serial, target.identity->file_index}}
            : identities_of(files, {target.path});
    KeptCopy best = KeptCopy::Gone;
    for (const auto& copy : group.remaining) {
        const KeptCopy state = copy_state(files, copy, group.kind, identities);
        if (state == KeptCopy::Remains) return state;
        if (state == KeptCopy::Changed) best = state;
    }
    return best;
}

// A member directory that stays, checked as the deleted ones are: still a plain directory of the
// scanned time that no selected member is, inside its scan root, and its tree read and hashed
// again to the group's description. A change inside it leaves its own time alone, so only its
// contents tell whether it still holds what the deleted members hold. The first one that passes
// is returned; else whether the members that stay changed or are all gone. Nothing is told when
// the operation was cancelled meanwhile: the caller tells that by the operation's flag.
std::expected<RemainingCopy, KeptCopy> verified_kept_directory(const DeletionServices& services,
                                                               const shared::operation::OperationGuard& guard,
                                                               const ValidatedGroup& group) {
    std::vector<std::string> target_paths;
    for (const auto& target : group.targets) target_paths.push_back(target.path);
    const auto targets = identities_of(services.file_system, target_paths);
    KeptCopy best = KeptCopy::Gone;
    for (const auto& copy : group.remaining) {
        const KeptCopy state = copy_state(services.file_system, copy, group.kind, targets);
        if (state != KeptCopy::Remains) {
            if (state == KeptCopy::Changed) best = state;
            continue;
        }
        best = KeptCopy::Changed;  // there, though its contents may no longer be the group's
        // Name for name, as the copy was checked: a trailing dot or space never leads to a namesake.
        auto validated = meta::access_validated_path(services.file_system, filesystem::exact_path(WindowsPath(copy.path)));
        if (!validated) continue;
        auto verified = directory_aggregation::verify_directory_before_delete(services.file_system, *validated,
                                                                              group.group_hash, copy.bytes, group.file_count_per_entry,
                                                                              guard.cancellation_token());
        if (verified) return copy;
        if (guard.is_cancelled()) return std::unexpected(best);
        log::warn(service_log_target, "duplicate_kept_directory_changed operation_id={} path={} error_digest={}", guard.id(),
                  meta::path_log_label(*validated), log::error_digest(verified.error()));
    }
    return std::unexpected(best);
}

Attempt delete_file(const DeletionServices& services, const ValidatedDuplicateTarget& target) {
    auto removal = permanent_delete::delete_scanned_file(
        services.files, services.file_system,
        permanent_delete::ScannedFileDeletion{target.path, target.expected_bytes, target.expected_modified_at_ms, target.identity});
    if (!removal) return std::unexpected(Failure(std::move(removal.error().message), removal.error().reason));
    return Removal{std::move(removal->canonical_path), removal->logical_bytes, removal->allocated_bytes, removal->released_bytes, 1,
                   removal->released_bytes_estimated};
}

Attempt delete_directory(const DeletionServices& services, const shared::operation::OperationGuard& guard,
                         const ValidatedDuplicateTarget& target) {
    auto opened = permanent_delete::open_target(services.file_system, WindowsPath(target.path));
    if (!opened) return std::unexpected(Failure(std::move(opened.error().message), opened.error().reason));
    // The opened item's own path, name for name: a trailing dot or space never leads to a namesake.
    const WindowsPath path = opened->path();
    if (auto valid = meta::validate_path_metadata(services.file_system, path); !valid) return std::unexpected(std::move(valid.error().message));
    const filesystem::FileInformation& information = opened->metadata();
    if (!is_plain_directory(information)) return std::unexpected("only regular directories can be permanently deleted");
    // A time before 1970 is absent on both sides.
    if (meta::modified_at_ms(information.entry_metadata()) != target.expected_modified_at_ms)
        return std::unexpected(Failure("the directory changed after scanning", shared::CoreErrorReason::ItemChanged));

    auto validated = meta::access_validated_path(services.file_system, path);
    if (!validated) return std::unexpected("failed to access the requested directory: " + validated.error().message);
    auto root = meta::access_validated_path(services.file_system, WindowsPath(target.scan_root));
    if (!root) return std::unexpected("failed to access the duplicate scan root: " + root.error().message);
    if (filesystem::path_identity::paths_equal(*validated, *root) || !filesystem::path_identity::path_is_within(*validated, *root))
        return std::unexpected("the directory is outside the current duplicate scan root");
    if (services.files.is_protected_system_name(*validated, *root, filesystem::SystemProtectionLevel::Standard))
        return std::unexpected(Failure(std::string(protected_directory_message), shared::CoreErrorReason::ProtectedItem));
    if (permanent_delete::is_guarded_path(services.files, *validated)) return std::unexpected(
            Failure(std::string(permanent_delete::guarded_folder_message), shared::CoreErrorReason::ProtectedItem));
    // One of the machine's own folders (a user folder wherever it points, under any name) or one
    // holding one is never a copy to delete, whatever the scan said of it: the keeper is asked
    // again, by the folder's identity, now.
    if (folder_standing(services.files, *validated).own())
        return std::unexpected(Failure(std::string(protected_directory_message), shared::CoreErrorReason::ProtectedItem));

    auto verified = directory_aggregation::verify_directory_before_delete(
        services.file_system, *validated, target.group_hash, target.expected_bytes, target.file_count_per_entry,
        guard.cancellation_token());
    if (!verified) {
        // A file inside rewritten, added or removed since the scan: the folder is no longer the
        // copy that was chosen, as a changed file is not.
        const bool changed = verified.error() == directory_aggregation::contents_changed_message;
        return std::unexpected(Failure(std::move(verified.error()), changed ? std::optional(shared::CoreErrorReason::ItemChanged) : std::nullopt));
    }

    auto again = meta::access_validated_path(services.file_system, path);
    if (!again) return std::unexpected(std::move(again.error().message));
    if (*again != *validated) return std::unexpected("the directory changed during safety validation");

    opened->set_measured_bytes(target.expected_bytes);
    auto deleted = permanent_delete::require_file_or_directory(std::move(*opened),
                                                               [token = guard.cancellation_token()] { return token.stop_requested(); });
    if (deleted)
        return Removal{std::move(*validated), verified->logical_bytes, verified->allocated_bytes, deleted->progress.released_bytes,
                       target.file_count_per_entry, deleted->progress.released_bytes_estimated};

    // The tree left its place but its staging area could not be removed completely: what is gone
    // counts as deleted.
    const permanent_delete::PermanentDeleteError& error = deleted.error();
    if (error.partial && !error.remainder_restored &&
        !filesystem::link_metadata(services.file_system, path)) {
        log::warn(service_log_target, "duplicate_directory_staging_cleanup_partial operation_id={} released_logical_bytes={} error_digest={}",
                  guard.id(), error.released_bytes, log::error_digest(error.message));
        return Removal{std::move(*validated), error.released_bytes, error.released_bytes, error.released_bytes,
                       error.affected_item_count};
    }
    if (!error.partial) return std::unexpected(Failure(error.message, error.reason));
    // Part of the folder went before the deletion stopped: the copy failed, yet what went is
    // reported and recorded. The scan's figures of the whole folder stand for what it was.
    return std::unexpected(Failure{error.message, error.reason,
                                   Removal{std::move(*validated), verified->logical_bytes, verified->allocated_bytes,
                                           error.released_bytes, error.affected_item_count},
                                   error.remainder_restored});
}

// The cached analysis after a member folder lost part of its contents: what is left is measured
// and the folders above lose what went; when that cannot be told, no cached size is trusted.
void record_partial_removal(const DeletionServices& services, const shared::operation::OperationGuard& guard,
                            const Removal& whole, bool remainder_restored) {
    if (remainder_restored) {
        auto remaining = analysis::measure_remaining_tree(services.files, services.file_system, whole.validated_path);
        if (remaining) {
            const index::TreeTotals removed{shared::saturating_subtract(whole.allocated_bytes, remaining->totals.allocated_bytes),
                                            shared::saturating_subtract(whole.logical_bytes, remaining->totals.logical_bytes),
                                            shared::saturating_subtract(whole.file_count, remaining->totals.file_count)};
            services.cache.apply_partial_removal(whole.validated_path, *remaining, removed);
            return;
        }
        log::warn(service_log_target, "duplicate_partial_delete_remainder_unmeasured operation_id={} error_digest={}", guard.id(),
                  log::error_digest(remaining.error()));
    }
    if (auto cleared = services.cache.clear(); !cleared) {
        log::error(service_log_target, "duplicate_partial_delete_cache_clear_failed operation_id={} error_digest={}", guard.id(),
                   log::error_digest(cleared.error()));
    }
}

// One copy to delete: its group and its place among the group's selected copies.
struct Step {
    std::size_t group = 0;
    std::size_t target = 0;
};

// What became of one copy.
struct Outcome {
    bool removed = false;
    std::optional<permanent_delete::PermanentDeleteFailure> failed;
};

// The order the copies go in: the copies of file groups first, folder by folder (the folders in
// the order of their comparison keys, a folder's copies in stored order), then the members of
// directory groups, group by group in stored order.
std::vector<Step> deletion_steps(const std::vector<ValidatedGroup>& groups) {
    std::vector<std::pair<std::string, Step>> files;
    std::vector<Step> steps;
    for (std::size_t group = 0; group < groups.size(); ++group) {
        for (std::size_t target = 0; target < groups[group].targets.size(); ++target) {
            if (groups[group].kind == DuplicateGroupKind::Directory) continue;
            const WindowsPath path(groups[group].targets[target].path);
            const auto folder = path.parent();
            files.emplace_back(filesystem::path_identity::comparison_key(folder.value_or(path)), Step{group, target});
        }
    }
    std::ranges::stable_sort(files, {}, [](const auto& file) -> const std::string& { return file.first; });
    steps.reserve(files.size());
    for (const auto& [folder, step] : files) steps.push_back(step);
    for (std::size_t group = 0; group < groups.size(); ++group) {
        if (groups[group].kind != DuplicateGroupKind::Directory) continue;
        for (std::size_t target = 0; target < groups[group].targets.size(); ++target) steps.push_back(Step{group, target});
    }
    return steps;
}

}  // namespace

DeletionServices process_deletion_services(const core::filesystem::FilesystemPort& files, filesystem::FileSystem& file_system) {
    return DeletionServices{files,
                            file_system,
                            shared::operation::OperationCoordinator::instance(),
                            index::process_cache(),
                            hash_cache::process_cache(),
                            session::process_store(),
                            history::history_store()};
}

shared::Result<std::string> resolve_entry_path(const DuplicateSessionStore& sessions, std::uint64_t scan_id,
                                               std::string_view selected_path) {
    auto path = sessions.resolve_entry(scan_id, selected_path);
    if (!path)
        return std::unexpected(shared::session_failure_error(std::move(path.error()), session_expired_message, {entry_not_in_scan_message}));
    return std::move(*path);
}

std::string_view validation_failure_reason(std::string_view message) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> reasons = {{
        {empty_selection_message, "empty_selection"},
        {repeated_selection_message, "duplicate_selection"},
        {session_unavailable_message, "session_unavailable"},
        {session_expired_message, "session_expired"},
        {group_exhausted_message, "group_exhausted"},
        {candidate_changed_message, "candidate_changed"},
        {outside_scan_roots_message, "outside_scan_roots"},
        {unknown_candidate_message, "unknown_candidate"},
        {reference_selected_message, "reference_selected"},
    }};
    for (const auto& [text, reason] : reasons) {
        if (text == message) return reason;
    }
    return "unknown";
}

shared::Result<permanent_delete::PermanentDeleteResult> delete_permanently(const DeletionServices& services,
                                                                          std::uint64_t scan_id,
                                                                          const std::vector<PermanentDeleteCandidate>& candidates) {
    auto selection = services.sessions.validate_selection(scan_id, candidates);
    if (!selection) {
        log::warn(service_log_target, "duplicate_delete_validation_failed scan_id={} candidate_count={} reason={} error_digest={}",
                  scan_id, candidates.size(), validation_failure_reason(selection.error()), log::error_digest(selection.error()));
        // A copy that stays with its folder is refused with the reason the screen explains.
        if (selection.error() == reference_selected_message)
            return std::unexpected(
                CoreError::make(CoreErrorCode::OperationFailed, std::move(selection.error()), shared::CoreErrorReason::ReferenceCopy));
        if (auto refusal = shared::selection_refusal_for(selection.error(), selection_texts)) return std::unexpected(std::move(*refusal));
        return std::unexpected(shared::session_failure_error(std::move(selection.error()), session_expired_message, {unknown_candidate_message}));
    }
    auto guard = services.coordinator.begin(shared::operation::OperationKind::PermanentDelete);
    if (!guard) return std::unexpected(std::move(guard.error()));
    const DeletionGuardScope protected_folders(DeletionGuard::take(services.file_system, DeletionGuard::folders_of(services.files)));
    const auto started = std::chrono::steady_clock::now();
    const std::uint64_t started_at_ms = now_unix_ms();

    std::vector<std::string> requested_paths;
    std::uint64_t requested_bytes = 0;
    for (const auto& group : *selection) {
        for (const auto& target : group.targets) {
            requested_paths.push_back(target.path);
            requested_bytes = saturating_add(requested_bytes, target.expected_bytes);
        }
    }

    const FileCleanupHistory how{history::FileCleanupKind::DuplicateFiles, history_operation_prefix, service_log_target,
                                 "duplicate_file_history_save_failed", "duplicate_file_history_begin_failed"};
    FileCleanupRecording recording(services.history, how, guard->id(), started_at_ms, requested_paths, requested_bytes);

    // File groups go before directory groups: the copy that stays in a file group may be a
    // reference inside a member folder chosen in its directory group, and deleting the folder
    // first would leave the file group no copy to check against. A folder's check reads the
    // folder that stays, which holds no selectable copy, so the file deletions cannot disturb it.
    // The copies of file groups go folder by folder, whatever groups they belong to: each folder
    // is then held open, and its staging directory made, once for all its copies. Every copy is
    // still checked against the copies of its own group that stay, right before it goes. The
    // result lists the copies in stored group order all the same.
    std::vector<Step> steps = deletion_steps(*selection);
    std::vector<std::size_t> first_of_group(selection->size() + 1, 0);
    for (std::size_t index = 0; index < selection->size(); ++index)
        first_of_group[index + 1] = first_of_group[index] + (*selection)[index].targets.size();
    std::vector<Outcome> outcomes(first_of_group.back());

    permanent_delete::PermanentDeleteResult result;
    std::vector<std::string> partly_removed;  // failed copies of which a part went
    permanent_delete::DeletionOperation operation(services.file_system);
    // The operation has no cancel command, but a stop request (the application asked to end)
    // cancels it: the copy being deleted stops at its next entry and is put back, and no later copy
    // is touched. Each copy left so is reported as cancelled, and so is the record.
    const std::string cancelled_message = shared::operation::operation_cancelled_error().diagnostic;
    bool stopped = false;
    // A directory group: the member that stays is read and hashed again once, before any member
    // goes; when none still holds the content, no member of the group is deleted.
    std::optional<std::size_t> verified_group;
    std::expected<ValidatedGroup, KeptCopy> kept_directory = std::unexpected(KeptCopy::Gone);
    for (const Step& step : steps) {
        const ValidatedGroup& group = (*selection)[step.group];
        const ValidatedDuplicateTarget& target = group.targets[step.target];
        Outcome& outcome = outcomes[first_of_group[step.group] + step.target];
        if (group.kind == DuplicateGroupKind::Directory && verified_group != step.group && !guard->is_cancelled()) {
            verified_group = step.group;
            operation.settle();  // the folders are read as they are, with no staging directory of ours in them
            auto kept = verified_kept_directory(services, *guard, group);
            if (kept)
                kept_directory = ValidatedGroup{group.group_hash, group.kind, group.file_count_per_entry, {}, {std::move(*kept)}};
            else
                kept_directory = std::unexpected(kept.error());
        }
        if (guard->is_cancelled()) {
            stopped = true;
            outcome.failed = permanent_delete::PermanentDeleteFailure{target.path, cancelled_message,
                                                                      std::string(permanent_delete::failure_reason_cancelled)};
            recording.failed(*outcome.failed);
            continue;
        }
        const KeptCopy kept = group.kind != DuplicateGroupKind::Directory ? a_copy_remains(services.file_system, group, target)
                              : kept_directory                              ? a_copy_remains(services.file_system, *kept_directory, target)
                                                                            : kept_directory.error();
        Attempt attempt = kept != KeptCopy::Remains                        ? Attempt(std::unexpected(kept_copy_failure(kept)))
                          : target.kind == DuplicateGroupKind::Directory ? delete_directory(services, *guard, target)
                                                                         : delete_file(services, target);
        if (!attempt) {
            stopped = stopped || guard->is_cancelled();
            Failure& failure = attempt.error();
            outcome.failed =
                permanent_delete::PermanentDeleteFailure{target.path, std::move(failure.message), std::move(failure.reason)};
            if (failure.partly) {
                // The folder no longer holds the group's content: it leaves the result, and what
                // went is released, recorded and taken from the cached analysis.
                partly_removed.push_back(target.path);
                result.released_bytes = saturating_add(result.released_bytes, failure.partly->released_bytes);
                record_partial_removal(services, *guard, *failure.partly, failure.remainder_restored);
                services.hashes.invalidate_path(failure.partly->validated_path);
            }
            recording.failed(*outcome.failed, failure.partly.has_value());
            continue;
        }
        outcome.removed = true;
        recording.removed(target.path);
        result.released_bytes = saturating_add(result.released_bytes, attempt->released_bytes);
        result.released_bytes_is_estimate = result.released_bytes_is_estimate || attempt->released_bytes_estimated;
        services.cache.apply_removal(attempt->validated_path, attempt->logical_bytes, attempt->allocated_bytes, attempt->file_count,
                                     target.kind == DuplicateGroupKind::Directory);
        services.hashes.invalidate_path(attempt->validated_path);
    }
    for (std::size_t index = 0; index < selection->size(); ++index) {
        const ValidatedGroup& group = (*selection)[index];
        for (std::size_t target = 0; target < group.targets.size(); ++target) {
            Outcome& outcome = outcomes[first_of_group[index] + target];
            if (outcome.removed) result.removed_paths.push_back(group.targets[target].path);
        }
    }
    for (auto& outcome : outcomes) {
        if (outcome.failed) result.failed.push_back(std::move(*outcome.failed));
    }

    // The copies are gone, and the folders that lost a part no longer hold their group's content,
    // whatever happens to the session: a session cleared or replaced meanwhile is only logged,
    // and the deletion is still recorded and reported.
    if (!result.removed_paths.empty() || !partly_removed.empty()) {
        std::vector<std::string> gone = result.removed_paths;
        gone.insert(gone.end(), partly_removed.begin(), partly_removed.end());
        if (auto updated = services.sessions.apply_removals(scan_id, gone); !updated) {
            log::warn(service_log_target, "duplicate_session_update_skipped operation_id={} scan_id={} error_digest={}",
                      guard->id(), scan_id, log::error_digest(updated.error()));
        }
    }

    history::note_missing_record(recording.complete(result, stopped, partly_removed.size()), result.history_missing,
                                 result.history_missing_cause);

    const auto elapsed = shared::elapsed_ms(started);
    log::info(service_log_target,
              "duplicate_permanent_delete_finished operation_id={} scan_id={} requested_count={} path_sample={} "
              "selected_logical_bytes={} removed_count={} failed_count={} released_allocated_bytes={} elapsed_ms={}",
              guard->id(), scan_id, requested_paths.size(), path_log_sample(requested_paths), requested_bytes,
              result.removed_paths.size(), result.failed.size(), result.released_bytes, elapsed);
    guard->mark_completed();
    return result;
}

}  // namespace quillfern::core::storage::duplicates
