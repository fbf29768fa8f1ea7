/*
 * Finds the files under a root that take at least a given amount of space. query_large_files holds
 * the operation, resolves the root and answers from the cache if it can; otherwise
 * scan_for_large_files tries the platform's candidate stream, then the fast volume analysis, then
 * a directory walk. Streamed candidates pass one by one through accept_streamed_candidate, which
 * measures them and adds up the root's totals in a StreamConsumerState. The source that succeeds
 * yields a snapshot and its coverage, and the result is read from that snapshot before it goes to
 * the cache. A cancellation ends the query instead of moving it on to the next source.
 */
#include "core/storage/traversal/large_files.hpp"

#include "core/filesystem/exact_path.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/folder_refusal.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/operation_scope.hpp"
#include "core/filesystem/validated_path.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"

#include <algorithm>

namespace quillfern::core::storage::traversal {

namespace {

using filesystem::SystemProtectionLevel;
using filesystem::WindowsPath;
using filesystem::metadata::path_log_label;
using shared::saturating_add;
using shared::CoreError;
using shared::CoreErrorCode;
using shared::progress::OperationStage;

// The prefix also keeps a consumer's error text from equalling cancelled_message, so
// map_scan_error turns it into OperationFailed.
constexpr std::string_view candidate_stream_failure_prefix = "failed to consume the candidate stream: ";

// Scans the root: the candidate stream, else the fast volume analysis, else the walk.
shared::Result<std::pair<index::ScanSnapshot, index::SnapshotCoverage>> scan_for_large_files(
    const AnalysisServices& services, const WindowsPath& root, std::uint64_t operation_id, std::uint64_t scanned_at_ms,
    std::optional<FilesystemChangeToken> token, shared::progress::ScanProgressReporter& reporter,
    const CancellationCheck& cancelled) {
    const auto stream_started = std::chrono::steady_clock::now();
    // The stream runs with the index floor, not the caller's minimum. The snapshot that reaches
    // the cache therefore does not depend on what this query asked for, and can serve a later one
    // with a smaller minimum.
    auto streamed = stream_large_files(services.platform, services.file_system, root, index::index_floor_bytes, scanned_at_ms, token, reporter, cancelled);
    // An error here is a cancellation or a consumer failure and ends the query. A stream that
    // could not enumerate the root comes back as a LargeFileStreamFailed value and leads to the
    // fallback below.
    if (!streamed) return std::unexpected(map_scan_error(std::move(streamed.error())));
    if (auto* completed = std::get_if<LargeFileStreamCompleted>(&*streamed)) {
        const auto& summary = completed->summary;
        // Logged before the return below, because the skipped count is read from the snapshot that
        // the return moves away.
        log::info(log_target,
                  "large_file_fast_scan_finished operation_id={} platform=windows root={} strategy={} candidate_count={} "
                  "valid_count={} skipped_count={} producer_backpressure_ms={} peak_in_flight_candidates={} elapsed_ms={}",
                  operation_id, path_log_label(root), summary.strategy, summary.candidate_count, completed->records_inserted,
                  completed->snapshot.root.skipped_count, summary.producer_backpressure_ms,
                  summary.peak_in_flight_candidates, elapsed_ms(stream_started));
        // The stream records files at or above the floor and a single directory record, the
        // root's, so the snapshot cannot pass for a complete analysis.
        return std::pair{std::move(completed->snapshot), index::SnapshotCoverage::LargeFilesOnly};
    }
    // stream_large_files returns either a completed or a failed outcome, and the completed one has
    // returned above, so std::get finds its alternative here.
    log::warn(log_target, "large_file_scan_fallback operation_id={} platform=windows root={} reason=fast_scan_failed error_digest={}",
              operation_id, path_log_label(root), log::error_digest(std::get<LargeFileStreamFailed>(*streamed).reason));
    auto fallback = analyze_native_for_large_files(services, root, scanned_at_ms, token, reporter, cancelled);
    if (!fallback) return std::unexpected(map_native_analysis_error(std::move(fallback.error())));
    return std::move(*fallback);
}

}  // namespace

std::expected<void, std::string> accept_streamed_candidate(StreamConsumerState& state, const WindowsPath& path) {
    // The check may be an empty function, hence the first test. The bare message is returned so
    // that it can still be recognised as a cancellation.
    if (state.cancelled && state.cancelled()) return std::unexpected(std::string(cancelled_message));
    // A skip returns success: one unusable candidate is counted and the stream goes on. The count
    // saturates, so at its maximum it stays there instead of wrapping to 0.
    auto skip = [&]() -> std::expected<void, std::string> {
        state.root_record.skipped_count = saturating_add(state.root_record.skipped_count, 1);
        return {};
    };
    index::PathKey key = index::path_key(path);
    // A candidate outside the root is dropped here, since its bytes would otherwise be added to
    // the root's totals.
    if (!index::key_at_or_below(key, state.root_key)) return skip();
    if (state.files.is_protected_system_name(path, state.root, SystemProtectionLevel::Standard)) return skip();
    // Read name for name: a trailing dot or space never leads to a namesake.
    const WindowsPath exact = filesystem::exact_path(path);
    // A candidate whose metadata cannot be read, for instance because the file was deleted after
    // the platform listed it, is a skip and not a failure of the scan.
    auto information = filesystem::link_metadata(state.file_system, exact);
    if (!information) return skip();
    const auto metadata = information->entry_metadata();
    if ((metadata.attributes & not_a_large_file_candidate) != 0) return skip();
    const std::uint64_t allocated = state.files.allocated_size(exact, metadata);
    // The floor applies to allocated size, not logical size, and a file under it is left out
    // without being counted as skipped. With a floor of 100, a file of 500 logical and 80
    // allocated bytes is dropped, while one with exactly 100 allocated bytes is kept.
    if (allocated < state.floor) return {};
    state.reporter.record_item(OperationStage::Analyzing, path.text(), allocated);
    state.root_record.allocated_bytes = saturating_add(state.root_record.allocated_bytes, allocated);
    state.root_record.logical_bytes = saturating_add(state.root_record.logical_bytes, metadata.size);
    state.root_record.file_count = saturating_add(state.root_record.file_count, 1);
    // The key comes from the path as the platform gave it, while the sizes were read through the
    // exact path. A link count of 0 is stored as 1; a count of 3 stays 3.
    auto inserted = state.index.insert_large_file(
        std::move(key), index::LargeFileRecord{filesystem::metadata::modified_at_ms(metadata), allocated, metadata.size,
                                                scanned_identity_of(*information),
                                                std::max<std::uint32_t>(information->number_of_links, 1)});
    // Unlike a skip, a failed insert is returned as an error, because the totals above already
    // include this file and would no longer match the index.
    if (!inserted) return inserted;
    state.records_inserted = saturating_add(state.records_inserted, 1);
    return {};
}

std::expected<LargeFileStreamOutcome, std::string> stream_large_files(const ScanPlatform& platform,
                                                                      filesystem::FileSystem& file_system, const WindowsPath& root,
                                                                      std::uint64_t floor, std::uint64_t scanned_at_ms,
                                                                      std::optional<FilesystemChangeToken> change_token,
                                                                      shared::progress::ScanProgressReporter& reporter,
                                                                      const CancellationCheck& cancelled) {
    // Cancellation is checked first because a cancelled consumer may surface as an ordinary
    // consumer error. The bare message then goes out without the prefix, as map_scan_error needs
    // it.
    auto consumer_failure = [&](std::string_view text) -> std::unexpected<std::string> {
        if (cancelled && cancelled()) return std::unexpected(std::string(cancelled_message));
        return std::unexpected(std::string(candidate_stream_failure_prefix) + std::string(text));
    };
    index::InMemoryIndex index(change_token);
    // The metadata itself is not used; the read makes an unreadable root fail before the stream
    // starts.
    if (auto root_metadata = filesystem::link_metadata(file_system, root); !root_metadata) {
        return consumer_failure("failed to read scan-root metadata: " + shared::io_error_text(root_metadata.error()));
    }
    StreamConsumerState state{platform.files, file_system, root, index::path_key(root), index::DirectoryRecord{}, reporter, cancelled,
                              floor, 0, index};
    state.root_record.scanned_at_ms = scanned_at_ms;
    // The platform gets the floor too, yet the callback measures every candidate that passes its
    // earlier checks again, so the totals rest on those readings and not on the platform's.
    auto streamed = platform.scans.scan_large_files(root, floor, cancelled, [&state](WindowsPath candidate) {
        return accept_streamed_candidate(state, candidate);
    });
    if (!streamed) {
        // Every case returns. A new kind needs a case that returns as well, because the code below
        // dereferences streamed as a success.
        switch (streamed.error().kind) {
            case LargeFileStreamError::Kind::Cancelled: return std::unexpected(std::string(cancelled_message));
            // Returned as a value, not as an error, which is what lets the caller try the fast
            // volume analysis next.
            case LargeFileStreamError::Kind::RootEnumerationFailed: return LargeFileStreamFailed{streamed.error().message};
            case LargeFileStreamError::Kind::Consumer: return consumer_failure(streamed.error().message);
        }
    }
    // Adds the platform's own skips to those counted by the callback: 3 here and 2 there give 5.
    // This has to come before the record is stored in the index and the snapshot, so that both
    // carry the same count.
    state.root_record.skipped_count = saturating_add(state.root_record.skipped_count, streamed->skipped_count);
    // The root's record goes in last, since its totals are final only once the stream has ended.
    if (auto inserted = index.insert_directory(state.root_key, state.root_record); !inserted) {
        return consumer_failure(inserted.error());
    }
    return LargeFileStreamCompleted{index::ScanSnapshot{state.root_record, std::move(index)}, std::move(*streamed),
                                    state.records_inserted};
}

std::expected<std::pair<index::ScanSnapshot, index::SnapshotCoverage>, NativeAnalysisError> analyze_native_for_large_files(
    const AnalysisServices& services, const WindowsPath& root, std::uint64_t scanned_at_ms,
    std::optional<FilesystemChangeToken> change_token, shared::progress::ScanProgressReporter& reporter,
    const CancellationCheck& cancelled) {
    auto native = analyze_native(services.platform, services.file_system, root, scanned_at_ms, change_token, reporter, cancelled);
    if (!native) return std::unexpected(std::move(native.error()));
    if (auto* completed = std::get_if<NativeAnalysisCompleted>(&*native)) {
        const auto& summary = completed->summary;
        log::info(log_target,
                  "large_file_native_analysis_finished strategy={} pages={} entries={} directories={} candidates={} consumer_ms={}",
                  summary.strategy, summary.pages, summary.entries, summary.directories, summary.candidates,
                  summary.consumer_ms);
        return std::pair{std::move(completed->snapshot), index::SnapshotCoverage::Complete};
    }
    if (auto* failed_scan = std::get_if<NativeAnalysisFailed>(&*native)) {
        log::warn(log_target, "large_file_native_analysis_fallback platform=windows root={} error_digest={}", path_log_label(root),
                  log::error_digest(failed_scan->reason));
    }
    // The last resort, reached when the fast analysis did not complete. Its snapshot is marked
    // LargeFilesOnly, whereas the fast analysis above yields a Complete one.
    auto walked = walk_scan_root(services.platform.files, services.file_system, root, SystemProtectionLevel::Standard, scanned_at_ms, change_token,
                                 reporter, cancelled, services.walk);
    if (!walked) {
        // The walk reports cancellation as text, but this function's error type has a flag for it.
        // Without this translation, map_native_analysis_error would report a cancelled walk as a
        // failed operation.
        if (walked.error() == cancelled_message) return std::unexpected(NativeAnalysisError{true, {}});
        return std::unexpected(NativeAnalysisError{false, std::move(walked.error())});
    }
    return std::pair{std::move(*walked), index::SnapshotCoverage::LargeFilesOnly};
}

shared::Result<index::LargeFileScanResult> query_large_files(const AnalysisServices& services,
                                                             const std::optional<std::string>& path,
                                                             std::uint64_t minimum_bytes, bool refresh,
                                                             shared::progress::ProgressSink progress) {
    auto begun = services.coordinator.begin(shared::operation::OperationKind::LargeFiles);
    if (!begun) return std::unexpected(std::move(begun.error()));
    // The guard lives until the function returns. Just the two successful paths mark it completed,
    // so an early return ends the operation as failed or cancelled.
    shared::operation::OperationGuard guard(std::move(*begun));
    const std::stop_token stop = guard.cancellation_token();
    const CancellationCheck cancelled = [stop] { return stop.stop_requested(); };

    auto requested = resolve_scan_root(services.platform.files, path);
    if (!requested) return std::unexpected(std::move(requested.error()));
    auto validated = filesystem::metadata::access_validated_path(services.file_system, *requested);
    if (!validated) return std::unexpected(filesystem::scan_root_error(services.file_system, *requested, std::move(validated.error().message)));
    const WindowsPath root = std::move(*validated);
    if (!is_directory(services.file_system, root)) return std::unexpected(CoreError::make(CoreErrorCode::InvalidInput, std::string(scan_root_not_a_directory_message), shared::CoreErrorReason::NotAFolder));
    // The index holds nothing below its floor, so a smaller request is raised to it. With a floor
    // of 100, a request for 30 becomes 100 and one for 500 stays 500.
    const std::uint64_t effective_minimum = std::max(minimum_bytes, index::index_floor_bytes);

    shared::progress::ScanProgressReporter reporter(std::move(progress), guard.id(), 0);
    bool cache_reused = false;
    if (!refresh) {
        auto reuse = services.cache.lookup(services.platform, root, index::CacheQueryKind::LargeFiles, cancelled);
        if (!reuse) return std::unexpected(map_scan_error(std::move(reuse.error())));
        cache_reused = *reuse;
    }
    // Written before the cache is read, so cache_reused=true means that the lookup allowed reuse;
    // the read below may still fail and lead to a scan.
    log::info(log_target,
              "large_file_query_started operation_id={} root={} requested_minimum_bytes={} result_minimum_bytes={} "
              "index_floor_bytes={} refresh={} cache_reused={}",
              guard.id(), path_log_label(root), minimum_bytes, effective_minimum, index::index_floor_bytes, refresh, cache_reused);
    if (cache_reused) {
        auto cached = services.cache.read_large_files(services.platform.files, root, effective_minimum);
        // A cached snapshot that cannot be read is no reason to fail: the error is logged and the
        // query goes on as if nothing had been cached.
        if (cached) {
            guard.mark_completed();
            return std::move(*cached);
        }
        log::warn(log_target, "large_file_cache_read_fallback operation_id={} error_digest={}", guard.id(),
                  log::error_digest(cached.error()));
    }

    const std::string root_text = root.text();
    reporter.report(OperationStage::Analyzing, root_text);
    const std::uint64_t scanned_at_ms = filesystem::metadata::now_unix_ms();
    // Captured before the scan, together with the token, and handed to the publish at the end, so
    // the cache is given the revision this scan started from.
    auto expected_revision = services.cache.current_revision();
    if (!expected_revision) return shared::fail(CoreErrorCode::OperationFailed, std::move(expected_revision.error()));
    auto token = capture_change_token(services.platform.scans, root);

    auto scanned = [&] {
        const filesystem::OperationScope file_operation(services.file_system);  // folders validated once for the whole scan
        return scan_for_large_files(services, root, guard.id(), scanned_at_ms, token, reporter, cancelled);
    }();
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    reporter.emit_now(OperationStage::Analyzing, root_text);
    // These names refer into scanned and copy nothing, so moving snapshot below empties the
    // scanned value itself.
    auto& [snapshot, coverage] = *scanned;

    // Has to run before the publish, which moves the snapshot away. The caller's minimum is
    // applied here, to the result alone; the cache receives the files down to the floor.
    auto result = index::large_files_of_snapshot(services.platform.files, root, snapshot.root, snapshot.index, effective_minimum);
    // A failed publish fails the whole query even though the result is ready, and the guard is
    // then left unmarked.
    if (auto published = publish_snapshot(services.cache, root, std::move(snapshot), coverage, refresh, guard.id(), *expected_revision);
        !published) {
        return shared::fail(CoreErrorCode::OperationFailed, std::move(published.error()));
    }
    guard.mark_completed();
    return result;
}

}  // namespace quillfern::core::storage::traversal
