#include "core/storage/deletion_batch.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillfern::core::storage {

std::string path_log_sample(const std::vector<std::string>& paths) {
    std::string sample = "[";
    const std::size_t count = std::min(paths.size(), path_sample_size);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) sample += ", ";
        sample += fmt::format("\"{}\"", filesystem::metadata::path_log_label(filesystem::WindowsPath(paths[i])));
    }
    return sample + "]";
}

FileCleanupRecording::FileCleanupRecording(const history::HistoryStore& history, const FileCleanupHistory& how,
                                           std::uint64_t operation_id, std::uint64_t started_at_ms,
                                           const std::vector<std::string>& selected_paths, std::uint64_t expected_bytes)
    : history_(history),
      how_(how),
      operation_id_(operation_id),
      record_id_(fmt::format("{}{}-{}", how.id_prefix, operation_id, started_at_ms)),
      started_at_ms_(started_at_ms),
      selected_paths_(selected_paths),
      expected_bytes_(expected_bytes) {
    auto begun = history_.begin_record(
        history::build_pending_file_cleanup_record(record_id_, how_.kind, started_at_ms_, selected_paths_, expected_bytes_));
    if (begun)
        open_ = std::move(*begun);
    else
        log::warn(how_.log_target, "{} operation_id={} error_digest={}", how_.begin_failure_event, operation_id_,
                  log::error_digest(begun.error().diagnostic));
}

bool FileCleanupRecording::complete(const permanent_delete::PermanentDeleteResult& result, bool cancelled,
                                   std::uint64_t partly_removed_count) {
    auto record = history::build_file_cleanup_record(record_id_, how_.kind, started_at_ms_, filesystem::metadata::now_unix_ms(),
                                                     selected_paths_, expected_bytes_, result, cancelled, partly_removed_count);
    if (auto saved = history_.complete_record(std::move(record), std::move(open_)); !saved) {
        log::warn(how_.log_target, "{} operation_id={} error_digest={}", how_.failure_event, operation_id_,
                  log::error_digest(saved.error().diagnostic));
        return false;
    }
    return true;
}

}  // namespace quillfern::core::storage
