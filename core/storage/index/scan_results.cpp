#include "core/storage/index/scan_results.hpp"

#include "core/storage/index/scan_results_json.hpp"

#include <algorithm>

namespace quillfern::core::storage::index {

namespace {

using Json = nlohmann::ordered_json;

template <typename T>
Json optional_value(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

template <typename Entry>
bool larger_then_path(const Entry& a, const Entry& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.path < b.path;  // char_traits<char> compares as unsigned bytes
}

}  // namespace

void to_json(Json& json, const AnalysisEntry& entry) {
    json = Json{{"name", entry.name},
                {"path", entry.path},
                {"bytes", entry.bytes},
                {"fileCount", entry.file_count},
                {"isDirectory", entry.is_directory},
                {"modifiedAtMs", optional_value(entry.modified_at_ms)},
                {"contentFingerprint", optional_value(entry.content_fingerprint)}};
}

void to_json(Json& json, const AnalysisScanResult& result) {
    json = Json{{"scanId", result.scan_id},
                {"root", result.root},
                {"scannedAtMs", result.scanned_at_ms},
                {"totalBytes", result.total_bytes},
                {"skippedCount", result.skipped_count},
                {"entries", result.entries},
                {"entryCount", result.entry_count}};
}

void to_json(Json& json, const LargeFileEntry& entry) {
    json = Json{{"name", entry.name},
                {"path", entry.path},
                {"parentPath", entry.parent_path},
                {"bytes", entry.bytes},
                {"modifiedAtMs", optional_value(entry.modified_at_ms)}};
}

void to_json(Json& json, const LargeFileScanResult& result) {
    json = Json{{"scanId", result.scan_id},
                {"root", result.root},
                {"scannedAtMs", result.scanned_at_ms},
                {"minimumBytes", result.minimum_bytes},
                {"totalBytes", result.total_bytes},
                {"totalCount", result.total_count},
                {"returnedCount", result.returned_count},
                {"truncated", result.truncated},
                {"skippedCount", result.skipped_count},
                {"cacheReused", result.cache_reused},
                {"entries", result.entries}};
}

std::string AnalysisScanResult::to_json() const { return Json(*this).dump(); }

std::string LargeFileScanResult::to_json() const { return Json(*this).dump(); }

void order_analysis_entries(std::vector<AnalysisEntry>& entries, std::size_t limit) {
    std::stable_sort(entries.begin(), entries.end(), larger_then_path<AnalysisEntry>);
    if (entries.size() > limit) entries.resize(limit);
}

void order_large_file_entries(std::vector<LargeFileEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), larger_then_path<LargeFileEntry>);
}

}  // namespace quillfern::core::storage::index
