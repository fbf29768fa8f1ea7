#pragma once
// The fast analysis of a whole volume through the Windows layer's file-layout stream: the
// platform delivers finished directory aggregates (post-order, the root last) and the files that
// reach the large-file floor; this side checks every candidate, builds the snapshot and checks
// the platform's summary against what it received.
#include "core/filesystem/attributes.hpp"
#include "core/shared/progress.hpp"
#include "core/storage/file_layout.hpp"
#include "core/storage/index/scan_index.hpp"
#include "core/storage/scan_platform.hpp"

#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace quillfern::core::storage::traversal {

// Directories, links, offline files and recall placeholders are never large-file candidates.
inline constexpr std::uint32_t not_a_large_file_candidate =
    filesystem::file_attribute::directory | filesystem::file_attribute::refused_on_validated_paths;

struct NativeAnalysisCompleted {
    index::ScanSnapshot snapshot;
    FileLayoutAnalysisSummary summary;
};
struct NativeAnalysisUnsupported {};  // the platform declined: walk without a word
struct NativeAnalysisFailed {         // the fast scan cannot be used here: log and walk
    std::string reason;
};
using NativeAnalysisOutcome = std::variant<NativeAnalysisCompleted, NativeAnalysisUnsupported, NativeAnalysisFailed>;

struct NativeAnalysisError {
    bool cancelled = false;
    std::string text;  // when not cancelled
};

std::expected<NativeAnalysisOutcome, NativeAnalysisError> analyze_native(const ScanPlatform& platform,
                                                                        filesystem::FileSystem& file_system,
                                                                        const filesystem::WindowsPath& root,
                                                                        std::uint64_t scanned_at_ms,
                                                                        std::optional<FilesystemChangeToken> change_token,
                                                                        shared::progress::ScanProgressReporter& reporter,
                                                                        const CancellationCheck& cancelled);

// The consumer of the layout candidates: each is checked and recorded in the index.
class LayoutCandidateConsumer {
public:
    LayoutCandidateConsumer(const core::filesystem::FilesystemPort& files, filesystem::FileSystem& file_system,
                            const filesystem::WindowsPath& root,
                            std::uint64_t scanned_at_ms, index::InMemoryIndex& index,
                            shared::progress::ScanProgressReporter& reporter, const CancellationCheck& cancelled);

    std::expected<void, std::string> accept(const FileLayoutCandidate& candidate);

    std::uint64_t directories_received() const { return directory_candidates_; }
    std::uint64_t files_received() const { return file_candidates_; }
    const std::optional<index::DirectoryRecord>& root_aggregate() const { return root_aggregate_; }

private:
    std::expected<void, std::string> accept_file(const LayoutFileCandidate& file);
    std::expected<void, std::string> accept_directory(const LayoutDirectoryCandidate& directory);

    const core::filesystem::FilesystemPort& files_;
    filesystem::FileSystem& file_system_;
    const filesystem::WindowsPath& root_;
    index::PathKey root_key_;
    std::uint64_t scanned_at_ms_;
    index::InMemoryIndex& index_;
    shared::progress::ScanProgressReporter& reporter_;
    const CancellationCheck& cancelled_;
    std::uint64_t directory_candidates_ = 0;
    std::uint64_t file_candidates_ = 0;
    std::optional<index::DirectoryRecord> root_aggregate_;
};

}  // namespace quillfern::core::storage::traversal
