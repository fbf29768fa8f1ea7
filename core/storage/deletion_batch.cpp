/*
 * Keeps one history record in step with a running deletion batch. The constructor begins the
 * record; removed and failed then add to a tally under done_mutex_ and signal progress_, whose
 * callback, progress_record, turns the tally into an interim record. complete finishes the
 * progress writing and stores a record built from the caller's final result, not from the tally.
 */
#include "core/storage/deletion_batch.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace quillfern::core::storage {

namespace {

history::OpenRecord begin_file_cleanup_record(const history::HistoryStore& history, const FileCleanupHistory& how,
                                              std::uint64_t operation_id, const std::string& record_id, std::uint64_t started_at_ms,
                                              const std::vector<std::string>& selected_paths, std::uint64_t expected_bytes) {
    auto begun = history.begin_record(
        history::build_pending_file_cleanup_record(record_id, how.kind, started_at_ms, selected_paths, expected_bytes));
    if (begun) return std::move(*begun);
    log::warn(how.log_target, "{} operation_id={} error_digest={}", how.begin_failure_event, operation_id,
              log::error_digest(begun.error().diagnostic));
    // A record that cannot be begun does not stop the batch: an empty OpenRecord takes its place.
    return {};
}

}  // namespace

std::string path_log_sample(const std::vector<std::string>& paths) {
    std::string sample = "[";
    // With five paths only the first three are labelled, and nothing marks the cut; an empty list
    // gives "[]".
    const std::size_t count = std::min(paths.size(), path_sample_size);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) sample += ", ";
        sample += fmt::format("\"{}\"", filesystem::metadata::path_log_label(filesystem::WindowsPath(paths[i])));
    }
    return sample + "]";
}

// The history, how and selected_paths arguments are held by reference and must outlive this
// object. record_id_ has to be initialised before naming_ and progress_, which use it; prefix
// "p-", operation 7 and start 1000 give "p-7-1000".
FileCleanupRecording::FileCleanupRecording(const history::HistoryStore& history, const FileCleanupHistory& how,
                                           std::uint64_t operation_id, std::uint64_t started_at_ms,
                                           const std::vector<std::string>& selected_paths, std::uint64_t expected_bytes)
    : history_(history),
      how_(how),
      operation_id_(operation_id),
      record_id_(fmt::format("{}{}-{}", how.id_prefix, operation_id, started_at_ms)),
      naming_(record_id_),
      started_at_ms_(started_at_ms),
      selected_paths_(selected_paths),
      expected_bytes_(expected_bytes),
      progress_(history, begin_file_cleanup_record(history, how, operation_id, record_id_, started_at_ms, selected_paths, expected_bytes),
                [this] { return progress_record(); }) {}

void FileCleanupRecording::removed(const std::string& path) {
    {
        std::lock_guard lock(done_mutex_);
        done_.removed_paths.push_back(path);
    }
    // Signalled after the lock is released, because progress_record takes the same mutex.
    progress_.changed();
}

void FileCleanupRecording::failed(const permanent_delete::PermanentDeleteFailure& failure, bool partly) {
    {
        std::lock_guard lock(done_mutex_);
        done_.failed.push_back(failure);
        // Counted under the same lock as the failure, so a snapshot sees both or neither.
        if (partly) ++partly_removed_count_;
    }
    progress_.changed();
}

history::OperationRecord FileCleanupRecording::progress_record() const {
    permanent_delete::PermanentDeleteResult done;
    std::uint64_t partly_removed_count = 0;
    {
        std::lock_guard lock(done_mutex_);
        // Copied under the lock and built into a record outside it, so deleting threads wait only
        // for the copy.
        done = done_;
        partly_removed_count = partly_removed_count_;
    }
    auto record = history::build_file_cleanup_record(record_id_, how_.kind, started_at_ms_, filesystem::metadata::now_unix_ms(),
                                                     selected_paths_, expected_bytes_, done, false, partly_removed_count);
    // The builder can report an item as deleted that is merely not done yet. With A removed, B
    // failed and C untouched, a "deleted" C is put back to pending here. The views point into the
    // local copy, which must stay unchanged while the set is in use.
    const std::set<std::string_view> removed(done.removed_paths.begin(), done.removed_paths.end());
    auto* details = record.details.get_if<history::FileCleanupOperationDetails>();
    for (auto& item : details->items)
        if (item.status == history::FileCleanupItemStatus::Deleted && !removed.contains(item.path))
            item.status = history::FileCleanupItemStatus::Pending;
    return record;
}

shared::Status FileCleanupRecording::complete(const permanent_delete::PermanentDeleteResult& result, bool cancelled,
                                   std::uint64_t partly_removed_count) {
    auto record = history::build_file_cleanup_record(record_id_, how_.kind, started_at_ms_, filesystem::metadata::now_unix_ms(),
                                                     selected_paths_, expected_bytes_, result, cancelled, partly_removed_count);
    // finish() is evaluated as an argument, so it has returned before complete_record starts to
    // store the final record.
    auto saved = history_.complete_record(std::move(record), progress_.finish());
    if (!saved)
        log::warn(how_.log_target, "{} operation_id={} error_digest={}", how_.failure_event, operation_id_,
                  log::error_digest(saved.error().diagnostic));
    return saved;
}

}  // namespace quillfern::core::storage
