/*
 * Runs one duplicate-file scan from the requested folders to sorted groups, and publishes the
 * result to the session store. Candidates narrow step by step: files are collected by size,
 * aliases of one file are dropped, sizes left with one file go, and the rest is hashed. Cached
 * hashes are checked against change tokens before and after use, and hashing is repeated without
 * them if the second check fails. A stage that fails or is cancelled ends the scan at once, and
 * the totals are computed after the last change to the groups.
 */
#include "core/storage/duplicates/service.hpp"

#include "core/filesystem/folder_refusal.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/shared/unicode.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"
#include "core/shared/windows_path_text.hpp"
#include "core/storage/duplicates/cache_validation.hpp"
#include "core/storage/duplicates/candidates.hpp"
#include "core/storage/duplicates/directory_aggregation.hpp"
#include "core/storage/duplicates/hashing.hpp"
#include "core/storage/duplicates/identity.hpp"
#include "core/storage/duplicates/progress.hpp"
#include "core/storage/duplicates/schedule.hpp"
#include "core/storage/folder_standing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <unordered_set>

namespace quillfern::core::storage::duplicates {

namespace {

using cache_validation::CacheValidationPhase;
using filesystem::WindowsPath;
using filesystem::metadata::display_path;
using filesystem::metadata::path_log_label;
using shared::CoreError;
using shared::CoreErrorCode;
using shared::elapsed_ms;
using shared::saturating_add;
using shared::progress::OperationStage;
using Clock = std::chrono::steady_clock;

std::unexpected<CoreError> cancelled_error() {
    return std::unexpected(CoreError::make(CoreErrorCode::OperationCancelled, std::string(cancelled_message)));
}

// A stage that failed: the cancellation error when the operation was cancelled, else its text.
std::unexpected<CoreError> stage_failed(const shared::operation::OperationGuard& guard, std::string text) {
    // Cancellation wins over the text: a read error that surfaces after the user cancelled is
    // reported as cancelled too. The text is compared as well, for a stage that returns the
    // cancellation message while the guard's flag does not show it.
    if (guard.is_cancelled() || text == cancelled_message) return cancelled_error();
    return std::unexpected(CoreError::make(CoreErrorCode::OperationFailed, std::move(text)));
}

// Adds the time since `started` to a counter.
void add_elapsed(std::uint64_t& counter, Clock::time_point started) { counter = saturating_add(counter, elapsed_ms(started)); }

// Collects over all roots: the same instance serves each root in turn, so files of equal size
// under different roots meet in one map and the two counters are sums.
struct Enumeration {
    SizeMap sizes;
    std::uint64_t skipped = 0;
    std::uint64_t scanned_files = 0;
};

// Every root in order into one size map; the stats take the strategy of the last root that the
// layout scan enumerated. Fails with the enumeration's text.
std::expected<Enumeration, std::string> enumerate_roots(const DuplicateScanServices& services, const std::vector<WindowsPath>& roots,
                                                        std::uint64_t operation_id, std::uint64_t minimum_bytes,
                                                        std::size_t walkers, std::stop_token cancel,
                                                        DuplicateProgressEmitter& progress, DuplicateScanStats& stats) {
    Enumeration enumeration;
    // A minimum of 0 becomes 1, which puts zero-byte files below it. The hash cache is still asked
    // and written with the caller's own value, so both cache calls must keep using that one.
    const std::uint64_t effective_minimum = std::max<std::uint64_t>(minimum_bytes, 1);
    const auto application_folders = services.platform.files.application_folders();
    // Taken once for all roots and declared outside the loop, because each context receives a
    // pointer to it.
    const DeletionGuard keeper = DeletionGuard::take(services.file_system, DeletionGuard::folders_of(services.platform.files));
    for (std::size_t index = 0; index < roots.size(); ++index) {
        candidates::EnumerationContext context{services.platform,
                                               services.file_system,
                                               operation_id,
                                               index,
                                               effective_minimum,
                                               enumeration.sizes,
                                               enumeration.skipped,
                                               enumeration.scanned_files,
                                               cancel,
                                               progress,
                                               candidates::is_broad_scan_root(services.platform.files, roots[index]),
                                               walkers,
                                               application_folders,
                                               &keeper};
        auto strategy = candidates::enumerate_root(context, roots[index]);
        // The first root that fails ends the enumeration, and what earlier roots collected is
        // dropped with it.
        if (!strategy) return std::unexpected(std::move(strategy.error()));
        // A walked root leaves the field alone, so a layout scan followed by a walk still reports
        // the layout scan; the caller has set the walk as the default.
        if (*strategy != walk_strategy) stats.candidate_strategy = std::move(*strategy);
    }
    return enumeration;
}

// The file groups of every class of two or more copies, in class order.
std::vector<DuplicateFileGroup> build_file_groups(const core::filesystem::FilesystemPort& files,
                                                  filesystem::FileSystem& file_system,
                                                  const service::DuplicateHashOutcome& outcome,
                                                  const std::vector<DuplicateCandidate>& hashed, std::uint64_t& fallbacks) {
    std::vector<DuplicateFileGroup> groups;
    for (const auto& [key, members] : outcome.classes) {
        // A class that yields no group is left out, and the others keep their order. `fallbacks`
        // is a running count over all classes, which ends up in the scan's stats.
        if (auto group = service::build_file_group(files, file_system, key.bytes, key.hash, members, hashed, fallbacks)) {
            groups.push_back(std::move(*group));
        }
    }
    return groups;
}

// The folder copies that are, or hold, one of the machine's own folders, marked as the disk
// analysis names them; their groups count only the other copies as space to free.
void mark_own_folders(const filesystem::FilesystemPort& files, std::vector<DuplicateFileGroup>& groups) {
    for (auto& group : groups) {
        if (group.kind != DuplicateGroupKind::Directory) continue;
        bool own = false;
        for (auto& entry : group.entries) {
            // Builds the path from the entry's stored text, so this has to run before
            // use_display_paths rewrites it.
            const FolderStanding standing = folder_standing(files, filesystem::WindowsPath(entry.path));
            entry.is_protected = standing.is_protected;
            entry.user_folder = standing.user_folder;
            entry.holds_user_folder = standing.holds_user_folder;
            own = own || standing.own();
        }
        // Summed after the loop, when the marks of all entries are set. A group without an own
        // folder keeps the figure that the aggregation gave it.
        if (own) group.reclaimable_bytes = reclaimable_bytes_of(group.entries);
    }
}

// Rewrites the paths in place, so steps that need their stored form must come earlier. An empty
// reference folder stays empty and can still be told from a set one.
void use_display_paths(std::vector<DuplicateFileGroup>& groups) {
    for (auto& group : groups) {
        for (auto& entry : group.entries) {
            entry.path = shared::windows_path_text::display_text(entry.path);
            entry.parent_path = shared::windows_path_text::display_text(entry.parent_path);
            if (!entry.reference_folder.empty())
                entry.reference_folder = shared::windows_path_text::display_text(entry.reference_folder);
        }
    }
}

}  // namespace

// Binds the caller's platform and file system to the process-wide coordinator, hash cache and
// session store. The clock is not passed, so it keeps the default of the struct.
DuplicateScanServices process_scan_services(const ScanPlatform& platform, filesystem::FileSystem& file_system) {
    return DuplicateScanServices{platform, file_system, shared::operation::OperationCoordinator::instance(), hash_cache::process_cache(),
                                 session::process_store()};
}

// Builds one line of text: the event name, then " key=value" pairs in the order of the calls.
// `add` writes the leading space itself, so a new key needs no separator of its own.
std::string scan_finished_record(std::uint64_t operation_id, const DuplicateScanStats& stats) {
    fmt::memory_buffer out;
    auto add = [&out](std::string_view key, const auto& value) { fmt::format_to(std::back_inserter(out), " {}={}", key, value); };
    fmt::format_to(std::back_inserter(out), "duplicate_scan_finished operation_id={}", operation_id);
    add("root_count", stats.root_count);
    add("root_sample", log::quoted_list(stats.root_sample));
    add("candidate_strategy", stats.candidate_strategy);
    add("scanned_files", stats.scanned_files);
    add("duplicate_groups", stats.duplicate_groups);
    // The scan result carries all groups that were found, so both keys show the same number. The
    // limit applies to the stream alone, which `streamed_groups` reports.
    add("returned_groups", stats.duplicate_groups);
    add("duplicate_files", stats.duplicate_files);
    add("reclaimable_allocated_bytes", stats.reclaimable_allocated_bytes);
    add("skipped_count", stats.skipped_count);
    add("enumeration_ms", stats.enumeration_ms);
    add("group_identity_ms", stats.group_identity_ms);
    add("identity_hints", stats.identity_hints);
    add("identity_hints_verified", stats.identity_hints_verified);
    add("identity_hint_fallback_directories", stats.identity_hint_fallback_directories);
    add("identity_workers", stats.identity_workers);
    add("identity_peak_in_flight", stats.identity_peak_in_flight);
    add("sample_hash_ms", stats.hashing.sample_hash_ms);
    add("full_hash_ms", stats.hashing.full_hash_ms);
    add("allocation_measurement_ms", stats.allocation_measurement_ms);
    add("allocation_measurement_fallbacks", stats.allocation_measurement_fallbacks);
    add("result_sort_ms", stats.result_sort_ms);
    add("sample_plan", stats.sample_plan);
    add("size_candidates", stats.size_candidates);
    add("aliases_filtered", stats.aliases_filtered);
    add("identity_unavailable", stats.identity_unavailable);
    add("sample_candidates", stats.hashing.sample_candidates);
    add("sample_read_bytes", stats.hashing.sample_read_bytes);
    add("sample_workers", stats.hashing.sample_workers);
    add("sample_peak_in_flight", stats.hashing.sample_peak_in_flight);
    add("full_candidates", stats.hashing.full_candidates);
    add("full_read_bytes", stats.hashing.full_read_bytes);
    add("full_workers", stats.hashing.full_workers);
    add("full_peak_in_flight", stats.hashing.full_peak_in_flight);
    add("hash_queue_capacity", stats.hashing.hash_queue_capacity);
    add("fully_sparse_candidates", stats.hashing.fully_sparse_candidates);
    add("fully_sparse_groups", stats.hashing.fully_sparse_groups);
    add("fully_sparse_logical_bytes_skipped", stats.hashing.fully_sparse_logical_bytes_skipped);
    add("allocated_range_query_fallbacks", stats.hashing.allocated_range_query_fallbacks);
    add("cache_snapshot_found", stats.cache_snapshot_found);
    add("cache_candidate_matches", stats.hashing.cache_candidate_matches);
    add("sample_cache_hits", stats.hashing.sample_cache_hits);
    add("full_cache_hits", stats.hashing.full_cache_hits);
    add("cache_load_ms", stats.cache_load_ms);
    add("cache_validation_ms", stats.cache_validation_ms);
    add("cache_fallbacks", stats.cache_fallbacks);
    add("cache_write_entries", stats.cache_write_entries);
    add("cache_write_ms", stats.cache_write_ms);
    add("directory_candidates", stats.directory_candidates);
    add("directory_groups", stats.directory_groups);
    add("aggregated_file_entries", stats.aggregated_file_entries);
    add("directory_aggregation_ms", stats.directory_aggregation_ms);
    add("stream_batches", stats.stream_batches);
    add("streamed_groups", stats.streamed_groups);
    // Keeps "no group was streamed" apart from "the first came after 0 ms": the value reads None
    // in the first case and Some(0) in the second.
    add("first_stream_group_ms",
        stats.first_stream_group_ms ? fmt::format("Some({})", *stats.first_stream_group_ms) : std::string("None"));
    add("elapsed_ms", stats.elapsed_ms);
    return fmt::to_string(out);
}

// Runs the stages in sequence on the calling thread, apart from the cache validation in the
// background and the workers of single stages. An error from a stage leaves through stage_failed,
// so the caller sees either a cancellation or the stage's own text. Nothing is put in the session
// store here; find_duplicates does that.
shared::Result<DuplicateFileScanResult> scan(const DuplicateScanServices& services, const std::vector<std::string>& requested_roots,
                                             std::uint64_t minimum_bytes, shared::progress::ProgressSink progress,
                                             DuplicateGroupsCallback groups_callback) {
    const auto& files = services.platform.files;

    // The operation: its id is the scan id, its flag the cancellation every stage observes.
    auto begun = services.coordinator.begin(shared::operation::OperationKind::DuplicateFiles);
    if (!begun) return std::unexpected(std::move(begun.error()));
    // Locals are destroyed in reverse order, so whatever is declared below, the background
    // validation included, is gone before the guard is released.
    shared::operation::OperationGuard guard(std::move(*begun));
    const std::uint64_t operation_id = guard.id();
    const std::stop_token cancel = guard.cancellation_token();
    const auto scan_started = Clock::now();
    DuplicateScanStats stats;
    stats.candidate_strategy = std::string(walk_strategy);
    stats.sample_plan = std::string(hash_cache::sample_plan);

    auto normalized = candidates::normalize_scan_roots(services.file_system, requested_roots);
    if (!normalized) {
        // A root that is missing, names a file or cannot be reached is the request's fault: the
        // screen says which, and trying again cannot help.
        for (const std::string& text : requested_roots) {
            // A blank entry names no folder and must not be blamed for the failure. The first root
            // with a refusal gives the reason; when none has one, the failure is reported as that
            // of a stage.
            if (shared::unicode::is_blank(text)) continue;
            if (auto reason = filesystem::folder_refusal(services.file_system, WindowsPath(text)))
                return shared::fail(CoreErrorCode::InvalidInput, std::move(normalized.error()), reason);
        }
        return stage_failed(guard, std::move(normalized.error()));
    }
    const std::vector<WindowsPath> roots = std::move(*normalized);
    // The code below calls front() and back() on the roots, which needs at least one.
    if (roots.empty())
        return shared::fail(CoreErrorCode::InvalidInput, std::string(no_scan_root_message), shared::CoreErrorReason::EmptySelection);
    const std::string first_root = roots.front().text();
    stats.root_count = roots.size();
    // The log record names the first few roots, while `root_count` above still counts them all.
    for (std::size_t i = 0; i < roots.size() && i < root_sample_limit; ++i) stats.root_sample.push_back(path_log_label(roots[i]));

    const auto schedule = service::schedule_hash_workers(files, roots);
    log::info(service_log_target,
              "duplicate_hash_scheduler_configured operation_id={} hash_workers={} identity_workers={} device_classes={}", operation_id,
              schedule.hash_workers, schedule.identity_workers, schedule.device_classes);

    DuplicateProgressEmitter emitter(std::move(progress), operation_id, services.clock);
    DuplicateGroupStream stream(std::move(groups_callback), operation_id, services.clock);
    // Forced past the throttle, so the caller hears of the scan before the first stage runs.
    emitter.report(OperationStage::Analyzing, first_root, true);

    // This scan's change tokens (for publishing its hashes), then the last scan's cache, whose
    // tokens are validated in the background while candidates are enumerated and filtered.
    const cache_validation::ValidationServices validation{services.platform.scans, cache_validation::LogContext{operation_id}, cancel};
    // Captured before the first file is listed, so a change made during the scan falls after the
    // tokens and the checks at the end can notice it. With a later capture, a file altered in
    // between could be published with an outdated hash.
    const auto fresh_tokens = cache_validation::capture_tokens(validation, roots);
    std::optional<hash_cache::DuplicateHashCacheSnapshot> snapshot;
    std::optional<cache_validation::CacheValidationHandle> background;
    // A cache that cannot be loaded costs speed and nothing else: the error is logged and the scan
    // hashes the files itself.
    if (auto loaded = services.hash_cache.snapshot_for_scan(roots, minimum_bytes, hash_cache::sample_plan); !loaded) {
        cache_validation::log_cache_error(validation.log, "load", loaded.error());
    } else {
        stats.cache_load_ms = loaded->elapsed_ms;
        if (loaded->snapshot) {
            stats.cache_snapshot_found = 1;
            snapshot = std::move(loaded->snapshot);
            // If no validation starts, `validated` stays empty and hashing is never offered the
            // snapshot. The snapshot itself stays set, which matters to the publication step
            // below.
            if (auto spawned = cache_validation::spawn_validation(validation, snapshot->tokens)) background.emplace(std::move(*spawned));
        }
    }

    const auto enumeration_started = Clock::now();
    // Listing folders is metadata work like the identity stage's: as many walkers as it has workers.
    auto enumerated = enumerate_roots(services, roots, operation_id, minimum_bytes, static_cast<std::size_t>(schedule.identity_workers),
                                      cancel, emitter, stats);
    if (!enumerated) return stage_failed(guard, std::move(enumerated.error()));
    emitter.report_enumeration_done(roots.back().text());
    stats.enumeration_ms = elapsed_ms(enumeration_started);
    // Grows in three places: entries skipped while listing, files without an available identity,
    // and hashing failures. The sum saturates, so a huge count cannot wrap to a small one.
    std::uint64_t skipped = enumerated->skipped;
    stats.scanned_files = enumerated->scanned_files;

    auto size_classes = candidates::group_by_size(std::move(enumerated->sizes));
    stats.size_candidates = size_classes.size();
    const auto identity_started = Clock::now();
    // Comes before hashing, so a path dropped here is never read. Otherwise two names of one file
    // would match in content and look like a duplicate whose removal frees space.
    auto filtered = candidates::filter_identity_aliases(services.platform.scans, services.file_system, std::move(size_classes),
                                                        schedule.identity_workers,
                                                        cancel, emitter);
    if (!filtered) return stage_failed(guard, std::move(filtered.error()));
    stats.aliases_filtered = filtered->aliases_filtered;
    stats.identity_unavailable = filtered->identity_unavailable;
    stats.identity_workers = filtered->workers;
    stats.identity_peak_in_flight = filtered->peak_in_flight;
    stats.identity_hints = filtered->hinted;
    stats.identity_hints_verified = filtered->reverified;
    stats.identity_hint_fallback_directories = filtered->fallback_directories;
    if (filtered->fallback_directories != 0) {
        log::warn(service_log_target, "duplicate_identity_hint_fallback operation_id={} fallback_directories={} failure_samples={}",
                  operation_id, filtered->fallback_directories, log::quoted_list(filtered->failure_samples));
    }
    skipped = saturating_add(skipped, filtered->identity_unavailable);
    // The filter can leave a size with a single file: of two candidates of 5000 bytes, one may be
    // an alias of the other. The one that remains has no partner, so hashing it would be wasted.
    // The list must not change from here on, since group building and cache publication read the
    // hashing outcome together with it.
    const std::vector<DuplicateCandidate> hashed = candidates::keep_shared_sizes(std::move(filtered->kept));
    stats.group_identity_ms = elapsed_ms(identity_started);

    // The snapshot's hashes are offered only when its tokens proved clean up to now.
    std::optional<cache_validation::ValidatedCacheTokens> validated;
    if (background) {
        const auto started = Clock::now();
        auto joined = cache_validation::join_validation(*background);
        // Counts the time spent waiting here; what the validation did while files were listed and
        // filtered is not included.
        add_elapsed(stats.cache_validation_ms, started);
        // An error ends the scan, whereas a `validated` without a value just means that hashing
        // goes on without the snapshot.
        if (!joined) return stage_failed(guard, std::move(joined.error()));
        validated = std::move(*joined);
    }
    const service::HashingContext hashing{files, services.file_system, operation_id, cancel, emitter};
    // `validated` is set only through `background`, which exists only for a loaded snapshot, so
    // `*snapshot` holds a value whenever it is dereferenced.
    auto outcome = service::hash_candidates(hashed, schedule.hash_workers, validated ? &*snapshot : nullptr, hashing);
    if (!outcome) return stage_failed(guard, std::move(outcome.error()));

    // Hashes taken from the cache stand only when the roots stayed clean while hashing ran.
    bool confirmed_clean = false;
    // The join vouched for the roots up to the start of hashing; this second check covers the time
    // hashing took. Without validated tokens the flag stays false, which also rules out the
    // shortcut that skips publication.
    if (validated) {
        const auto started = Clock::now();
        auto clean = cache_validation::revalidate(validation, *validated, CacheValidationPhase::ExistingEnd);
        add_elapsed(stats.cache_validation_ms, started);
        if (!clean) return stage_failed(guard, std::move(clean.error()));
        confirmed_clean = *clean;
    }
    // Without a hit no hash came from the snapshot, so the outcome stands even if the roots
    // changed. A single hit is enough to distrust it: the outcome does not tell here which files
    // the change touched.
    if ((outcome->sample_cache_hits != 0 || outcome->full_cache_hits != 0) && !confirmed_clean) {
        stats.cache_fallbacks = 1;
        log::info(service_log_target, "duplicate_hash_cache_fallback operation_id={} reason=validation_failed", operation_id);
        // Hashes all candidates again, this time without a snapshot, and replaces the outcome as a
        // whole. Its counters and failures are those of the second run, and `cache_fallbacks` is
        // what still tells of the first.
        outcome = service::hash_candidates(hashed, schedule.hash_workers, nullptr, hashing);
        if (!outcome) return stage_failed(guard, std::move(outcome.error()));
    }
    // Copies just the counter base of the outcome. This and the failure logs wait until a possible
    // second run is over, so a discarded run is neither counted nor logged.
    stats.hashing = static_cast<const service::DuplicateHashCounters&>(*outcome);
    service::log_hash_stage_failures(outcome->sample_failures, operation_id, service::HashStageKind::Sample);
    service::log_hash_stage_failures(outcome->full_failures, operation_id, service::HashStageKind::Full);
    skipped = saturating_add(skipped, outcome->failure_count);

    // Publication: not when every hash came from a cache that stayed clean, nor without tokens.
    const bool all_from_cache = confirmed_clean && outcome->sample_cache_hits == outcome->sample_candidates &&
                                outcome->full_cache_hits == outcome->full_candidates;
    // With 10 of 10 sample hits and 4 of 4 full hits from a clean cache there is nothing new to
    // store. With 3 of 4 full hits the scan publishes, and so it does after a fallback, because
    // `confirmed_clean` is false then.
    if (!all_from_cache && fresh_tokens) {
        auto started = Clock::now();
        auto fresh = cache_validation::validate_now(validation, *fresh_tokens, CacheValidationPhase::FreshEnd);
        add_elapsed(stats.cache_validation_ms, started);
        if (!fresh) return stage_failed(guard, std::move(fresh.error()));
        // No value means that the tokens from the start of the scan could not be confirmed. That
        // is no failure: the scan keeps its result and leaves the cache unpublished.
        bool publish = fresh->has_value();
        // When no earlier snapshot was loaded, the tokens just validated are checked once more,
        // and a change seen between the two checks prevents publication. With a snapshot the first
        // check decides alone.
        if (publish && !snapshot) {
            started = Clock::now();
            auto still_clean = cache_validation::revalidate(validation, **fresh, CacheValidationPhase::FreshEnd);
            add_elapsed(stats.cache_validation_ms, started);
            if (!still_clean) return stage_failed(guard, std::move(still_clean.error()));
            publish = *still_clean;
        }
        if (publish) {
            // Stores the validated tokens along with the hashes; they are what a later scan
            // validates before it uses this cache.
            auto published = service::publish_hash_cache(services.hash_cache, (*fresh)->tokens, roots.size(), minimum_bytes, hashed,
                                                         *outcome, operation_id, cancel);
            if (!published) return stage_failed(guard, std::move(published.error()));
            // A success without a value means that nothing was written, so the two write figures
            // keep their initial values.
            if (*published) {
                stats.cache_write_entries = (*published)->entries;
                stats.cache_write_ms = (*published)->elapsed_ms;
            }
        }
    }

    const auto allocation_started = Clock::now();
    auto file_groups = build_file_groups(files, services.file_system, *outcome, hashed, stats.allocation_measurement_fallbacks);
    stats.allocation_measurement_ms = elapsed_ms(allocation_started);

    const auto aggregation_started = Clock::now();
    std::unordered_set<std::string> sparse_hashes;
    for (const auto& digest : outcome->fully_sparse_digests) sparse_hashes.insert(filesystem::metadata::digest_hex(digest));
    // Takes over the file groups and returns the list that replaces them, with folder groups in
    // it. `file_groups` is moved from and must not be read afterwards.
    auto aggregated =
        directory_aggregation::aggregate_directory_groups(files, services.file_system, roots, std::move(file_groups), sparse_hashes, cancel);
    if (!aggregated) return stage_failed(guard, std::move(aggregated.error()));
    stats.directory_candidates = aggregated->candidate_directory_count;
    stats.directory_groups = aggregated->directory_group_count;
    stats.aggregated_file_entries = aggregated->aggregated_file_entry_count;
    stats.directory_aggregation_ms = elapsed_ms(aggregation_started);

    DuplicateFileScanResult result;
    result.groups = std::move(aggregated->groups);
    // The order of the next steps matters. Marking needs the stored paths and can change a group's
    // reclaimable bytes; display text then replaces the paths; sorting works on the groups as the
    // caller will see them; the totals come last, so they include the changed figures.
    mark_own_folders(files, result.groups);
    use_display_paths(result.groups);
    const auto sort_started = Clock::now();
    sort_groups(result.groups);
    stats.result_sort_ms = elapsed_ms(sort_started);
    recompute_totals(result);

    // The stream gets a copy of the first groups in sorted order, at most `result_group_limit` of
    // them, while the result keeps all. The minimum also keeps the end iterator inside the vector
    // when there are fewer.
    const std::size_t streamed = std::min(result.groups.size(), result_group_limit);
    stream.push_groups(std::vector<DuplicateFileGroup>(result.groups.begin(), result.groups.begin() + streamed));
    stream.flush();
    // Read after flush(), so that a batch the stream was still holding is part of the figures.
    stats.first_stream_group_ms = stream.first_group_ms();
    stats.stream_batches = stream.batches();
    stats.streamed_groups = stream.streamed_groups();
    // Zero workers in both stages means that no file was hashed, and the last payload then stays
    // in the analyzing stage instead of naming one that never ran. It is forced, since the
    // throttle could otherwise swallow the final totals.
    const bool hashed_anything = outcome->sample_workers != 0 || outcome->full_workers != 0;
    emitter.report(hashed_anything ? OperationStage::HashingFiles : OperationStage::Analyzing, first_root, true,
                   result.duplicate_file_count, result.reclaimable_bytes);

    stats.duplicate_groups = result.total_group_count;
    stats.duplicate_files = result.duplicate_file_count;
    stats.reclaimable_allocated_bytes = result.reclaimable_bytes;
    stats.skipped_count = skipped;
    // The check spares building the long record when info logging is off; `elapsed_ms` is needed
    // for nothing else.
    if (log::enabled(log::Level::Info)) {
        stats.elapsed_ms = elapsed_ms(scan_started);
        log::write(log::Level::Info, service_log_target, scan_finished_record(operation_id, stats));
    }

    // Reached after the last exit that can fail, so a scan that stopped early is never marked as
    // completed.
    guard.mark_completed();
    // The same id went out with the progress payloads and the group stream, which lets the caller
    // match them to this result.
    result.scan_id = operation_id;
    for (const auto& root : roots) result.roots.push_back(display_path(root));
    // A reading of the injected wall clock, unlike the durations above, which use the steady clock
    // and are not disturbed when the system time is set.
    result.scanned_at_ms = services.clock();
    result.scanned_file_count = stats.scanned_files;
    result.skipped_count = skipped;
    return result;
}

// Wraps scan() with the session store. The old session is cleared first, so a scan that fails or
// is cancelled leaves no earlier result behind that could pass for its own; if clearing fails, no
// scan starts.
shared::Result<DuplicateFileScanResult> find_duplicates(const DuplicateScanServices& services,
                                                        const std::vector<std::string>& roots, std::uint64_t minimum_bytes,
                                                        shared::progress::ProgressSink progress, DuplicateGroupsCallback groups) {
    if (auto cleared = services.sessions.clear(); !cleared) {
        return shared::fail(CoreErrorCode::OperationFailed, std::string(session_unavailable_message));
    }
    auto result = scan(services, roots, minimum_bytes, std::move(progress), std::move(groups));
    if (!result) return result;
    // The result is moved into the store, and the caller gets what the store hands back. A
    // finished scan that cannot be published is therefore reported as failed.
    auto published = services.sessions.publish(std::move(*result));
    if (!published) return shared::fail(CoreErrorCode::OperationFailed, std::move(published.error()));
    return std::move(*published);
}

}  // namespace quillfern::core::storage::duplicates
