/*
 * Finds, previews and deletes the entries inside the cache folders of the accounts that the
 * client's info.json files list. Discovery turns those files into account folders, and these into
 * measured, sorted candidates. The preview keeps the full list in a process-wide slot and reports
 * a capped one. A clean works from that stored list, discovers everything again and goes on only
 * if both lists agree, so a successful preview has to come first. Once deletion has run, the slot
 * is emptied and the next clean needs a new preview.
 */
#include "core/cleanup/cleaners/dropbox_cache.hpp"

#include "core/cleanup/cleaners/bounded_file_read.hpp"
#include "core/cleanup/cleaners/fixed_rules.hpp"
#include "core/cleanup/execution/live_root_check.hpp"
#include "core/cleanup/rule_execution/directory_listing.hpp"
#include "core/cleanup/rule_execution/matched_size.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/filesystem/validated_path.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/poisoning_mutex.hpp"
#include "core/shared/record_codec.hpp"
#include "core/shared/saturating.hpp"
#include "core/shared/unicode.hpp"
#include "core/storage/permanent_delete.hpp"

#include <algorithm>
#include <chrono>
#include <set>

namespace quillfern::core::cleanup::cleaners::dropbox_cache {

namespace {

using Clock = std::chrono::steady_clock;
using filesystem::WindowsPath;
using shared::saturating_add;
using Candidates = std::vector<DropboxCacheCandidate>;

// Caps only the sources shown to the user, not the totals or the stored list. With 300 entries
// found, 256 are listed, source_count is 300 and sources_truncated is true.
constexpr std::size_t max_listed_sources = 256;
// An info.json, cache folder or cache entry with one of these attribute bits is not skipped: it
// ends the whole discovery as Incomplete.
constexpr std::uint32_t refused_bits = filesystem::file_attribute::refused_on_validated_paths;
const std::vector<std::string> guarded_names(guarded_process_names.begin(), guarded_process_names.end());

// One slot for the whole process, built on first use. The optional keeps two cases apart: nullopt
// means there is no preview to act on and makes clean fail, while an empty list is a valid preview
// that found nothing.
shared::PoisoningMutex<std::optional<Candidates>>& preview_slot() {
    static shared::PoisoningMutex<std::optional<Candidates>> slot;
    return slot;
}

// Relies on the fixed rule table having a row for this id, because the lookup's pointer is
// dereferenced directly.
const FixedCleanerRule& rule() { return *find_fixed_rule(dropbox_cache_rule_id); }

std::unexpected<DropboxDiscoveryError> incomplete() { return std::unexpected(DropboxDiscoveryError::Incomplete); }

// An empty callback counts as "not cancelled".
bool cancelled_now(const DiscoveryCallbacks& callbacks) { return callbacks.cancelled && callbacks.cancelled(); }

// The account folders an "info.json" names, added to `accounts` unless their key was seen.
bool read_accounts(std::string_view text, std::set<std::string>& seen, std::vector<WindowsPath>& accounts) {
    // Bad encoding fails the file as a whole. A false from any of these checks may leave accounts
    // already appended; that does no harm because discover gives up on false and drops them.
    if (!shared::unicode::is_valid_utf8(text)) return false;
    shared::record_codec::Json document;
    try {
        // The strict parser reports malformed text by throwing, so the exception is turned into
        // the same false as every other defect.
        document = shared::record_codec::parse_strict(text);
    } catch (...) {
        return false;
    }
    if (!document.is_object()) return false;
    // Only these two members are read and others are ignored. A missing one is skipped, but one
    // that is present must be a non-empty object with an absolute string "path", or the file is
    // refused: guessing here could hide an account.
    for (const char* member : {"personal", "business"}) {
        const auto account = document.find(member);
        if (account == document.end()) continue;
        if (!account->is_object() || account->empty()) return false;
        const auto path = account->find("path");
        if (path == account->end() || !path->is_string()) return false;
        const WindowsPath folder(path->get<std::string>());
        if (folder.empty() || !folder.is_absolute()) return false;
        // The set is shared by all info.json files of one discovery, so a folder named in two of
        // them, or once with "\" and once with "/", is added a single time.
        if (seen.insert(path_key(folder)).second) accounts.push_back(folder);
    }
    // Also reached when neither member is present: "{}" reads successfully and adds nothing.
    // Whether any account was named at all is judged in discover, after the last file.
    return true;
}

// The recursive measurement of one entry: every file counted, nothing may be inaccessible.
std::optional<rule_execution::MeasurementTotals> measure_entry(filesystem::FileSystem& files, const WindowsPath& path) {
    const auto totals = rule_execution::measure_matching_tree(files, path, path, nullptr,
                                                              [](const WindowsPath&, const filesystem::EntryMetadata&) { return true; });
    // A total with skipped parts would be too small, and both the repeated discovery and the check
    // before deletion compare exact byte and file counts.
    if (totals.skipped != 0) return std::nullopt;
    return totals;
}

// Appends the entries of one cache to `found`. Success with nothing added covers a missing cache
// as well as an empty one. A single entry that cannot be judged fails the discovery instead of
// being left out, so a returned list is never silently short; the caller then discards what was
// appended.
std::expected<void, DropboxDiscoveryError> discover_cache(const DropboxCacheServices& services, const WindowsPath& cache,
                                                          const DiscoveryCallbacks& callbacks, Candidates& found) {
    auto& files = services.files;
    if (cancelled_now(callbacks)) return std::unexpected(DropboxDiscoveryError::Cancelled);
    // A missing cache (or a link to nothing) is an account without one.
    {
        // This probe follows links, and the block ends the life of the opened handle before the
        // folder is checked and listed.
        auto opened = files.create_file(cache, filesystem::OpenRequest::following_links());
        if (!opened || !files.file_information(*opened)) return {};
    }
    if (callbacks.report) callbacks.report(cache);
    // Unlike the probe above, this looks at the name itself and not at what a link points to, so
    // the attributes tested are those of the cache folder's own entry.
    const auto own = filesystem::link_metadata(files, cache);
    if (!own || !own->is_directory() || (own->attributes & refused_bits) != 0) return incomplete();
    if (!filesystem::metadata::validate_path_metadata(files, cache)) return incomplete();
    auto listing = rule_execution::list_real_directory(files, cache);
    // One unreadable child is enough to fail, since the list could no longer be called complete.
    if (!listing || listing->unreadable != 0) return incomplete();
    for (const auto& child : listing->entries) {
        if (cancelled_now(callbacks)) return std::unexpected(DropboxDiscoveryError::Cancelled);
        const WindowsPath path = rule_execution::child_path(cache, child.name);
        if (callbacks.report) callbacks.report(path);
        const auto metadata = filesystem::link_metadata(files, path);
        // The same metadata later supplies the modification time, so attributes and time come from
        // one query.
        if (!metadata || (metadata->attributes & refused_bits) != 0) return incomplete();
        const auto totals = measure_entry(files, path);
        if (!totals) return incomplete();
        // Nothing to release: an empty file or a folder of empty files and folders.
        if (totals->bytes == 0) continue;
        // The user's work (a clone committed or edited in, files a repository tracks) is no cache.
        if (services.repositories != nullptr)
            if (auto withholding = rule_execution::repository_withholding(files, *services.repositories, path)) {
                // Withholding is a decision about one entry, not a failed discovery: it is logged
                // by reason without the path, passed to the callback, and the loop goes on with
                // the next child.
                log::warn(log_target, "dropbox_cache_entry_withheld reason={}", shared::wire_name(rule_execution::withheld_record(*withholding).reason));
                if (callbacks.withheld) callbacks.withheld(path, *withholding);
                continue;
            }
        // Runs only for entries that become candidates, so recorded files and bytes leave out
        // empty and withheld ones.
        if (callbacks.record) callbacks.record(path, totals->files, totals->bytes);
        // The values follow the field order of the struct: time, cache root, path, bytes, files.
        // The last two share a type, so swapping them would still compile.
        found.push_back(DropboxCacheCandidate{filesystem::metadata::modified_at_ms(metadata->entry_metadata()), cache, path, totals->bytes,
                                              totals->files});
    }
    return {};
}

// Decides whether an entry is still what the scan saw. The modification time counts too: an entry
// of the same size and file count but with a newer time is a different one. Two absent times are
// equal.
bool same_candidate(const DropboxCacheCandidate& a, const DropboxCacheCandidate& b) {
    return filesystem::same_components(a.cache_root, b.cache_root) && filesystem::same_components(a.path, b.path) && a.bytes == b.bytes &&
           a.file_count == b.file_count && a.modified_at_ms == b.modified_at_ms;
}

// The tally of one deletion run. The units differ: failed_items grows by one per failed entry,
// however many files it holds, while a deleted entry adds its file count to affected_items. The
// stop reasons have their own fields because summary_result picks status and reason from them.
struct DeleteSummary {
    std::vector<std::string> running_processes;
    std::uint64_t released_bytes = 0;
    std::uint64_t affected_items = 0;
    std::uint64_t failed_items = 0;
    bool cancelled = false;
    bool process_snapshot_unavailable = false;
};

// Component by component, both in their extended-length form (entries are listed in it).
bool same_path(const WindowsPath& a, const WindowsPath& b) {
    // A path that has no extended-length form is compared as it stands. With the conversion,
    // "C:\Box" and its "\\?\C:\Box" spelling count as one path.
    return filesystem::same_components(filesystem::path_identity::verbatim_path(a).value_or(a),
                                       filesystem::path_identity::verbatim_path(b).value_or(b));
}

// The entry is directly inside a ".dropbox.cache" folder.
bool has_cache_shape(const DropboxCacheCandidate& candidate) {
    // For the root "C:\Box\.dropbox.cache", the path "C:\Box\.dropbox.cache\old" passes,
    // "...\old\a" fails because its parent is "old", and the root itself fails. The folder name is
    // compared exactly, which fits because discovery builds it from the same constant.
    const auto root_name = candidate.cache_root.file_name();
    if (!root_name || *root_name != cache_folder_name) return false;
    const auto parent = candidate.path.parent();
    return parent && same_path(*parent, candidate.cache_root) && !same_path(candidate.path, candidate.cache_root);
}

// Takes the entries in list order. Trouble with one entry counts a failure and moves on;
// cancellation, an unavailable process snapshot or a running client ends the loop. Entries after
// such a stop are not counted at all: if the client starts before the third of five entries,
// failed_items rises by 1, not by 3.
DeleteSummary delete_candidates(const DropboxCacheServices& services, const Candidates& selected, const shared::operation::OperationGuard& guard) {
    DeleteSummary summary;
    const auto fail = [&summary] { summary.failed_items = saturating_add(summary.failed_items, std::uint64_t{1}); };
    for (const auto& candidate : selected) {
        // Cancellation takes effect between entries and adds no failure, which lets summary_result
        // tell a stopped run without failures from one that also skipped entries.
        if (guard.is_cancelled()) {
            summary.cancelled = true;
            break;
        }
        // Asked again before each entry, because the check in clean only covers the moment before
        // the run and the client may start while earlier entries are being deleted.
        const auto running = running_process_names(services.process_snapshot);
        if (!running) {
            fail();
            summary.process_snapshot_unavailable = true;
            log::warn(log_target, "dropbox_cache_delete_blocked reason=processSnapshotUnavailable");
            break;
        }
        if (!running->empty()) {
            fail();
            summary.running_processes = *running;
            log::warn(log_target, "dropbox_cache_delete_blocked reason=applicationRestarted");
            break;
        }
        // The list comes from a slot that store_preview_snapshot lets other code fill, so the
        // shape is tested here before anything is opened for deletion.
        if (!has_cache_shape(candidate)) {
            fail();
            continue;
        }
        // Opened before the measurement, and this same target is handed to the deletion, so the
        // entry is held while it is compared with the scan.
        auto target = storage::permanent_delete::open_target(services.files, candidate.path);
        if (!target) {
            fail();
            log::warn(log_target, "dropbox_cache_delete_skipped reason=identityCaptureFailed error_digest={}",
                      log::error_digest(target.error().message));
            continue;
        }
        const auto measured = measure_entry(services.files, candidate.path);
        // Both numbers must match the scan. An entry stored with 5 files that now has 6 is left
        // alone and counted as one failure, even if its bytes are unchanged.
        if (!measured || measured->bytes != candidate.bytes || measured->files != candidate.file_count) {
            fail();
            continue;  // the opened entry is released here
        }
        // Has to come before the move below, which gives the target away.
        target->set_measured_bytes(measured->bytes);
        auto deleted = storage::permanent_delete::require_file_or_directory(std::move(*target));
        if (deleted) {
            summary.released_bytes = saturating_add(summary.released_bytes, deleted->progress.released_bytes);
            summary.affected_items = saturating_add(summary.affected_items, measured->files);
            continue;
        }
        const auto& error = deleted.error();
        // A deletion that fails midway may already have removed something, so its released bytes
        // and items are added along with the failure. This is how a run with a single failed entry
        // can end as Partial.
        summary.released_bytes = saturating_add(summary.released_bytes, error.released_bytes);
        summary.affected_items = saturating_add(summary.affected_items, error.affected_item_count);
        fail();
        log::warn(log_target, "dropbox_cache_delete_failed partial={} released_bytes={} affected_item_count={} error_digest={}", error.partial,
                  error.released_bytes, error.affected_item_count, log::error_digest(error.message));
    }
    return summary;
}

// Leaves released bytes, affected items and running processes at their defaults; callers that have
// such values fill them in afterwards.
CleanupActionResult result(CleanupActionStatus status, std::optional<CleanupReasonCode> reason, std::uint64_t bytes_expected = 0,
                           std::uint64_t failed = 0) {
    CleanupActionResult out;
    out.rule_id = std::string(dropbox_cache_rule_id);
    out.action_kind = CleanupActionKind::Delete;
    out.status = status;
    out.reason_code = reason;
    out.bytes_expected = bytes_expected;
    out.failed_item_count = failed;
    return out;
}

// The count of 1 stands for the refused action, not for the number of selected entries.
CleanupActionResult preflight_failed(std::uint64_t bytes_expected) {
    return result(CleanupActionStatus::Failed, CleanupReasonCode::PreflightFailed, bytes_expected, 1);
}

// Turns the tally into one status, the reason that stopped the run winning over skipped entries.
// If two entries were deleted, one was skipped and the run was then cancelled, the result is
// Partial with Cancelled; without the skipped one it is Completed with Cancelled, and with nothing
// deleted it is Blocked.
CleanupActionResult summary_result(const DeleteSummary& summary, std::uint64_t bytes_expected) {
    const bool affected = summary.affected_items != 0;
    CleanupActionResult out;
    if (summary.cancelled)
        out = result(!affected ? CleanupActionStatus::Blocked
                     : summary.failed_items == 0 ? CleanupActionStatus::Completed
                                                 : CleanupActionStatus::Partial,
                     CleanupReasonCode::Cancelled);
    else if (!summary.running_processes.empty())
        out = result(affected ? CleanupActionStatus::Partial : CleanupActionStatus::Blocked, CleanupReasonCode::RunningProcesses);
    else if (summary.process_snapshot_unavailable)
        out = result(affected ? CleanupActionStatus::Partial : CleanupActionStatus::Failed, CleanupReasonCode::PreflightFailed);
    else if (summary.failed_items != 0)
        out = result(affected ? CleanupActionStatus::Partial : CleanupActionStatus::Failed, CleanupReasonCode::ItemsSkipped);
    else
        out = result(CleanupActionStatus::Completed, std::nullopt);
    // Set after the branches, because each of them assigns a fresh result whose counts are zero.
    out.bytes_expected = bytes_expected;
    out.released_bytes = summary.released_bytes;
    out.affected_item_count = summary.affected_items;
    out.failed_item_count = summary.failed_items;
    out.running_processes = summary.running_processes;
    return out;
}

}  // namespace

// Meant for sorting and spotting duplicates, not for opening files: the conversion to UTF-8 can
// lose characters and the folding changes names. Separators are unified first so that both
// spellings end in one key.
std::string path_key(const WindowsPath& path) {
    std::string text = path.to_utf8_lossy();
    std::ranges::replace(text, '\\', '/');
    return shared::unicode::name_fold_key(text);
}

// Works in three steps: the possible info.json paths, the accounts they name, then each account's
// cache. NotFound is returned only when none of the possible files exists; a file that exists but
// cannot be used gives Incomplete.
std::expected<Candidates, DropboxDiscoveryError> discover(const DropboxCacheServices& services, const DiscoveryCallbacks& callbacks) {
    auto& files = services.files;
    const auto known = services.platform.known_folders();
    if (!known) return incomplete();
    std::vector<WindowsPath> info_paths;
    for (const auto& folder : known->application_data_directories) info_paths.push_back(folder.join(WindowsPath("Dropbox")).join(WindowsPath("info.json")));
    // The following unique removes only neighbours, so the paths must be sorted by the same key
    // first.
    std::ranges::stable_sort(info_paths, {}, path_key);
    info_paths.erase(std::ranges::unique(info_paths, {}, path_key).begin(), info_paths.end());

    bool any_read = false;
    std::set<std::string> seen_accounts;
    std::vector<WindowsPath> accounts;
    for (const auto& info : info_paths) {
        if (cancelled_now(callbacks)) return std::unexpected(DropboxDiscoveryError::Cancelled);
        const auto metadata = filesystem::link_metadata(files, info);
        if (!metadata) {
            // Only a file that does not exist may be passed over. After another error, such as
            // denied access, accounts could be missed without notice.
            if (metadata.error().category() == shared::IoCategory::NotFound) continue;
            return incomplete();
        }
        // A file of exactly max_info_json_bytes is accepted and one byte more is refused. The read
        // below has the same bound, which covers a file that grows after this check.
        if (metadata->is_directory() || (metadata->attributes & refused_bits) != 0 || metadata->size > max_info_json_bytes) return incomplete();
        if (!filesystem::metadata::validate_path_metadata(files, info)) return incomplete();
        const auto text = read_bounded_file(files, info, max_info_json_bytes);
        if (!text || !read_accounts(*text, seen_accounts, accounts)) return incomplete();
        any_read = true;
    }
    if (!any_read) return std::unexpected(DropboxDiscoveryError::NotFound);
    // Files were read but none named an account, which is not the same as the client being absent.
    if (accounts.empty()) return incomplete();

    std::ranges::stable_sort(accounts, {}, path_key);
    Candidates found;
    std::set<std::string> seen_caches;
    for (const auto& account : accounts) {
        const WindowsPath cache = account.join(WindowsPath(cache_folder_name));
        // Measuring one cache twice would list its entries twice and double the totals.
        if (!seen_caches.insert(path_key(cache)).second) continue;
        if (auto done = discover_cache(services, cache, callbacks, found); !done) return std::unexpected(done.error());
    }
    // Callers compare two discoveries position by position, so the order must not depend on how
    // the folder was listed. Sizes 50, 90 and 50 come out as 90 first, then the two 50s by path
    // key.
    std::ranges::stable_sort(found, [](const DropboxCacheCandidate& a, const DropboxCacheCandidate& b) {
        if (a.bytes != b.bytes) return a.bytes > b.bytes;
        return path_key(a.path) < path_key(b.path);
    });
    return found;
}

// nullopt means "unknown" and an empty list means "none running"; callers must keep them apart,
// since only the empty list permits deletion. A missing snapshot function counts as unknown too.
std::optional<std::vector<std::string>> running_process_names(const ProcessSnapshot& snapshot) {
    if (!snapshot) return std::nullopt;
    const auto processes = snapshot();
    if (!processes) return std::nullopt;
    return applications::catalog::collect_matching_names(*processes, guarded_names);
}

bool store_preview_snapshot(std::optional<Candidates> candidates) {
    auto slot = preview_slot().lock();
    if (!slot) return false;
    **slot = std::move(candidates);
    return true;
}

CleanupCandidate preview(const DropboxCacheServices& services, const DiscoveryCallbacks& callbacks) {
    const auto started = Clock::now();
    // Cleared before any work, so a preview that ends early leaves no older list for clean to act
    // on.
    store_preview_snapshot(std::nullopt);
    // The placeholder's status is what the early returns below report, except where no info.json
    // exists; only a completed scan replaces its figures.
    CleanupCandidate candidate = placeholder_candidate(rule());
    std::optional<RootWithholding> withholding;
    // Every return goes through here, so the elapsed time and the withholding reason are also set
    // when the scan ends early.
    const auto finish = [&] {
        candidate.scan_elapsed_ms = shared::elapsed_ms(started);
        if (withholding) candidate.withheld = rule_execution::withheld_record(*withholding);
        return candidate;
    };
    // A copy of the caller's callbacks with one replaced: it keeps the first withholding for the
    // candidate and still forwards each one to the caller.
    DiscoveryCallbacks judged = callbacks;
    judged.withheld = [&](const WindowsPath& entry, const RootWithholding& withheld) {
        if (!withholding) withholding = withheld;
        if (callbacks.withheld) callbacks.withheld(entry, withheld);
    };
    auto found = discover(services, judged);
    if (!found) {
        // No info.json means the rule does not apply here. A cancelled scan takes neither branch
        // and returns the placeholder without a log entry.
        if (found.error() == DropboxDiscoveryError::NotFound) {
            candidate.status = CleanupCandidateStatus::NotApplicable;
            candidate.available = false;
        } else if (found.error() == DropboxDiscoveryError::Incomplete) {
            log::warn(log_target, "dropbox_cache_preview_limited reason=incompleteDiscovery");
        }
        return finish();
    }
    // Asked before the list is stored: when it is unknown whether the client runs, the slot stays
    // empty and clean has nothing to work on.
    const auto running = running_process_names(services.process_snapshot);
    if (!running) {
        log::warn(log_target, "dropbox_cache_preview_limited reason=processSnapshotUnavailable");
        return finish();
    }
    // Stores a copy of the full list, because the loop below still reads `found` and the reported
    // sources may be cut short.
    if (!store_preview_snapshot(*found)) {
        log::warn(log_target, "dropbox_cache_preview_limited reason=previewSnapshotUnavailable");
        return finish();
    }
    for (const auto& entry : *found) {
        candidate.bytes = saturating_add(candidate.bytes, entry.bytes);
        candidate.file_count = saturating_add(candidate.file_count, entry.file_count);
        // Continues instead of breaking, so that the entries beyond the cap still count in bytes
        // and file_count.
        if (candidate.sources.size() == max_listed_sources) continue;
        CleanupSource source;
        source.path = filesystem::path_identity::display_path(entry.path);
        source.bytes = entry.bytes;
        source.file_count = entry.file_count;
        source.modified_at_ms = entry.modified_at_ms;
        candidate.sources.push_back(std::move(source));
    }
    candidate.source_count = found->size();
    candidate.sources_truncated = found->size() > max_listed_sources;
    candidate.running_processes = *running;
    candidate.available = true;
    // A running client does not prevent selecting; the status RequiresClose tells the user what to
    // do first. An empty list is Clean even while the client runs.
    candidate.selectable = !found->empty();
    candidate.status = found->empty()      ? CleanupCandidateStatus::Clean
                       : !running->empty() ? CleanupCandidateStatus::RequiresClose
                                           : CleanupCandidateStatus::Found;
    return finish();
}

// A null selection means the whole stored list. The checks run from cheap to costly: stored list,
// selection, processes, repeated discovery, comparison. A refusal in one of them, like a dry run,
// leaves the stored preview in place, so clean can be called again without a new scan.
CleanupActionResult clean(const DropboxCacheServices& services, const ResolvedSourceSelection* selection, bool dry_run,
                          const shared::operation::OperationGuard& guard) {
    Candidates stored;
    {
        // The block releases the lock before the long discovery. The work goes on with a copy, and
        // store_preview_snapshot takes the same lock again after the deletion.
        auto slot = preview_slot().lock();
        if (!slot || !**slot) {
            log::warn(log_target, "dropbox_cache_preflight_failed reason=missingPreview");
            return preflight_failed(0);
        }
        // Three steps: the lock result, the guard inside it, then the optional list tested above.
        stored = ***slot;
    }
    Candidates selected;
    if (selection != nullptr) {
        ComparisonKeySet keys;
        // The selection is checked against the stored entries, not against the disk, so only
        // something the scan found can be chosen.
        for (const auto& entry : stored) keys.insert(filesystem::path_identity::comparison_key(entry.path));
        if (!check_selection_resolved(*selection, keys)) return preflight_failed(0);
        for (const auto& entry : stored)
            if (path_set_contains(*selection, entry.path)) selected.push_back(entry);
    } else {
        selected = stored;
    }
    std::uint64_t bytes_expected = 0;
    // Covers the selected entries only, although the comparison below covers the whole stored
    // list.
    for (const auto& entry : selected) bytes_expected = saturating_add(bytes_expected, entry.bytes);

    const auto running = running_process_names(services.process_snapshot);
    if (!running) {
        log::warn(log_target, "dropbox_cache_preflight_failed reason=processSnapshotUnavailable");
        return preflight_failed(bytes_expected);
    }
    if (!running->empty()) {
        auto out = result(CleanupActionStatus::Blocked, CleanupReasonCode::RunningProcesses, bytes_expected, 1);
        out.running_processes = *running;
        return out;
    }
    // The rediscovery judges the entries' repositories again: one the scan offered that holds the
    // user's work now leaves the cache unlike the scan's, and the rule says why (an entry the scan
    // withheld already, when none did).
    std::optional<RootWithholding> withholding;
    // True once the kept reason belongs to an entry the scan had offered. Such a reason replaces
    // one from an entry that was not offered and is then final: if X (not offered), Y (offered)
    // and Z (offered) are reported in turn, Y's reason is kept.
    bool offered_one = false;
    const auto rediscovered = discover(
        services, DiscoveryCallbacks{[&guard] { return guard.is_cancelled(); }, {}, {}, [&](const WindowsPath& entry, const RootWithholding& withheld) {
                      const bool offered = std::ranges::any_of(stored, [&](const auto& shown) { return same_path(shown.path, entry); });
                      if (withholding && (offered_one || !offered)) return;
                      withholding = withheld;
                      offered_one = offered;
                  }});
    const auto with_reason = [&withholding](CleanupActionResult out) {
        if (withholding) out.withheld = rule_execution::withheld_record(*withholding);
        return out;
    };
    if (!rediscovered) {
        log::warn(log_target, "dropbox_cache_preflight_failed reason=rediscoveryFailed");
        return preflight_failed(bytes_expected);
    }
    // Compares everything, not just the selection: one new, missing or changed entry anywhere
    // stops the clean. Going pairwise works because discover sorts both lists by the same rule.
    if (!std::ranges::equal(*rediscovered, stored, same_candidate)) {
        log::warn(log_target, "dropbox_cache_preflight_failed reason=candidateSnapshotChanged expected_count={} actual_count={}", stored.size(),
                  rediscovered->size());
        return with_reason(preflight_failed(bytes_expected));
    }
    // Placed after all checks, so a dry run is refused wherever a real run would be refused before
    // deleting.
    if (dry_run) return with_reason(result(CleanupActionStatus::Previewed, std::nullopt, bytes_expected));

    const auto summary = delete_candidates(services, selected, guard);
    // Done whatever the outcome, since the stored list describes the cache before the deletion.
    store_preview_snapshot(std::nullopt);
    log::info(log_target,
              "dropbox_cache_cleanup_finished candidate_count={} expected_bytes={} released_bytes={} affected_items={} failed_items={} "
              "cancelled={} process_snapshot_unavailable={} running_process_count={}",
              selected.size(), bytes_expected, summary.released_bytes, summary.affected_items, summary.failed_items, summary.cancelled,
              summary.process_snapshot_unavailable, summary.running_processes.size());
    return with_reason(summary_result(summary, bytes_expected));
}

}  // namespace quillfern::core::cleanup::cleaners::dropbox_cache
