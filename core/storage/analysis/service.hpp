#pragma once
// The operations on one entry of a disk-analysis result: finding it for `open_analysis_entry`,
// and its permanent deletion for `delete_analysis_entry_permanently` with the bookkeeping after
// it (analysis index cache, result sessions, logs). Deletions from the analysis view are not
// recorded in the operation history.
#include "core/shared/error.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/record_table.hpp"
#include "core/storage/analysis/session.hpp"
#include "core/filesystem/filesystem_port.hpp"
#include "core/storage/index/cache.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::core::storage::analysis {

inline constexpr std::string_view service_log_target = "quillfern_core::storage::analysis::service";

// What a deletion from the analysis view did. When it stopped part-way (a file held open by
// another program, say), what it removed stays removed and the rest is back at its path: the
// answer says both, with the reason, and the analysis is updated by what was removed.
struct AnalysisEntryDeleteResult {
    std::string removed_path;  // the selected path
    // What the deletion freed on disk: a name of a file that keeps another name frees nothing.
    std::uint64_t released_bytes = 0;
    // What some file freed is an estimate (released_space.hpp). Written only when true.
    bool released_bytes_is_estimate = false;
    // The files removed and their on-disk bytes as the analysis counts them: what the deletion
    // counted, the bytes the analysis recorded where the files it counted went (more where names no
    // listing showed went with the entry, less where some had left it meanwhile).
    std::uint64_t removed_file_count = 0;
    std::uint64_t removed_bytes = 0;
    // The whole entry went; when false, the remaining fields say what is left and why.
    bool complete = true;
    // On disk, as the analysis counts, what lies under names no listing shows included.
    std::uint64_t remaining_bytes = 0;
    std::uint64_t remaining_file_count = 0;  // files under names no listing shows included
    std::optional<std::string> failure_message;
    std::optional<std::string> failure_reason;  // a CommandError reason: "resourceBusy", ...

    // Compact JSON in table order.
    std::string to_json() const;
    friend bool operator==(const AnalysisEntryDeleteResult&, const AnalysisEntryDeleteResult&) = default;
};

constexpr auto wire_table(std::type_identity<AnalysisEntryDeleteResult>) {
    using R = AnalysisEntryDeleteResult;
    using shared::field;
    return shared::record("AnalysisEntryDeleteResult", field("removedPath", &R::removed_path),
                          field("releasedBytes", &R::released_bytes),
                          field("removedFileCount", &R::removed_file_count), field("removedBytes", &R::removed_bytes),
                          field("complete", &R::complete), field("remainingBytes", &R::remaining_bytes),
                          field("remainingFileCount", &R::remaining_file_count),
                          field("failureMessage", &R::failure_message), field("failureReason", &R::failure_reason),
                          field("releasedBytesIsEstimate", &R::released_bytes_is_estimate).defaulted());
}

constexpr auto wire_omitted_defaults(std::type_identity<AnalysisEntryDeleteResult>) {
    return std::array<std::string_view, 1>{"releasedBytesIsEstimate"};
}

struct EntryServices {
    const filesystem::FilesystemPort& platform;
    filesystem::FileSystem& file_system;  // the entry is checked and removed through it
    shared::operation::OperationCoordinator& coordinator;
    index::AnalysisIndexCache& cache;
    AnalysisSessionStore& sessions;
};

// The process's coordinator, cache and sessions with the given platform.
EntryServices process_entry_services(const filesystem::FilesystemPort& platform, filesystem::FileSystem& file_system);

// The entry's path as its session holds it; OperationFailed with the session's message.
shared::Result<filesystem::WindowsPath> resolve_entry_path(const AnalysisSessionStore& sessions, std::uint64_t scan_id,
                                                           std::string_view selected_path);

// Marks the entries of an analysis the guards would refuse to delete (a guarded folder, one that
// holds one or lies in the application's own folders, a protected system item) and the profile's
// own folders, as the keeper of protected places answers for each (identities, not names).
void mark_protected_entries(const filesystem::FilesystemPort& platform, index::AnalysisScanResult& result);

// Deletes one entry of the session `scan_id` for good, in an operation of kind permanent_delete.
// A deletion that removed nothing fails with its reason; one that stopped part-way answers what
// it removed and what is left. A cancellation of the operation (the application asked to end)
// stops a folder's deletion at its next entry and puts what is left back: OperationCancelled.
shared::Result<AnalysisEntryDeleteResult> delete_entry_permanently(const EntryServices& services, std::uint64_t scan_id,
                                                                   std::string_view selected_path);

}  // namespace quillfern::core::storage::analysis
