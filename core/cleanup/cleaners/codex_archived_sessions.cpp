/*
 * Finds old session files in one folder of the profile, offers them as a single candidate and
 * permanently deletes the selected ones. preview and clean both go through root and
 * discover_sessions, so the same name, link and age tests decide what is shown and what may be
 * deleted. A discovery that could not read everything yields no list at all: preview then answers
 * limited, and clean a failed preflight. Before a removal, clean compares the opened file with the
 * list it has just made.
 */
#include "core/cleanup/cleaners/codex_archived_sessions.hpp"

#include "core/cleanup/cleaners/ai_model_measurement.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/filesystem/attributes.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"
#include "core/shared/unicode.hpp"
#include "core/storage/permanent_delete.hpp"

#include <algorithm>

namespace quillfern::core::cleanup::cleaners::codex_archived_sessions {

namespace {

using filesystem::OpenRequest;
using filesystem::WindowsPath;
using shared::saturating_add;
using history::CleanupActionResult;
using shared::operation::CleanupActionKind;
using shared::operation::CleanupActionStatus;
using shared::operation::CleanupReasonCode;
using Clock = std::chrono::steady_clock;

// Only the last extension counts, and it needs a name before it: "a.JSONL" passes, while ".jsonl"
// and "a.jsonl.bak" do not.
bool is_session_name(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && shared::unicode::ascii_iequals(name.substr(dot + 1), "jsonl");
}

// A link to a folder can carry the directory attribute too, so links need a test of their own.
bool plain_directory(const filesystem::FileInformation& information) {
    return information.is_directory() && !ai_model_storage::is_link_like(information.attributes);
}

CleanupCandidate candidate_base(CleanupCandidateStatus status, std::uint64_t elapsed_ms) {
    CleanupCandidate candidate;
    candidate.rule_id = std::string(rule_id);
    candidate.category = RuleCategory::Development;
    candidate.group = CleanupGroup::Development;
    candidate.risk = CleanupRisk::Recoverable;
    candidate.status = status;
    candidate.available = status != CleanupCandidateStatus::NotApplicable;
    candidate.scan_elapsed_ms = elapsed_ms;
    return candidate;
}

CleanupActionResult result_of(CleanupActionStatus status, std::optional<CleanupReasonCode> reason) {
    CleanupActionResult result;
    result.rule_id = std::string(rule_id);
    result.action_kind = CleanupActionKind::Delete;
    result.status = status;
    result.reason_code = reason;
    return result;
}

// Counts one failed item although no file was tried, so that the failure shows in the counts.
CleanupActionResult preflight_failed() {
    auto result = result_of(CleanupActionStatus::Failed, CleanupReasonCode::PreflightFailed);
    result.failed_item_count = 1;
    return result;
}

std::int64_t unix_ns(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

}  // namespace

// Only builds the path; whether the folder exists is left to the callers to find out.
std::optional<WindowsPath> root(const filesystem::FilesystemPort& platform) {
    auto folders = platform.known_folders();
    if (!folders) return std::nullopt;
    return folders->user_profile.join(WindowsPath(".codex/archived_sessions"));
}

std::expected<std::vector<ArchivedSessionItem>, UnfinishedDiscovery> discover_sessions(
    filesystem::FileSystem& files, const WindowsPath& folder, std::chrono::system_clock::time_point now,
    const std::function<bool()>& cancelled, const std::function<void(const WindowsPath&)>& report) {
    const auto incomplete = std::unexpected(UnfinishedDiscovery::Incomplete);
    auto information = filesystem::link_metadata(files, folder);
    if (!information || !plain_directory(*information)) return incomplete;
    // The age limit is turned into a file time once, so that the loop can compare it directly with
    // each entry's last write time.
    const std::uint64_t cutoff = filesystem::metadata::file_time_of_unix_ns(unix_ns(now - age_limit));
    auto handle = files.create_file(folder, OpenRequest::entry_itself());
    if (!handle) return incomplete;
    auto listed = files.list_directory(*handle);
    if (!listed) return incomplete;
    // Names the file system cannot show are entries that could not be read.
    auto unlisted = files.unlisted_entry_count(*handle);
    // A failed count is treated like hidden entries: in both cases the listing cannot be shown to
    // be whole.
    bool incomplete_mark = !unlisted || *unlisted > 0;

    std::vector<ArchivedSessionItem> items;
    for (const auto& entry : *listed) {
        if (cancelled && cancelled()) return std::unexpected(UnfinishedDiscovery::Cancelled);
        const WindowsPath path = folder.join(WindowsPath(entry.name));
        if (report) report(path);
        if (!is_session_name(entry.name)) continue;
        // Reads the entry itself, so a link named like a session is recognised as a link and
        // skipped below, instead of being judged by its target's size and age.
        auto metadata = filesystem::link_metadata(files, ai_model_storage::exact_form(path));
        if (!metadata) {
            // The loop goes on although the result is already lost, so a later cancellation is
            // still answered as Cancelled and not as Incomplete.
            incomplete_mark = true;
            continue;
        }
        if (metadata->is_directory() || ai_model_storage::is_link_like(metadata->attributes)) continue;
        // A file written exactly at the cutoff, 30 days ago to the tick, is old enough; one
        // written any later is left out.
        if (metadata->last_write_time > cutoff) continue;
        items.push_back(ArchivedSessionItem{filesystem::metadata::modified_at_ms(metadata->entry_metadata()), path, metadata->size});
    }
    if (incomplete_mark) return incomplete;
    // Largest first, so that the shortened source list in the preview keeps the biggest sessions;
    // the path settles equal sizes and makes the order repeatable.
    std::ranges::sort(items, [](const ArchivedSessionItem& a, const ArchivedSessionItem& b) {
        if (a.bytes != b.bytes) return a.bytes > b.bytes;
        return ai_model_storage::component_order_less(a.path, b.path);
    });
    return items;
}

CleanupCandidate preview(filesystem::FileSystem& files, const filesystem::FilesystemPort& platform, const std::function<bool()>& cancelled,
                         const std::function<void(const WindowsPath&)>& report) {
    const auto started = Clock::now();
    const auto folder = root(platform);
    if (!folder) return candidate_base(CleanupCandidateStatus::Limited, shared::elapsed_ms(started));
    // This open follows links, unlike the check in discover_sessions. A folder that cannot be
    // opened makes the rule not applicable, while a link to an existing folder gets past here and
    // is then refused there, which ends as limited.
    auto opened = files.create_file(*folder, OpenRequest::following_links());
    if (!opened || !files.file_information(*opened)) return candidate_base(CleanupCandidateStatus::NotApplicable, shared::elapsed_ms(started));
    opened->close();

    auto items = discover_sessions(files, *folder, std::chrono::system_clock::now(), cancelled, report);
    if (!items) {
        // A cancelled discovery ends as limited too, but without the warning.
        if (items.error() == UnfinishedDiscovery::Incomplete)
            log::warn(log_target, "codex_archived_sessions_preview_limited reason=incompleteDiscovery");
        return candidate_base(CleanupCandidateStatus::Limited, shared::elapsed_ms(started));
    }
    CleanupCandidate candidate = candidate_base(items->empty() ? CleanupCandidateStatus::Clean : CleanupCandidateStatus::Found, 0);
    // The totals cover every session found, not just those listed. With 300 sessions, file_count
    // and source_count are 300, sources holds the first 256 and sources_truncated is set.
    for (const auto& item : *items) candidate.bytes = saturating_add(candidate.bytes, item.bytes);
    candidate.file_count = candidate.source_count = items->size();
    for (std::size_t i = 0; i < items->size() && i < source_list_limit; ++i) {
        const auto& item = (*items)[i];
        candidate.sources.push_back(
            CleanupSource{filesystem::path_identity::display_path(item.path), item.bytes, 1, item.modified_at_ms, std::nullopt, std::nullopt});
    }
    candidate.sources_truncated = items->size() > source_list_limit;
    candidate.selectable = !items->empty();
    candidate.scan_elapsed_ms = shared::elapsed_ms(started);
    return candidate;
}

CleanupActionResult clean(filesystem::FileSystem& files, const filesystem::FilesystemPort& platform, const ResolvedSourceSelection* selection,
                          bool dry_run, const shared::operation::OperationGuard& guard) {
    const auto folder = root(platform);
    if (!folder) return preflight_failed();
    // The age is judged against the present time, so a session that has passed 30 days since the
    // preview is found here as well.
    auto items = discover_sessions(files, *folder, std::chrono::system_clock::now(), [&guard] { return guard.is_cancelled(); }, {});
    if (!items) {
        if (items.error() == UnfinishedDiscovery::Cancelled) return result_of(CleanupActionStatus::Blocked, CleanupReasonCode::Cancelled);
        return preflight_failed();
    }
    if (selection != nullptr) {
        // The selection is held against the fresh list before anything is deleted, so a selection
        // that does not resolve fails the whole run with every file still in place.
        ComparisonKeySet found;
        for (const auto& item : *items) found.insert(filesystem::path_identity::comparison_key(item.path));
        if (!check_selection_resolved(*selection, found)) return preflight_failed();
    }
    std::vector<const ArchivedSessionItem*> selected;
    std::uint64_t expected = 0;
    for (const auto& item : *items) {
        // Without a selection, all sessions found are taken.
        if (selection != nullptr && !path_set_contains(*selection, item.path)) continue;
        selected.push_back(&item);
        expected = saturating_add(expected, item.bytes);
    }
    // A dry run ends here, before any delete target is opened; its affected count is the number of
    // files that would be tried.
    if (dry_run) {
        auto result = result_of(CleanupActionStatus::Previewed, std::nullopt);
        result.bytes_expected = expected;
        result.affected_item_count = selected.size();
        return result;
    }

    std::uint64_t released = 0, affected = 0, failed = 0;
    bool cancelled = false;
    CleanupActionResult named;  // the names of the sessions removed
    for (const auto* item : selected) {
        // Cancellation is looked at between files; sessions removed before it stay removed and are
        // still counted below.
        if (guard.is_cancelled()) {
            cancelled = true;
            break;
        }
        auto target = storage::permanent_delete::open_target(files, item->path);
        if (!target) {
            failed = saturating_add(failed, 1);
            continue;
        }
        // The metadata comes from the opened target that is handed on for deletion, not from a new
        // lookup of the path. A session that was 4,096 bytes in the list and is 5,000 now has been
        // written to since, so it is kept and counted as failed.
        const auto& metadata = target->metadata();
        if (metadata.is_directory() || metadata.size != item->bytes ||
            filesystem::metadata::modified_at_ms(metadata.entry_metadata()) != item->modified_at_ms) {
            failed = saturating_add(failed, 1);
            continue;
        }
        auto removed = storage::permanent_delete::require_file_or_directory(std::move(*target));
        if (removed) {
            released = saturating_add(released, removed->progress.released_bytes);
            affected = saturating_add(affected, 1);
            history::note_removed_item(named, filesystem::path_identity::display_path(item->path));
        } else {
            // A removal that failed may still have released something, so its progress is added to
            // the totals along with the failure.
            released = saturating_add(released, removed.error().released_bytes);
            affected = saturating_add(affected, removed.error().affected_item_count);
            failed = saturating_add(failed, 1);
        }
    }

    // Of three sessions, two removed and one changed give Partial; none removed and one failed
    // give Failed; an empty selection gives Completed. A cancelled run is Partial once something
    // was removed, else Blocked.
    CleanupActionStatus status;
    if (cancelled)
        status = affected > 0 ? CleanupActionStatus::Partial : CleanupActionStatus::Blocked;
    else
        status = failed == 0 ? CleanupActionStatus::Completed : affected > 0 ? CleanupActionStatus::Partial : CleanupActionStatus::Failed;
    std::optional<CleanupReasonCode> reason;
    // Cancellation outranks skipped items as the reason; the failures remain visible in
    // failed_item_count.
    if (cancelled)
        reason = CleanupReasonCode::Cancelled;
    else if (failed > 0)
        reason = CleanupReasonCode::ItemsSkipped;
    auto result = result_of(status, reason);
    result.bytes_expected = expected;
    result.released_bytes = released;
    result.affected_item_count = affected;
    result.failed_item_count = failed;
    // The names were gathered in a separate result because this one could be built only after the
    // loop had settled its status.
    result.removed_items = std::move(named.removed_items);
    result.omitted_removed_item_count = named.omitted_removed_item_count;
    log::info(log_target,
              "codex_archived_sessions_clean_finished expected_bytes={} released_bytes={} affected_items={} failed_items={} cancelled={}",
              expected, released, affected, failed, cancelled);
    return result;
}

}  // namespace quillfern::core::cleanup::cleaners::codex_archived_sessions
