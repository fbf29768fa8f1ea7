/*
 * Turns the platform's stream of file and directory candidates for a root into an index snapshot,
 * and returns it only when the received data agrees with the platform's own summary. The platform
 * calls back into one consumer, which filters files, records directory totals and remembers the
 * root's totals. Once the stream has ended, the counts and root totals are compared with the
 * summary, and progress is topped up to the final total. The index is moved into the result as the
 * last step, so a failure on the way discards everything gathered.
 */
#include "core/storage/traversal/native.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/exact_path.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/shared/saturating.hpp"
#include "core/storage/index/on_disk_size.hpp"
#include "core/storage/traversal/walk.hpp"

#include <algorithm>
#include <limits>

namespace quillfern::core::storage::traversal {

namespace {

using filesystem::SystemProtectionLevel;
using filesystem::WindowsPath;
using shared::saturating_add;
using shared::progress::OperationStage;

constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view analysis_stream_failure_prefix = "failed to consume the analysis stream: ";

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

// Files, file system, root, index, reporter and cancellation check are kept by reference, so they
// must outlive the consumer. The root's key is computed once because each candidate is compared
// with it.
LayoutCandidateConsumer::LayoutCandidateConsumer(const core::filesystem::FilesystemPort& files,
                                                 filesystem::FileSystem& file_system, const WindowsPath& root,
                                                 std::uint64_t scanned_at_ms, index::InMemoryIndex& index,
                                                 shared::progress::ScanProgressReporter& reporter,
                                                 const CancellationCheck& cancelled)
    : files_(files),
      file_system_(file_system),
      root_(root),
      root_key_(index::path_key(root)),
      scanned_at_ms_(scanned_at_ms),
      index_(index),
      reporter_(reporter),
      cancelled_(cancelled) {}

// Cancellation is polled before each candidate and comes back as an ordinary error text, which the
// caller has to tell apart from a real refusal.
std::expected<void, std::string> LayoutCandidateConsumer::accept(const FileLayoutCandidate& candidate) {
    if (cancelled_ && cancelled_()) return refuse(cancelled_message);
    if (const auto* file = std::get_if<LayoutFileCandidate>(&candidate)) return accept_file(*file);
    return accept_directory(std::get<LayoutDirectoryCandidate>(candidate));
}

std::expected<void, std::string> LayoutCandidateConsumer::accept_file(const LayoutFileCandidate& file) {
    // Counting comes before the filters, so skipped files are included and the count can be
    // compared with the summary's candidates. Testing for the largest value first keeps the
    // counter from wrapping to 0.
    if (file_candidates_ == largest) return refuse("the platform analysis candidate count overflowed");
    ++file_candidates_;
    index::PathKey key = index::path_key(file.path);
    // A file that fails a check from here on is passed over with success and the stream goes on,
    // whereas an unexpected directory ends it with an error.
    if (!index::key_at_or_below(key, root_key_)) return {};
    if (files_.is_protected_system_name(file.path, root_, SystemProtectionLevel::Standard)) return {};
    // Read name for name: a trailing dot or space never leads to a namesake.
    const WindowsPath exact = filesystem::exact_path(file.path);
    // The candidate supplies only the path; attributes, sizes, identity and link count come from
    // this read.
    auto information = filesystem::link_metadata(file_system_, exact);
    if (!information) return {};
    const auto metadata = information->entry_metadata();
    if ((metadata.attributes & not_a_large_file_candidate) != 0) return {};
    const std::uint64_t allocated = index::on_disk_bytes(files_, exact, metadata, information->allocation_size);
    // The floor is applied again to the size worked out here, so a file delivered as large enough
    // can still be left out.
    if (allocated < index::index_floor_bytes) return {};
    return index_.insert_large_file(
        std::move(key), index::LargeFileRecord{filesystem::metadata::modified_at_ms(metadata), allocated, metadata.size,
                                                scanned_identity_of(*information),
                                                std::max<std::uint32_t>(information->number_of_links, 1)});
}

std::expected<void, std::string> LayoutCandidateConsumer::accept_directory(const LayoutDirectoryCandidate& directory) {
    if (directory_candidates_ == largest) return refuse("the platform analysis directory count overflowed");
    ++directory_candidates_;
    constexpr std::string_view outside = "the platform analysis returned a directory outside the scan root";
    index::PathKey key = index::path_key(directory.path);
    if (!index::key_at_or_below(key, root_key_)) return refuse(outside);
    const bool is_root = key == root_key_;
    // The root is exempt from the protected-name test, so a scan can start at a folder whose own
    // name would be refused further down.
    if (!is_root && files_.is_protected_system_name(directory.path, root_, SystemProtectionLevel::Essential)) {
        return refuse(outside);
    }
    const index::DirectoryRecord record{directory.totals.allocated_bytes, directory.totals.logical_bytes,
                                        directory.totals.file_count,      directory.totals.skipped_count,
                                        scanned_at_ms_,                   std::nullopt};
    if (is_root) {
        // A second root record would make it unclear which totals to check against the summary.
        if (root_aggregate_) return refuse("the platform analysis returned the root directory more than once");
        root_aggregate_ = record;
    }
    reporter_.report(OperationStage::Analyzing, directory.path.text());
    return index_.insert_directory(std::move(key), record);
}

// Completed, unsupported and failed are all returned as values, so the caller can still fall back
// to another scan; the error side is kept for cancellation and for a stream that was refused or
// did not add up.
std::expected<NativeAnalysisOutcome, NativeAnalysisError> analyze_native(const ScanPlatform& platform,
                                                                        filesystem::FileSystem& file_system, const WindowsPath& root,
                                                                        std::uint64_t scanned_at_ms,
                                                                        std::optional<FilesystemChangeToken> change_token,
                                                                        shared::progress::ScanProgressReporter& reporter,
                                                                        const CancellationCheck& cancelled) {
    auto is_cancelled = [&] { return cancelled && cancelled(); };
    index::InMemoryIndex index(change_token);
    LayoutCandidateConsumer consumer(platform.files, file_system, root, scanned_at_ms, index, reporter, cancelled);
    std::uint64_t reported_files = 0, reported_bytes = 0;

    FileLayoutAnalysisRequest request{root, [](const WindowsPath&) { return false; }, index::index_floor_bytes,
                                      SystemProtectionLevel::Essential};
    auto outcome = platform.scans.analyze_file_layout(
        request, cancelled,
        [&](const WindowsPath& progress_root, std::uint64_t files, std::uint64_t bytes) {
            // Saturating sums stay at the largest value instead of wrapping to a small one that
            // would pass the comparison with the total below.
            reported_files = saturating_add(reported_files, files);
            reported_bytes = saturating_add(reported_bytes, bytes);
            reporter.record_items(OperationStage::Analyzing, progress_root.text(), files, bytes);
        },
        [&](FileLayoutCandidate candidate) { return consumer.accept(candidate); });

    // A consumer or validation failure, or the cancellation it may stand for.
    auto stream_failure = [&](std::string_view text) -> std::unexpected<NativeAnalysisError> {
        // The consumer's cancellation arrives here as plain text, so the check is asked again to
        // report it as cancelled and not as a failure.
        if (is_cancelled()) return std::unexpected(NativeAnalysisError{true, {}});
        return std::unexpected(NativeAnalysisError{false, std::string(analysis_stream_failure_prefix) + std::string(text)});
    };

    if (!outcome) {
        switch (outcome.error().kind) {
            case FileLayoutAnalysisError::Kind::Cancelled: return std::unexpected(NativeAnalysisError{true, {}});
            case FileLayoutAnalysisError::Kind::Unavailable: return NativeAnalysisFailed{outcome.error().text};
            case FileLayoutAnalysisError::Kind::Consumer: return stream_failure(outcome.error().text);
        }
    }
    // Success without a summary means the platform declined the root.
    if (!*outcome) return NativeAnalysisUnsupported{};
    const FileLayoutAnalysisSummary& summary = **outcome;

    const auto& root_aggregate = consumer.root_aggregate();
    if (!root_aggregate) return stream_failure("the platform analysis did not return a root aggregate");
    // DirectoryTotals takes logical bytes before allocated bytes, the reverse of DirectoryRecord,
    // so the order matters here.
    const DirectoryTotals received{root_aggregate->logical_bytes, root_aggregate->allocated_bytes, root_aggregate->file_count,
                                   root_aggregate->skipped_count};
    if (received != summary.root_totals) return stream_failure("the platform analysis root aggregate does not match its summary");
    if (consumer.directories_received() != summary.directories || consumer.files_received() != summary.candidates) {
        return stream_failure("the platform analysis record count does not match its summary");
    }
    // This must come before the subtraction below, which is unsigned and would wrap if progress
    // had passed the total.
    if (reported_files > summary.root_totals.file_count || reported_bytes > summary.root_totals.allocated_bytes) {
        return stream_failure("the platform analysis progress exceeds the validated total");
    }
    // Reports what progress left out: with 10 files in the total and 7 reported, 3 more are
    // recorded, and the byte difference goes with them.
    if (reported_files < summary.root_totals.file_count || reported_bytes < summary.root_totals.allocated_bytes) {
        reporter.record_items(OperationStage::Analyzing, root.text(), summary.root_totals.file_count - reported_files,
                              summary.root_totals.allocated_bytes - reported_bytes);
    }
    // The note has to be made before the index is moved into the snapshot.
    if (summary.linked_files > 0) index.note_linked_files();
    const index::DirectoryRecord root_record = *root_aggregate;
    return NativeAnalysisCompleted{index::ScanSnapshot{root_record, std::move(index)}, summary};
}

}  // namespace quillfern::core::storage::traversal
