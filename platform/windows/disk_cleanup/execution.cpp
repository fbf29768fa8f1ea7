/*
 * Carries out one disk clean-up kind and reports bytes expected, bytes released, items affected,
 * items failed and a status. The public entry drops cached estimates and picks one of three paths:
 * system logs, recycle bin or registered handlers. Each path measures first, acts, then measures
 * again, so released bytes come from the difference between two measurements and not from what the
 * operation claims. The handler path also needs a strict order: COM is entered before handlers are
 * activated, and handler, subkey, parent key and COM are let go in that order.
 */
#include "platform/windows/disk_cleanup/execution.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"

#include <fmt/format.h>
#include "core/shared/saturating.hpp"
#include "platform/windows/disk_cleanup/system_logs.hpp"

#include <algorithm>

namespace quillfern::platform::windows::disk_cleanup {

namespace fs = core::filesystem;
namespace log = core::log;
using core::cleanup::DiskCleanupExecutionResult;
using core::cleanup::DiskCleanupExecutionStatus;
using core::cleanup::DiskCleanupKind;
using core::shared::saturating_add;
using Steady = std::chrono::steady_clock;

namespace {

// Saturates at the top of the range, so a huge total cannot wrap round to a small one and distort
// the released figure derived from it.
std::uint64_t sum_sizes(const std::vector<SystemLogCandidate>& candidates) {
    std::uint64_t total = 0;
    for (const auto& candidate : candidates) total = saturating_add(total, candidate.size);
    return total;
}

// A second measurement can exceed the first when new data arrives in between: 100 before and 130
// after gives 0, where plain unsigned subtraction would wrap to an enormous number.
std::uint64_t difference_or_zero(std::uint64_t before, std::uint64_t after) { return after <= before ? before - after : 0; }

// Deletes one candidate when it still qualifies: opened itself (a link swapped in is refused),
// re-checked with the current time and its recorded size, deleted through the same handle.
enum class LogDeletion { Deleted, Gone, Failed };
// Gone means the entry had vanished by the time of the open, the query or the delete; the caller
// counts it neither as affected nor as failed.
LogDeletion delete_log_candidate(fs::FileSystem& files, const SystemLogCandidate& candidate) {
    const auto verbatim = fs::path_identity::verbatim_path(candidate.path);
    // Refers into `verbatim` when that form could be built, so `verbatim` has to outlive the open;
    // otherwise the recorded path is used as it stands.
    const fs::WindowsPath& path = verbatim ? *verbatim : candidate.path;
    auto request = fs::OpenRequest::entry_itself();
    // Both rights are needed on the one handle: attributes for the re-check, delete for the
    // removal that follows it.
    request.desired_access = fs::access_right::delete_access | fs::access_right::read_attributes;
    auto handle = files.create_file(path, request);
    if (!handle) return is_not_found_error(handle.error().windows_code.value_or(0)) ? LogDeletion::Gone : LogDeletion::Failed;
    auto info = files.file_information(*handle);
    if (!info) return is_not_found_error(info.error().windows_code.value_or(0)) ? LogDeletion::Gone : LogDeletion::Failed;
    if (info->is_reparse_point()) return LogDeletion::Failed;
    // The walk's findings may be outdated by now. A log recorded at 4096 bytes that has since
    // grown to 5000 is left in place and reported as Failed, because `expected` was summed from
    // the recorded size.
    if (!is_system_log_candidate(candidate.path, *info, current_file_time()) || info->size != candidate.size) return LogDeletion::Failed;
    // Deleting by handle keeps the checked entry and the deleted entry the same, even if the path
    // has come to name something else.
    auto deleted = files.delete_by_handle(*handle);
    if (deleted) return LogDeletion::Deleted;
    return is_not_found_error(deleted.error().windows_code.value_or(0)) ? LogDeletion::Gone : LogDeletion::Failed;
}

// Having nothing to do counts as success: 0 affected and 0 failed is Completed. With 0 affected
// and 2 failed it is Failed, with 3 and 1 it is Partial.
DiskCleanupExecutionStatus decide(std::uint64_t affected, std::uint64_t failed) {
    if (failed == 0) return DiskCleanupExecutionStatus::Completed;
    if (affected == 0) return DiskCleanupExecutionStatus::Failed;
    return DiskCleanupExecutionStatus::Partial;
}

// Walks for candidates, deletes them one by one, then walks again to learn what really left the
// disk. A first walk that fails ends the run with one failure and nothing deleted.
DiskCleanupExecutionResult execute_system_logs(const core::shared::CancellationCheck& cancellation, const Facilities& facilities) {
    auto walk = collect_system_log_candidates(*facilities.files, cancellation);
    if (std::holds_alternative<WalkCancelled>(walk)) return {0, 0, 0, 0, DiskCleanupKind::SystemLogs, DiskCleanupExecutionStatus::Cancelled};
    if (auto* failed = std::get_if<WalkFailed>(&walk)) {
        log::warn(log_target, "windows_system_log_preflight_failed error_digest={}", log::error_digest(failed->text));
        return {0, 0, 0, 1, DiskCleanupKind::SystemLogs, DiskCleanupExecutionStatus::Failed};
    }
    const auto& candidates = std::get<SystemLogCandidates>(walk).candidates;
    const std::uint64_t expected = sum_sizes(candidates);
    std::uint64_t affected = 0, failed = 0;
    bool stopped = false;
    for (const auto& candidate : candidates) {
        // Asked between files, so a deletion under way is finished. Stopping leaves the loop but
        // not the method: the second walk still measures what was freed so far.
        if (core::shared::cancellation_requested(cancellation)) {
            stopped = true;
            break;
        }
        switch (delete_log_candidate(*facilities.files, candidate)) {
            case LogDeletion::Deleted: affected = saturating_add(affected, 1); break;
            // The bytes of a vanished log still show up as released, since the second walk no
            // longer finds it, although the affected count stays put.
            case LogDeletion::Gone: break;
            case LogDeletion::Failed: failed = saturating_add(failed, 1); break;
        }
    }
    std::uint64_t released = 0;
    // Walks with an empty cancellation check, or a cancelled run could not be measured. With 1000
    // bytes expected and 400 still found, 600 are released. If this walk fails, released stays 0
    // and one failure is added, which turns an otherwise Completed run into Partial, or into
    // Failed when nothing was deleted.
    auto second = collect_system_log_candidates(*facilities.files, {});
    if (auto* found = std::get_if<SystemLogCandidates>(&second)) released = difference_or_zero(expected, sum_sizes(found->candidates));
    else failed = saturating_add(failed, 1);
    // A stop takes precedence over the counts, even when some deletions failed.
    const auto status = stopped ? DiskCleanupExecutionStatus::Cancelled : decide(affected, failed);
    log::info(log_target,
              "windows_system_log_cleanup_finished status={} expected_bytes={} released_bytes={} affected_item_count={} failed_item_count={}",
              core::cleanup::disk_cleanup_status_log_name(status), expected, released, affected, failed);
    return {expected, released, affected, failed, DiskCleanupKind::SystemLogs, status};
}

// Queries the bin, empties it in a single call and queries again; the status rests on the second
// query together with the call's own result.
DiskCleanupExecutionResult execute_recycle_bin(const core::shared::CancellationCheck& cancellation, const Facilities& facilities) {
    constexpr auto kind = DiskCleanupKind::RecycleBin;
    auto before = query_recycle_bin(*facilities.recycle_bin);
    if (!before) {
        log::warn(log_target, "windows_recycle_bin_preflight_failed error_digest={}", log::error_digest(before.error()));
        return {0, 0, 0, 1, kind, DiskCleanupExecutionStatus::Failed};
    }
    // The last point at which cancellation is honoured; once emptying starts, the run goes through
    // to its verification.
    if (core::shared::cancellation_requested(cancellation)) return {before->size, 0, 0, 0, kind, DiskCleanupExecutionStatus::Cancelled};
    // Both figures must be zero: three empty files have size 0 but items 3, and still need
    // emptying.
    if (before->size == 0 && before->items == 0) return {0, 0, 0, 0, kind, DiskCleanupExecutionStatus::Completed};
    using namespace win32::empty_recycle_bin_flag;
    const auto emptied = facilities.recycle_bin->empty(std::nullopt, no_confirmation | no_progress_ui | no_sound);
    const bool purge_succeeded = !win32::hresult::failed(emptied);
    auto after = query_recycle_bin(*facilities.recycle_bin);
    if (!after) {
        log::warn(log_target, "windows_recycle_bin_verification_failed purge_succeeded={} error_digest={}", purge_succeeded,
                  log::error_digest(after.error()));
        // Without a second query nothing can be said about the outcome, so released and affected
        // stay 0 even if the emptying call reported success.
        return {before->size, 0, 0, 1, kind, DiskCleanupExecutionStatus::VerificationFailed};
    }
    const auto released = difference_or_zero(before->size, after->size);
    const auto affected = difference_or_zero(before->items, after->items);
    std::uint64_t failed = 0;
    auto status = DiskCleanupExecutionStatus::Completed;
    // Completed takes an empty bin and a successful call. An empty bin after a failed call still
    // counts one failure, hence the minimum of 1; four items left count as 4.
    if (!(after->items == 0 && after->size == 0 && purge_succeeded)) {
        failed = std::max<std::uint64_t>(after->items, 1);
        // A drop in either bytes or items makes it Partial. Going from 5 zero-byte items to 2
        // leaves the size at 0, so the item count decides. Failed remains for a bin that shrank in
        // neither.
        if (after->size < before->size) status = DiskCleanupExecutionStatus::Partial;
        else status = after->items >= before->items ? DiskCleanupExecutionStatus::Failed : DiskCleanupExecutionStatus::Partial;
        if (!purge_succeeded)
            log::warn(log_target, "windows_recycle_bin_empty_failed error_digest={}", log::error_digest("recycle bin emptying failed: " + hresult_text(emptied)));
    }
    log::info(log_target,
              "windows_recycle_bin_cleanup_finished status={} expected_bytes={} released_bytes={} affected_item_count={} failed_item_count={}",
              core::cleanup::disk_cleanup_status_log_name(status), before->size, released, affected, failed);
    return {before->size, released, affected, failed, kind, status};
}

// The common exit of the handler path: logs the totals and hands the result back unchanged, with a
// negative elapsed time logged as 0.
DiskCleanupExecutionResult finish_execution(DiskCleanupExecutionResult result, Steady::time_point start) {
    const auto elapsed = core::shared::elapsed_ms(start);
    log::info(log_target,
              "windows_disk_cleanup_execution_finished kind={} status={} bytes_expected={} released_bytes={} affected_item_count={} "
              "failed_item_count={} elapsed_ms={}",
              core::cleanup::disk_cleanup_kind_log_name(result.kind), core::cleanup::disk_cleanup_status_log_name(result.status),
              result.bytes_expected, result.released_bytes, result.affected_item_count, result.failed_item_count,
              elapsed < 0 ? 0 : elapsed);
    return result;
}

// Runs the kind's handlers in turn, each through open, activate, measure, purge and measure again.
// A failing handler is counted and the next one still gets its turn; cancellation or a setup
// failure returns early.
DiskCleanupExecutionResult execute_handler_kind(DiskCleanupKind kind, const core::shared::CancellationCheck& cancellation,
                                                const Facilities& facilities, ScanCache& cache, const ExecutionProgress& progress) {
    const auto start = Steady::now();
    log::info(log_target, "windows_disk_cleanup_execution_started kind={}", core::cleanup::disk_cleanup_kind_log_name(kind));
    auto result = [&](std::uint64_t expected, std::uint64_t released, std::uint64_t affected, std::uint64_t failed,
                      DiskCleanupExecutionStatus status) { return DiskCleanupExecutionResult{expected, released, affected, failed, kind, status}; };

    Apartment apartment(*facilities.caches);
    // Setup failures, here and below, are reported as one failed item with no bytes, since no
    // handler has been measured yet.
    if (apartment.failure()) return finish_execution(result(0, 0, 0, 1, DiskCleanupExecutionStatus::Failed), start);
    auto key = open_volume_caches_key(*facilities.registry);
    if (!key) {
        apartment.leave();
        return finish_execution(result(0, 0, 0, 1, DiskCleanupExecutionStatus::Failed), start);
    }
    auto root = system_volume_root();
    if (!root) {
        key->close();
        apartment.leave();
        return finish_execution(result(0, 0, 0, 1, DiskCleanupExecutionStatus::Failed), start);
    }

    std::uint64_t expected = 0, released = 0, affected = 0, failed = 0;
    // Set when a purge ran but no release could be confirmed. It alters the final status for
    // PreviousInstallations alone.
    bool possibly_changed = false;
    const auto shared_cancellation = share_cancellation(cancellation);
    // Call this after the current handler and its subkey are released: COM objects must not
    // outlive the apartment they were created in.
    const auto clean_up = [&] {
        key->close();
        apartment.leave();
    };
    for (const auto& name : handler_key_names(kind)) {
        if (core::shared::cancellation_requested(cancellation)) {
            clean_up();
            return finish_execution(result(expected, released, affected, failed, DiskCleanupExecutionStatus::Cancelled), start);
        }
        auto subkey = facilities.registry->open_key(*key, name, win32::key_access::read);
        if (!subkey) {
            // A handler that is not registered is skipped; any other failure to open its key
            // (access denied included) leaves the handler unrun and is counted.
            const auto code = subkey.error().windows_code.value_or(1);
            if (is_not_found_error(code)) continue;
            log_handler_failure(kind, "initialize",
                                "cleanup handler registry access failed: " + fmt::format("{} (os error {})", core::shared::windows_error_message(code), code));
            failed = saturating_add(failed, 1);
            continue;
        }
        auto active = activate_handler(*facilities.caches, *facilities.registry, *subkey, name, *root, shared_cancellation);
        if (!active) {
            log_handler_failure(kind, "initialize", active.error());
            failed = saturating_add(failed, 1);
            continue;
        }
        // A purge stopped part-way (a file held open, a cancellation) may still have freed much of
        // what it was asked to: a second measurement says what left the disk. False when nothing
        // was measured to have gone.
        const auto count_remainder = [&](std::uint64_t before) {
            // With 500 bytes before and 200 now, adds 300 to released and one to affected. If 500
            // or more remain, or measuring fails, the totals stay untouched.
            auto remaining = measure_handler(*active);
            const auto* measured = std::get_if<MeasuredBytes>(&remaining);
            if (measured == nullptr || measured->bytes >= before) return false;
            released = saturating_add(released, before - measured->bytes);
            affected = saturating_add(affected, 1);
            return true;
        };
        // Cancelled during a handler: what was measured counts as expected, and what a purge
        // freed before it stopped as released (measured without asking the cancellation again).
        const auto cancelled_during = [&](std::uint64_t before, bool purge_started) {
            // The normal path adds `before` to expected after its own cancellation check, so the
            // amount is counted once whichever way the handler ends.
            expected = saturating_add(expected, before);
            if (purge_started) {
                active->callback()->stop_asking();
                (void)count_remainder(before);
            }
            // `active` holds no handler from here on and must not be dereferenced again.
            active = std::unexpected(std::string());  // release the handler, then close its subkey
            subkey->close();
            clean_up();
            // An interrupted purge of previous installations is reported as unverified with an
            // extra failure, not as a plain cancellation, even if the remeasurement found bytes
            // released.
            if (kind == DiskCleanupKind::PreviousInstallations && purge_started)
                return finish_execution(result(expected, released, affected, saturating_add(failed, 1), DiskCleanupExecutionStatus::VerificationFailed), start);
            return finish_execution(result(expected, released, affected, failed, DiskCleanupExecutionStatus::Cancelled), start);
        };
        // This is the baseline for everything that follows. On failure the handler is not purged,
        // as a release could not be worked out; at 0 bytes it is passed over without touching the
        // counts.
        auto preflight = measure_handler(*active);
        if (std::holds_alternative<HandlerAborted>(preflight)) return cancelled_during(0, false);
        if (auto* failure = std::get_if<HandlerFailed>(&preflight)) {
            log_handler_failure(kind, "preflight", failure->text);
            failed = saturating_add(failed, 1);
        } else if (const auto before = std::get<MeasuredBytes>(preflight).bytes; before > 0) {
            // How far this purge has come, as the handler counts it, on top of what is settled.
            const auto tell = [&](std::uint64_t freed) {
                // Capped at the measured size: with 100 bytes settled and 50 measured here, a
                // handler claiming 70 shows 150, not 170. These figures are provisional and leave
                // `released` itself alone, so the settled total sent later may be lower.
                progress({saturating_add(expected, before), saturating_add(released, std::min(freed, before)), affected, failed});
            };
            if (progress) {
                tell(0);
                active->callback()->observe_purge(tell);
            }
            auto purged = purge_handler(*active, before);
            // `tell` refers to locals of this block, so the observer is detached before they go
            // out of scope, and before the handler is measured again.
            active->callback()->observe_purge({});
            if (std::holds_alternative<HandlerAborted>(purged)) return cancelled_during(before, true);
            expected = saturating_add(expected, before);
            if (auto* failure = std::get_if<HandlerFailed>(&purged)) {
                log_handler_failure(kind, "purge", failure->text);
                // A purge that fails half-way can count as both failed and affected: one failure
                // plus a measured release makes the run Partial.
                failed = saturating_add(failed, 1);
                // Unmeasured or nothing freed, the change stays unconfirmed.
                if (!count_remainder(before)) possibly_changed = true;
            } else {
                // A purge that reports success is still checked. From 500 bytes down to 120,
                // released grows by 380 and affected by one, and the 120 left behind are not a
                // failure.
                auto verified = measure_handler(*active);
                if (std::holds_alternative<HandlerAborted>(verified)) {
                    // An abort while verifying is booked as a failure of this handler. The
                    // cancellation itself is noticed at the top of the loop if another handler
                    // name follows.
                    log_handler_failure(kind, "verify", "cleanup handler operation was cancelled");
                    possibly_changed = true;
                    failed = saturating_add(failed, 1);
                } else if (auto* failure = std::get_if<HandlerFailed>(&verified)) {
                    log_handler_failure(kind, "verify", failure->text);
                    possibly_changed = true;
                    failed = saturating_add(failed, 1);
                } else if (const auto after = std::get<MeasuredBytes>(verified).bytes; after < before) {
                    released = saturating_add(released, before - after);
                    affected = saturating_add(affected, 1);
                } else {
                    // The purge reported success, yet the handler measures as much as before or
                    // more.
                    possibly_changed = true;
                    failed = saturating_add(failed, 1);
                    log::warn(log_target, "windows_disk_cleanup_verification_failed kind={} reason=no_release",
                              core::cleanup::disk_cleanup_kind_log_name(kind));
                }
            }
            // Replaces the provisional figures with the settled totals, whichever way the purge
            // ended.
            if (progress) progress({expected, released, affected, failed});
        }
        active = std::unexpected(std::string());  // release, then the subkey closes
    }
    DiskCleanupExecutionStatus status;
    // An unconfirmed change outranks the counts here, so the run is VerificationFailed even if
    // another handler released bytes. For other kinds the failure already counted leads to Partial
    // or Failed.
    if (possibly_changed && kind == DiskCleanupKind::PreviousInstallations) status = DiskCleanupExecutionStatus::VerificationFailed;
    else status = decide(affected, failed);
    // Drops estimates stored while the handlers were running, which may describe the disk as it
    // was before the purge.
    cache.invalidate();
    clean_up();
    return finish_execution(result(expected, released, affected, failed, status), start);
}

}  // namespace

// The cache is emptied before any work, so estimates from before this run are not reused however
// it ends. Progress is passed on to handler kinds only; system logs and the recycle bin run
// without reporting it.
DiskCleanupExecutionResult execute(DiskCleanupKind kind, const core::shared::CancellationCheck& cancellation, const Facilities& facilities,
                                   ScanCache& cache, const ExecutionProgress& progress) {
    cache.invalidate();
    switch (kind) {
        case DiskCleanupKind::SystemLogs: return execute_system_logs(cancellation, facilities);
        case DiskCleanupKind::RecycleBin: return execute_recycle_bin(cancellation, facilities);
        default: return execute_handler_kind(kind, cancellation, facilities, cache, progress);
    }
}

// Runs against the installed machine and the process-wide cache, the same cache whose estimates a
// clean-up has to drop.
DiskCleanupExecutionResult execute(DiskCleanupKind kind, const core::shared::CancellationCheck& cancellation,
                                   const ExecutionProgress& progress) {
    return execute(kind, cancellation, machine_facilities(), process_scan_cache(), progress);
}

}  // namespace quillfern::platform::windows::disk_cleanup
