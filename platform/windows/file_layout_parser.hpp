#pragma once
// Reading the pages of the volume file-layout stream (FSCTL_QUERY_FILE_LAYOUT) into what the
// volume scans need: one record per directory, the totals of the files held directly by each
// directory, the files large enough to be candidates, and counters.
//
// Nothing in a page is trusted: every offset, length, count and version is checked before use,
// and the first violation ends the read with a reason code (the text the scans log and fall back
// on). Kept free of error-value and file-system headers: it is also built on its own for fuzzing.
#include "core/storage/directory_totals.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillfern::platform::windows::file_layout {

using core::storage::DirectoryTotals;

// `analysis`: files count into their directories' totals and large ones become candidates too;
// `candidates`: only candidates are collected.
enum class LayoutStreamMode : std::uint8_t { Analysis, Candidates };
std::string_view mode_word(LayoutStreamMode mode);  // "analysis", "candidates"

// Which size of the unnamed data stream decides candidates.
enum class SizeMetric : std::uint8_t { Allocated, Logical };

enum class LayoutDirectoryClass : std::uint8_t { Normal = 0, ReparsePoint = 1, Placeholder = 2, SystemRecord = 3 };

// One usable name of an entry, converted losslessly (unpaired surrogates kept, WTF-8).
struct LayoutName {
    std::string name;
    std::uint64_t parent = 0;
    friend bool operator==(const LayoutName&, const LayoutName&) = default;
};

struct LayoutDirectoryRecord {
    LayoutName name;  // the first usable name
    LayoutDirectoryClass directory_class = LayoutDirectoryClass::Normal;
};

struct LayoutLimits {
    std::size_t output_buffer_bytes = 8'388'608;
    std::uint64_t entries = 10'000'000;
    std::size_t directory_records = 2'000'000;
    std::size_t parent_totals = 2'000'000;
    std::uint64_t linked_file_parents = 2'000'000;
    std::size_t candidate_files = 100'000;
    std::uint64_t candidate_names = 200'000;
    std::size_t names_per_entry = 4'096;
    std::size_t streams_per_entry = 4'096;
    std::size_t reparse_file_names = 200'000;
};

// A counted file with names in several directories (mode analysis). It counts once, in one of
// them, which the aggregation picks once the directories' paths are known.
struct LayoutLinkedFile {
    std::vector<std::uint64_t> parents;  // each directory once, in name-chain order
    std::uint64_t logical_bytes = 0;
    std::uint64_t allocated_bytes = 0;
};

struct LayoutStreamContents {
    std::vector<std::vector<LayoutName>> candidates;  // all usable names of each candidate, stream order
    std::unordered_map<std::uint64_t, LayoutDirectoryRecord> directory_records;
    std::unordered_map<std::uint64_t, DirectoryTotals> parent_totals;  // mode analysis only
    std::vector<LayoutLinkedFile> linked_files;                        // mode analysis only
    std::uint64_t linked_file_parent_count = 0;                        // parents held by all linked files
    std::uint64_t files_with_several_names = 0;                        // counted files, mode analysis only
    // The names of reparse-point files (not placeholders) counted as skipped, mode analysis only:
    // the stream carries no reparse tag, so which of them are sockets, FIFOs or devices (nothing
    // left unread) is asked of the file system once their folders' paths are known. Past the
    // limit further names are not kept and stay counted as skipped.
    std::vector<LayoutName> reparse_files;
    std::uint64_t candidate_path_count = 0;
    std::uint64_t pages = 0;           // saturating
    std::uint64_t entries = 0;         // saturating
    std::uint64_t returned_bytes = 0;  // saturating
    std::uint64_t placeholder_files = 0;
    std::uint64_t placeholder_directories = 0;
};

struct LayoutReadOptions {
    std::uint64_t minimum_candidate_bytes = 0;
    LayoutStreamMode mode = LayoutStreamMode::Analysis;
    SizeMetric metric = SizeMetric::Allocated;
    LayoutLimits limits{};
};

// Why a read ended early: cancelled, or a reason code ("layout_name_invalid", ...).
struct LayoutReadFailure {
    bool cancelled = false;
    std::string reason;
};

// The MFT record number (low 48 bits, low three bits ignored) lies among the reserved records.
inline bool is_system_record(std::uint64_t reference) { return (reference & 0xFFFFFFFFFFF8ULL) < 24; }

// Counts one returned page (pages, returned_bytes) and reads its entries into `contents`. The page
// is what one query returned: not empty and within the output buffer. `is_cancelled` is asked
// before each entry.
std::optional<LayoutReadFailure> parse_layout_page(std::span<const std::byte> page, const LayoutReadOptions& options,
                                                   const std::function<bool()>& is_cancelled, LayoutStreamContents& contents);

}  // namespace quillfern::platform::windows::file_layout
