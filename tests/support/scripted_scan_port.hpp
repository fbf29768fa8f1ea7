/*
 * Gives scan tests one object to script, pass on as the port and question afterwards. Callbacks
 * and the fallback pointer are public and read without a lock, so a test sets them before scans
 * start on other threads. The counters are atomic and the list of read roots has a mutex, which
 * allows them to be read during a scan. A derived class can choose the fallback through the
 * constructor and leave the scripting to the test.
 */
#pragma once
// A StorageScanPort whose change tracking and file-layout analysis a test scripts; the other
// operations go to `fallback`, and without one they fail as unavailable. It depends on the core
// only; tests/support/scripted_scan_platform.hpp gives the same port over the Windows adapter.
//
//   ScriptedScanPort scans;
//   scans.capture = [](const WindowsPath&) { return token(1); };
//   scans.read = [](const WindowsPath&, const FilesystemChangeToken&) { return clean(); };
#include "core/storage/scan_port.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace quillfern::tests {

using core::filesystem::WindowsPath;
using core::storage::FilesystemChangeStatus;
using core::storage::FilesystemChangeToken;
using core::storage::FilesystemChangeValidation;

// A token whose cursor tells tokens apart.
FilesystemChangeToken change_token(std::int64_t cursor);
// Reusable has to be asked for: validation(status) passes false whatever the status is.
FilesystemChangeValidation validation(FilesystemChangeStatus status, bool reusable = false);

class ScriptedScanPort : public quillfern::core::storage::StorageScanPort {
public:
    ScriptedScanPort() = default;
    // The pointer is borrowed, not owned: the port behind it must outlive this object. A null
    // pointer is allowed and acts like the default constructor.
    explicit ScriptedScanPort(const core::storage::StorageScanPort* fallback) : fallback(fallback) {}
    // The mutex and atomics can't be copied anyway. Declaring these also leaves the class without
    // moves, so the object stays at one address for code that holds a pointer or reference to it.
    ScriptedScanPort(const ScriptedScanPort&) = delete;
    ScriptedScanPort& operator=(const ScriptedScanPort&) = delete;

    // Answers what the test does not script; none: those operations fail as unavailable.
    const core::storage::StorageScanPort* fallback = nullptr;

    using Capture = std::function<core::shared::PlatformResult<std::optional<FilesystemChangeToken>>(const WindowsPath&)>;
    using Read = std::function<core::shared::PlatformResult<FilesystemChangeValidation>(const WindowsPath&,
                                                                                         const FilesystemChangeToken&)>;
    using Layout = std::function<core::storage::FileLayoutOutcome(const core::storage::FileLayoutAnalysisRequest&,
                                                                  const core::storage::FileLayoutProgress&,
                                                                  const core::storage::FileLayoutConsumer&)>;

    // Defaults: no token, history unavailable, the layout analysis declines.
    Capture capture = [](const WindowsPath&) { return std::optional<FilesystemChangeToken>(); };
    // A successful result that carries a status, not an error: callers meet the case where reading
    // worked but the history can't be used.
    Read read = [](const WindowsPath&, const FilesystemChangeToken&) {
        return validation(FilesystemChangeStatus::HistoryUnavailable);
    };
    // The nullopt is a success without a value, which sets declining apart from the error a
    // cancelled analysis returns.
    Layout layout = [](const core::storage::FileLayoutAnalysisRequest&, const core::storage::FileLayoutProgress&,
                       const core::storage::FileLayoutConsumer&) -> core::storage::FileLayoutOutcome { return std::nullopt; };

    // The large-file candidate stream; unset: the fallback's.
    using Stream = std::function<core::storage::LargeFileStreamResult(const WindowsPath&, std::uint64_t,
                                                                      const core::storage::LargeFileCandidateConsumer&)>;
    // Takes precedence over the fallback when set. It receives the root, the minimum size and the
    // consumer, and delivers candidates by calling the consumer itself.
    Stream stream;

    // Counts each capture call, whatever the callback answers.
    int captures() const { return captures_; }
    // Leaves out reads that were cancelled on entry, so it matches the number of recorded roots
    // once no read is in progress.
    int reads() const { return reads_; }
    // Includes analyses that were cancelled on entry, so it can exceed the number of times the
    // layout callback ran.
    int layouts() const { return layouts_; }
    // The roots the journal was read for, in order.
    std::vector<std::string> read_roots() const;

    core::shared::PlatformResult<std::optional<FilesystemChangeToken>> capture_change_token(const WindowsPath& path) const override;
    core::shared::PlatformResult<FilesystemChangeValidation> read_changes_since(const WindowsPath& root,
                                                                                const FilesystemChangeToken& token,
                                                                                quillfern::core::shared::CancellationCheck cancelled) const override;
    core::storage::FileLayoutOutcome analyze_file_layout(const core::storage::FileLayoutAnalysisRequest& request,
                                                         quillfern::core::shared::CancellationCheck cancelled,
                                                         core::storage::FileLayoutProgress on_progress,
                                                         core::storage::FileLayoutConsumer consumer) const override;

    // Default arguments follow the static type of the call: these apply to calls through
    // ScriptedScanPort, while a call through a StorageScanPort reference uses whatever the base
    // declares.
    quillfern::core::shared::TextResult<quillfern::core::storage::DirectoryAggregate> aggregate_directory(
        const WindowsPath& root, quillfern::core::shared::CancellationCheck cancelled,
        quillfern::core::shared::ProgressSink<quillfern::core::storage::AggregateProgress> progress,
        std::span<const std::string_view> left_out, const quillfern::core::storage::OfferedBytes& offered = {},
        const quillfern::core::storage::ListedBatch& listed = {}) const override;
    quillfern::core::shared::TextResult<quillfern::core::storage::DirectoryAggregate> aggregate_project_directory(
        const WindowsPath& root, quillfern::core::shared::CancellationCheck cancelled,
        quillfern::core::shared::ProgressSink<quillfern::core::storage::AggregateProgress> progress) const override;
    quillfern::core::shared::TextResult<quillfern::core::storage::PhysicalDirectoryListing> enumerate_physical_directories(
        const WindowsPath& directory, std::size_t maximum_entries, quillfern::core::shared::CancellationCheck cancelled) const override;
    core::storage::LargeFileStreamResult scan_large_files(const WindowsPath& root, std::uint64_t minimum_bytes,
                                                          quillfern::core::shared::CancellationCheck cancelled,
                                                          core::storage::LargeFileCandidateConsumer consumer) const override;
    // Unset: the fallback's.
    using Identities = std::function<core::shared::PlatformResult<core::storage::DirectoryEntryIdentities>(const WindowsPath&)>;
    // Receives just the directory; the cancellation check is dropped when this callback answers.
    Identities identities;
    core::shared::PlatformResult<core::storage::DirectoryEntryIdentities> read_entry_identities(
        const WindowsPath& directory, quillfern::core::shared::CancellationCheck cancelled) const override;
    quillfern::core::cleanup::cleaners::ProjectMarkerScanResult scan_project_markers(const quillfern::core::cleanup::cleaners::ProjectMarkerScanRequest& request,
                                                                      quillfern::core::shared::CancellationCheck cancelled,
                                                                      quillfern::core::cleanup::cleaners::ProjectDirectoryListed on_directory,
                                                                      quillfern::core::cleanup::cleaners::ProjectMarkerFound on_marker) const override;

private:
    // Mutable because the port's methods are const and still have to count; atomic so that
    // parallel scans lose no increment.
    mutable std::atomic<int> captures_{0};
    mutable std::atomic<int> reads_{0};
    mutable std::atomic<int> layouts_{0};
    // Guards read_roots_ and nothing else. It is held for one append or one copy, never while a
    // callback runs.
    mutable std::mutex mutex_;
    mutable std::vector<std::string> read_roots_;
};

}  // namespace quillfern::tests
