/*
 * Implements a storage scan port that mixes scripted answers with those of a fallback port. Change
 * tracking and layout analysis go to callbacks and never reach the fallback; the large-file stream
 * and entry identities prefer a callback and then the fallback; the remaining operations know the
 * fallback alone. With neither available, each operation fails with the same text wrapped in its
 * own error type. Calls to the change tracking and layout methods are counted, and the roots of
 * change reads are kept under a mutex, so a test can check them even when scans run on several
 * threads.
 */
#include "tests/support/scripted_scan_port.hpp"

namespace quillfern::tests {

namespace {

constexpr const char* not_scripted_text = "not scripted in this test";

core::shared::PlatformError unavailable() {
    return core::shared::PlatformError::make(core::shared::PlatformErrorKind::Unsupported, not_scripted_text);
}

}  // namespace

// Volume identity and journal id are the same for each token made here, so change_token(1) and
// change_token(2) look like two positions in one journal and not like tokens of different volumes.
FilesystemChangeToken change_token(std::int64_t cursor) {
    FilesystemChangeToken token;
    token.volume_identity.fill(0x5A);
    token.journal_id = 7;
    token.next_cursor = cursor;
    return token;
}

FilesystemChangeValidation validation(FilesystemChangeStatus status, bool reusable) {
    return FilesystemChangeValidation::make(status, reusable);
}

std::vector<std::string> ScriptedScanPort::read_roots() const {
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // adding roots.
    std::lock_guard lock(mutex_);
    return read_roots_;
}

core::shared::PlatformResult<std::optional<FilesystemChangeToken>> ScriptedScanPort::capture_change_token(
    const WindowsPath& path) const {
    ++captures_;
    // Called without a test for emptiness: a test may replace this callback but not clear it,
    // since calling an empty std::function throws std::bad_function_call. The same holds for read
    // and layout.
    return capture(path);
}

core::shared::PlatformResult<FilesystemChangeValidation> ScriptedScanPort::read_changes_since(
    const WindowsPath& root, const FilesystemChangeToken& token, quillfern::core::shared::CancellationCheck cancelled) const {
    // Checked before counting, so a cancelled read leaves no trace in reads() or read_roots(). An
    // empty check means the call can't be cancelled.
    if (cancelled && cancelled()) {
        return std::unexpected(core::shared::PlatformError::make(core::shared::PlatformErrorKind::OperationFailed, "scan cancelled"));
    }
    ++reads_;
    {
        // The lock covers the append alone and is released before the script runs, so a script may
        // call read_roots() without blocking on itself.
        std::lock_guard lock(mutex_);
        read_roots_.push_back(root.text());
    }
    return read(root, token);
}

core::storage::FileLayoutOutcome ScriptedScanPort::analyze_file_layout(const core::storage::FileLayoutAnalysisRequest& request,
                                                                          quillfern::core::shared::CancellationCheck cancelled,
                                                                          core::storage::FileLayoutProgress on_progress,
                                                                          core::storage::FileLayoutConsumer consumer) const {
    // Counted ahead of the cancellation check, unlike a change read: a call that arrives already
    // cancelled still raises layouts() by one.
    ++layouts_;
    if (cancelled && cancelled()) {
        return std::unexpected(core::storage::FileLayoutAnalysisError{core::storage::FileLayoutAnalysisError::Kind::Cancelled, {}});
    }
    // The script gets no cancellation check; after the test above, stopping early is up to the
    // script.
    return layout(request, on_progress, consumer);
}

quillfern::core::shared::TextResult<quillfern::core::storage::DirectoryAggregate> ScriptedScanPort::aggregate_directory(
    const WindowsPath& root, quillfern::core::shared::CancellationCheck cancelled, quillfern::core::shared::ProgressSink<quillfern::core::storage::AggregateProgress> progress,
    std::span<const std::string_view> left_out, const quillfern::core::storage::OfferedBytes& offered,
    const quillfern::core::storage::ListedBatch& listed) const {
    if (!fallback) return std::unexpected(std::string(not_scripted_text));
    // The by-value callbacks are moved on because this method is done with them, while the span
    // and the references are passed through and need to stay valid only for the call.
    return fallback->aggregate_directory(root, std::move(cancelled), std::move(progress), left_out, offered, listed);
}

quillfern::core::shared::TextResult<quillfern::core::storage::DirectoryAggregate> ScriptedScanPort::aggregate_project_directory(
    const WindowsPath& root, quillfern::core::shared::CancellationCheck cancelled, quillfern::core::shared::ProgressSink<quillfern::core::storage::AggregateProgress> progress) const {
    if (!fallback) return std::unexpected(std::string(not_scripted_text));
    return fallback->aggregate_project_directory(root, std::move(cancelled), std::move(progress));
}

quillfern::core::shared::TextResult<quillfern::core::storage::PhysicalDirectoryListing> ScriptedScanPort::enumerate_physical_directories(
    const WindowsPath& directory, std::size_t maximum_entries, quillfern::core::shared::CancellationCheck cancelled) const {
    if (!fallback) return std::unexpected(std::string(not_scripted_text));
    return fallback->enumerate_physical_directories(directory, maximum_entries, std::move(cancelled));
}

core::storage::LargeFileStreamResult ScriptedScanPort::scan_large_files(const WindowsPath& root, std::uint64_t minimum_bytes,
                                                                           quillfern::core::shared::CancellationCheck cancelled,
                                                                           core::storage::LargeFileCandidateConsumer consumer) const {
    // The script wins even when a fallback is set, and it isn't given the cancellation check. It
    // borrows the consumer by reference, so it must not keep it past the call.
    if (stream) return stream(root, minimum_bytes, consumer);
    if (!fallback)
        return std::unexpected(core::storage::LargeFileStreamError{core::storage::LargeFileStreamError::Kind::RootEnumerationFailed, not_scripted_text});
    return fallback->scan_large_files(root, minimum_bytes, std::move(cancelled), std::move(consumer));
}

core::shared::PlatformResult<core::storage::DirectoryEntryIdentities> ScriptedScanPort::read_entry_identities(
    const WindowsPath& directory, quillfern::core::shared::CancellationCheck cancelled) const {
    if (identities) return identities(directory);
    if (!fallback) return std::unexpected(unavailable());
    return fallback->read_entry_identities(directory, std::move(cancelled));
}

quillfern::core::cleanup::cleaners::ProjectMarkerScanResult ScriptedScanPort::scan_project_markers(const quillfern::core::cleanup::cleaners::ProjectMarkerScanRequest& request,
                                                                             quillfern::core::shared::CancellationCheck cancelled,
                                                                             quillfern::core::cleanup::cleaners::ProjectDirectoryListed on_directory,
                                                                             quillfern::core::cleanup::cleaners::ProjectMarkerFound on_marker) const {
    // There is no callback for project markers, so a test that needs them has to supply a fallback
    // port.
    if (!fallback)
        return std::unexpected(core::cleanup::cleaners::ProjectMarkerScanError{core::cleanup::cleaners::ProjectMarkerScanError::Kind::Unavailable, not_scripted_text});
    return fallback->scan_project_markers(request, std::move(cancelled), std::move(on_directory), std::move(on_marker));
}

}  // namespace quillfern::tests
