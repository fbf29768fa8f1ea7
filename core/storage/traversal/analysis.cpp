/*
 * Measures how much space a folder or volume takes, from the cache when it has a usable snapshot
 * and otherwise by a scan. analyze drives the rest: it resolves and validates the root, asks the
 * cache, captures the cache revision and change token, scans, builds the result and then publishes
 * the snapshot. That order matters, because the revision and token have to predate the scan, and
 * publishing consumes the snapshot the result is built from. The operation's guard spans these
 * steps and ends before the result is registered with the sessions. The helpers for the root, the
 * token, publishing and errors also serve the large-file query.
 */
#include "core/storage/traversal/analysis.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/filesystem/folder_refusal.hpp"
#include "core/filesystem/name_rules.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/operation_scope.hpp"
#include "core/filesystem/validated_path.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"

#include <chrono>

namespace quillfern::core::storage::traversal {

namespace {

using filesystem::WindowsPath;
using shared::CoreError;
using shared::CoreErrorCode;
using shared::progress::OperationStage;

// Scans the root: the fast volume analysis when the platform offers it, else the walk.
shared::Result<index::ScanSnapshot> scan_for_analysis(const AnalysisServices& services, const WindowsPath& root,
                                                      std::uint64_t operation_id, std::uint64_t scanned_at_ms,
                                                      std::optional<FilesystemChangeToken> token,
                                                      shared::progress::ScanProgressReporter& reporter,
                                                      const CancellationCheck& cancelled) {
    const auto scan_started = std::chrono::steady_clock::now();
    auto native = analyze_native(services.platform, services.file_system, root, scanned_at_ms, token, reporter, cancelled);
    // Two sorts of failure are kept apart: an error in the expected, such as a cancellation, ends
    // the analysis, while a NativeAnalysisFailed value lets the walk below try the same root.
    if (!native) return std::unexpected(map_native_analysis_error(std::move(native.error())));
    if (auto* completed = std::get_if<NativeAnalysisCompleted>(&*native)) {
        const auto& summary = completed->summary;
        log::info(log_target,
                  "analysis_fast_scan_finished operation_id={} platform=windows root={} strategy={} pages={} entries={} "
                  "directories={} candidates={} logical_bytes={} allocated_bytes={} consumer_ms={} elapsed_ms={}",
                  operation_id, filesystem::metadata::path_log_label(root), summary.strategy, summary.pages, summary.entries,
                  summary.directories, summary.candidates, summary.root_totals.logical_bytes,
                  summary.root_totals.allocated_bytes, summary.consumer_ms, elapsed_ms(scan_started));
        return std::move(completed->snapshot);
    }
    // Any outcome other than a completed scan goes on to the walk. A failed one is logged first,
    // with a digest in place of the reason's text.
    if (auto* failed_scan = std::get_if<NativeAnalysisFailed>(&*native)) {
        log::warn(log_target, "analysis_scan_fallback operation_id={} platform=windows root={} reason=fast_scan_failed error_digest={}",
                  operation_id, filesystem::metadata::path_log_label(root), log::error_digest(failed_scan->reason));
    }
    // The walk gets the timestamp and token the fast scan got, so its snapshot is still dated from
    // before either scan began. It runs at Essential protection, where the large-file query walks
    // at Standard.
    auto walked = walk_scan_root(services.platform.files, services.file_system, root, filesystem::SystemProtectionLevel::Essential, scanned_at_ms,
                                 token, reporter, cancelled, services.walk);
    if (!walked) return std::unexpected(map_scan_error(std::move(walked.error())));
    return std::move(*walked);
}

}  // namespace

bool is_directory(filesystem::FileSystem& files, const WindowsPath& root) {
    // With links followed, a link is judged by its target, so a junction to a folder passes. A
    // root that cannot be opened or queried counts as no directory.
    auto handle = files.create_file(root, filesystem::OpenRequest::following_links());
    if (!handle) return false;
    auto information = files.file_information(*handle);
    return information && information->is_directory();
}

AnalysisServices process_services(const ScanPlatform& platform, filesystem::FileSystem& file_system) {
    // The file system, coordinator, cache and sessions are held by reference, so the given file
    // system must outlive the returned services. The walk options keep their defaults.
    return AnalysisServices{platform, file_system, shared::operation::OperationCoordinator::instance(), index::process_cache(),
                            analysis::process_sessions()};
}

shared::Result<WindowsPath> resolve_scan_root(const core::filesystem::FilesystemPort& files, const std::optional<std::string>& path) {
    if (!path || shared::unicode::is_blank(*path)) return files.system_drive_root();
    WindowsPath root(*path);
    // The length is tested before the names, so a path that breaks both rules is reported as too
    // long.
    if (filesystem::exceeds_longest_path(root))
        return std::unexpected(CoreError::make(CoreErrorCode::InvalidInput, std::string(filesystem::metadata::too_long_message)));
    if (const auto name = filesystem::first_forbidden_name(root))
        return std::unexpected(CoreError::make(CoreErrorCode::InvalidInput, std::string(invalid_path_message) + std::string(*name),
                                               shared::CoreErrorReason::InvalidPath));
    return root;
}

std::optional<FilesystemChangeToken> capture_change_token(const core::storage::StorageScanPort& scans,
                                                          const WindowsPath& root) {
    // A failed capture does not stop the scan, which then goes ahead without a token.
    auto token = scans.capture_change_token(root);
    if (token) return *token;
    log::warn(log_target, "filesystem_change_token_capture_failed platform=windows error_digest={}",
              log::error_digest(token.error().message));
    return std::nullopt;
}

std::expected<void, std::string> publish_snapshot(index::AnalysisIndexCache& cache, const WindowsPath& root,
                                                  index::ScanSnapshot snapshot, index::SnapshotCoverage coverage, bool refresh,
                                                  std::uint64_t generation, std::uint64_t expected_revision) {
    // The root record and the index are separate members, so moving the index out leaves the
    // record intact for the same call.
    auto published = cache.publish(root, snapshot.root, std::move(snapshot.index), coverage, refresh, generation, expected_revision);
    if (!published) return std::unexpected(std::move(published.error()));
    return {};
}

CoreError map_scan_error(std::string text) {
    // The comparison is exact: cancelled_message with anything before or after it would become
    // OperationFailed. Code that reports a cancellation as text therefore has to pass the bare
    // message.
    if (text == cancelled_message) return CoreError::make(CoreErrorCode::OperationCancelled, std::move(text));
    return CoreError::make(CoreErrorCode::OperationFailed, std::move(text));
}

CoreError map_native_analysis_error(NativeAnalysisError error) {
    // The flag decides, not the text. A cancelled error may come with an empty text, as the
    // large-file fallback sends it, because the message is supplied here.
    if (error.cancelled) return CoreError::make(CoreErrorCode::OperationCancelled, std::string(cancelled_message));
    return CoreError::make(CoreErrorCode::OperationFailed, std::move(error.text));
}

shared::Result<index::AnalysisScanResult> analyze(const AnalysisServices& services, const std::optional<std::string>& path,
                                                  bool refresh, shared::progress::ProgressSink progress) {
    auto begun = services.coordinator.begin(shared::operation::OperationKind::Analysis);
    if (!begun) return std::unexpected(std::move(begun.error()));
    // Held in an optional so that it can be ended by hand before the sessions are touched. The
    // returns inside the lambda below leave just the lambda, so they all still reach that reset,
    // and a path that did not call mark_completed ends as failed or cancelled.
    std::optional<shared::operation::OperationGuard> guard(std::move(*begun));
    const auto started = std::chrono::steady_clock::now();
    const std::stop_token stop = guard->cancellation_token();
    const CancellationCheck cancelled = [stop] { return stop.stop_requested(); };

    auto result = [&]() -> shared::Result<index::AnalysisScanResult> {
        auto requested = resolve_scan_root(services.platform.files, path);
        if (!requested) return std::unexpected(std::move(requested.error()));
        auto validated = filesystem::metadata::access_validated_path(services.file_system, *requested);
        if (!validated) return std::unexpected(filesystem::scan_root_error(services.file_system, *requested, std::move(validated.error().message)));
        const WindowsPath root = std::move(*validated);
        if (!is_directory(services.file_system, root)) return std::unexpected(CoreError::make(CoreErrorCode::InvalidInput, std::string(not_a_directory_message), shared::CoreErrorReason::NotAFolder));

        shared::progress::ScanProgressReporter reporter(std::move(progress), guard->id(), 0);
        if (!refresh) {
            auto reuse = services.cache.lookup(services.platform, root, index::CacheQueryKind::Analysis, cancelled);
            if (!reuse) return std::unexpected(map_scan_error(std::move(reuse.error())));
            if (*reuse) {
                auto cached = services.cache.read_analysis(services.platform.files, services.file_system, root);
                if (!cached) return shared::fail(CoreErrorCode::OperationFailed, std::move(cached.error()));
                // The lookup may allow reuse and the read still yield nothing, in which case the
                // scan below runs. A read error ends the analysis instead, where the large-file
                // query would log it and scan.
                if (*cached) {
                    guard->mark_completed();
                    return std::move(**cached);
                }
            }
        }

        const std::string root_text = root.text();
        reporter.report(OperationStage::Analyzing, root_text);
        const std::uint64_t scanned_at_ms = filesystem::metadata::now_unix_ms();
        // The revision and the token are taken before the scan starts, so they describe the state
        // it started from. Taken afterwards, they could cover changes that the scan had already
        // passed by.
        auto expected_revision = services.cache.current_revision();
        if (!expected_revision) return shared::fail(CoreErrorCode::OperationFailed, std::move(expected_revision.error()));
        auto token = capture_change_token(services.platform.scans, root);

        // The lambda limits the file operation scope to the scan itself; it is closed before the
        // result is built and published.
        auto snapshot = [&] {
            const filesystem::OperationScope file_operation(services.file_system);  // folders validated once for the whole scan
            return scan_for_analysis(services, root, guard->id(), scanned_at_ms, token, reporter, cancelled);
        }();
        if (!snapshot) return std::unexpected(std::move(snapshot.error()));
        reporter.emit_now(OperationStage::Analyzing, root_text);

        // The result must be built before the publish below, which moves the snapshot and its
        // index away.
        auto built = index::analysis_of_snapshot(services.platform.files, services.file_system, root, snapshot->root, snapshot->index);
        if (!built) return shared::fail(CoreErrorCode::OperationFailed, std::move(built.error()));
        if (auto published = publish_snapshot(services.cache, root, std::move(*snapshot), index::SnapshotCoverage::Complete,
                                              refresh, guard->id(), *expected_revision);
            !published) {
            return shared::fail(CoreErrorCode::OperationFailed, std::move(published.error()));
        }
        log::info(log_target, "analysis_scan_finished operation_id={} root={} total_bytes={} entry_count={} skipped_count={} elapsed_ms={}",
                  guard->id(), filesystem::metadata::path_log_label(root), built->total_bytes, built->entries.size(),
                  built->skipped_count, elapsed_ms(started));
        guard->mark_completed();
        return std::move(*built);
    }();
    guard.reset();  // ends the operation: completed, or failed or cancelled
    if (!result) return result;

    // Cached and fresh results both pass through here. The operation is over by now, so a failure
    // to register is returned to the caller without changing how the operation ended.
    auto registered = services.sessions.publish(std::move(*result));
    if (!registered) return shared::fail(CoreErrorCode::OperationFailed, std::move(registered.error()));
    return std::move(*registered);
}

}  // namespace quillfern::core::storage::traversal
