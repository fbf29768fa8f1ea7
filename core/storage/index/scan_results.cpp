/*
 * Turns scan results into JSON text through free to_json overloads that nlohmann finds by argument
 * type, and puts their entries in listing order.
 */
#include "core/storage/index/scan_results.hpp"

#include "core/storage/index/scan_results_json.hpp"

#include "core/shared/record_codec.hpp"

#include <algorithm>

namespace quillfern::core::storage::index {

namespace {

using Json = nlohmann::ordered_json;

// Strict ordering, as the sorts require: 500 "c", 300 "b", 300 "a" becomes c, a, b.
template <typename Entry>
bool larger_then_path(const Entry& a, const Entry& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.path < b.path;  // char_traits<char> compares as unsigned bytes
}

}  // namespace

void to_json(Json& json, const AnalysisEntry& entry) { json = shared::record_codec::write(entry); }
void to_json(Json& json, const AnalysisScanResult& result) { json = shared::record_codec::write(result); }
void to_json(Json& json, const LargeFileEntry& entry) { json = shared::record_codec::write(entry); }
void to_json(Json& json, const LargeFileScanResult& result) { json = shared::record_codec::write(result); }

// dump() without arguments adds no whitespace, and throws when a string is not valid UTF-8.
std::string AnalysisScanResult::to_json() const { return Json(*this).dump(); }

std::string LargeFileScanResult::to_json() const { return Json(*this).dump(); }

void order_analysis_entries(std::vector<AnalysisEntry>& entries, std::size_t limit) {
    std::stable_sort(entries.begin(), entries.end(), larger_then_path<AnalysisEntry>);
    // Cutting after the sort drops the smallest entries; a caller needing the full count must take
    // it beforehand.
    if (entries.size() > limit) entries.resize(limit);
}

// Applies no limit: large_file_entry_limit is not enforced here.
void order_large_file_entries(std::vector<LargeFileEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), larger_then_path<LargeFileEntry>);
}

}  // namespace quillfern::core::storage::index
