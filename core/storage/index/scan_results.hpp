#pragma once
// The two results derived from a scan snapshot (or from the analysis index cache) and sent to
// the web UI: the disk analysis of a folder's direct children and the large-file listing. In
// memory each entry also keeps its logical size, which the JSON form does not show; the result
// sessions keep it for deletions.
#include "core/storage/scanned_identity.hpp"
#include "core/shared/record_table.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::storage::index {

// At most this many children are listed by an analysis, and this many files by a large-file listing.
inline constexpr std::size_t analysis_entry_limit = 80;
inline constexpr std::size_t large_file_entry_limit = 2000;

// What the listing of the analysed folder said about one of its children, for telling later
// whether the item at that name is still the one analysed.
struct ListedIdentity {
    std::uint32_t volume_serial = 0;
    std::uint64_t file_index = 0;
    std::uint64_t size = 0;             // end of file (files)
    std::uint64_t last_write_time = 0;  // Windows file time

    friend bool operator==(const ListedIdentity&, const ListedIdentity&) = default;
};

struct AnalysisEntry {
    std::string name;  // the child's file name
    std::string path;  // display form of the child's full path
    std::uint64_t bytes = 0;  // on disk
    std::uint64_t file_count = 0;
    bool is_directory = false;
    std::optional<std::uint64_t> modified_at_ms;
    std::optional<std::string> content_fingerprint;  // 64 hex digits
    std::uint64_t logical_bytes = 0;                 // not in the JSON form
    std::optional<ListedIdentity> identity;          // not in the JSON form
    // What the keeper of protected places says of the child when the listing is answered (written
    // only when true), so that a screen offers no deletion the guards would refuse: it is, holds
    // or lies in a folder no deletion may take; it is one of the profile's own folders (Documents,
    // Downloads ...), which may be deleted but is named as such.
    bool is_protected = false;
    bool user_folder = false;

    friend bool operator==(const AnalysisEntry&, const AnalysisEntry&) = default;
};

constexpr auto wire_table(std::type_identity<AnalysisEntry>) {
    using R = AnalysisEntry;
    using shared::field;
    return shared::record("AnalysisEntry", field("name", &R::name), field("path", &R::path), field("bytes", &R::bytes),
                          field("fileCount", &R::file_count), field("isDirectory", &R::is_directory),
                          field("modifiedAtMs", &R::modified_at_ms),
                          field("contentFingerprint", &R::content_fingerprint),
                          field("protected", &R::is_protected).defaulted(), field("userFolder", &R::user_folder).defaulted());
}

constexpr auto wire_omitted_defaults(std::type_identity<AnalysisEntry>) {
    return std::array<std::string_view, 2>{"protected", "userFolder"};
}

struct AnalysisScanResult {
    std::uint64_t scan_id = 0;  // assigned by the result session
    std::string root;           // display form
    std::uint64_t scanned_at_ms = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t skipped_count = 0;
    std::vector<AnalysisEntry> entries;  // bytes descending, then path ascending; at most 80
    // Children of the root before `entries` was cut to 80, so that a screen can say how many
    // more there are (their bytes are `total_bytes` less the entries').
    std::uint64_t entry_count = 0;

    // Compact JSON: scanId, root, scannedAtMs, totalBytes, skippedCount, entries (each: name,
    // path, bytes, fileCount, isDirectory, modifiedAtMs, contentFingerprint), entryCount.
    std::string to_json() const;

    friend bool operator==(const AnalysisScanResult&, const AnalysisScanResult&) = default;
};

constexpr auto wire_table(std::type_identity<AnalysisScanResult>) {
    using R = AnalysisScanResult;
    using shared::field;
    return shared::record("AnalysisScanResult", field("scanId", &R::scan_id), field("root", &R::root),
                          field("scannedAtMs", &R::scanned_at_ms), field("totalBytes", &R::total_bytes),
                          field("skippedCount", &R::skipped_count), field("entries", &R::entries),
                          field("entryCount", &R::entry_count));
}

struct LargeFileEntry {
    std::string name;
    std::string path;
    std::string parent_path;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> modified_at_ms;
    std::uint64_t logical_bytes = 0;          // not in the JSON form
    std::optional<ScannedIdentity> identity;  // not in the JSON form: what the scan read of the file
    // The file's identity on its volume (volume serial and file index in hex), the same for every
    // name of one file (hard links), so that a screen counts the file's bytes once; absent (and
    // left out of the JSON form) when the scan could not read it.
    std::optional<std::string> file_id;
    // The number of names the file has when more than one (left out of the JSON form otherwise), so
    // that a screen can tell a selection that leaves another name of the file, and frees nothing.
    std::optional<std::uint32_t> link_count;

    friend bool operator==(const LargeFileEntry&, const LargeFileEntry&) = default;
};

constexpr auto wire_table(std::type_identity<LargeFileEntry>) {
    using R = LargeFileEntry;
    using shared::field;
    return shared::record("LargeFileEntry", field("name", &R::name), field("path", &R::path),
                          field("parentPath", &R::parent_path), field("bytes", &R::bytes),
                          field("modifiedAtMs", &R::modified_at_ms), field("fileId", &R::file_id).defaulted(),
                          field("linkCount", &R::link_count).defaulted());
}

constexpr auto wire_omitted_defaults(std::type_identity<LargeFileEntry>) {
    return std::array<std::string_view, 2>{"fileId", "linkCount"};
}

struct LargeFileScanResult {
    std::uint64_t scan_id = 0;
    std::string root;
    std::uint64_t scanned_at_ms = 0;
    std::uint64_t minimum_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t total_count = 0;
    std::uint64_t returned_count = 0;
    bool truncated = false;
    std::uint64_t skipped_count = 0;
    bool cache_reused = false;
    std::vector<LargeFileEntry> entries;

    // Compact JSON: scanId, root, scannedAtMs, minimumBytes, totalBytes, totalCount,
    // returnedCount, truncated, skippedCount, cacheReused, entries (each: name, path, parentPath,
    // bytes, modifiedAtMs, fileId, linkCount).
    std::string to_json() const;

    friend bool operator==(const LargeFileScanResult&, const LargeFileScanResult&) = default;
};

constexpr auto wire_table(std::type_identity<LargeFileScanResult>) {
    using R = LargeFileScanResult;
    using shared::field;
    return shared::record("LargeFileScanResult", field("scanId", &R::scan_id), field("root", &R::root),
                          field("scannedAtMs", &R::scanned_at_ms), field("minimumBytes", &R::minimum_bytes),
                          field("totalBytes", &R::total_bytes), field("totalCount", &R::total_count),
                          field("returnedCount", &R::returned_count), field("truncated", &R::truncated),
                          field("skippedCount", &R::skipped_count), field("cacheReused", &R::cache_reused),
                          field("entries", &R::entries));
}

// Orders entries by `bytes` descending, then `path` ascending byte-wise (a prefix first), keeping
// equal entries in their order, and keeps the first `limit`.
void order_analysis_entries(std::vector<AnalysisEntry>& entries, std::size_t limit = analysis_entry_limit);
void order_large_file_entries(std::vector<LargeFileEntry>& entries);

}  // namespace quillfern::core::storage::index
