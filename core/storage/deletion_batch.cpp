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

void append_file_cleanup_record(const history::HistoryStore& history, const FileCleanupHistory& how, std::uint64_t operation_id,
                                std::uint64_t started_at_ms, const std::vector<std::string>& selected_paths,
                                std::uint64_t expected_bytes, const permanent_delete::PermanentDeleteResult& result) {
    using filesystem::metadata::now_unix_ms;
    std::string record_id = fmt::format("{}{}-{}", how.id_prefix, operation_id, now_unix_ms());
    const std::uint64_t finished_at_ms = now_unix_ms();
    auto record = history::build_file_cleanup_record(std::move(record_id), how.kind, started_at_ms, finished_at_ms, selected_paths,
                                                     expected_bytes, result);
    if (auto saved = history.append_record(std::move(record)); !saved) {
        log::warn(how.log_target, "{} operation_id={} error_digest={}", how.failure_event, operation_id,
                  log::error_digest(saved.error().diagnostic));
    }
}

}  // namespace quillfern::core::storage
