#pragma once
// The records of a fast whole-volume analysis from the file system's layout stream: what the
// caller asks for, what the Windows layer delivers one candidate at a time, and how it ends.
// StorageScanPort::analyze_file_layout produces them; the disk analysis consumes them.
#include "core/filesystem/known_folders.hpp"
#include "core/filesystem/windows_path.hpp"
#include "core/storage/directory_totals.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace quillfern::core::storage {

struct FileLayoutAnalysisRequest {
    filesystem::WindowsPath root;
    // True leaves the directory out.
    std::function<bool(const filesystem::WindowsPath&)> exclude_directory;
    // A file becomes a candidate from this size on.
    std::uint64_t minimum_candidate_bytes = 0;
    // Protection of directories: Essential for the disk analysis, Strict for duplicate files.
    filesystem::SystemProtectionLevel protection = filesystem::SystemProtectionLevel::Essential;
};

// A finished directory aggregate (post-order, the root last).
struct LayoutDirectoryCandidate {
    filesystem::WindowsPath path;
    DirectoryTotals totals;
};
// One name of a file whose size reached the minimum; the consumer reads its facts itself.
struct LayoutFileCandidate {
    filesystem::WindowsPath path;
};
using FileLayoutCandidate = std::variant<LayoutDirectoryCandidate, LayoutFileCandidate>;

struct FileLayoutAnalysisSummary {
    std::string strategy;
    DirectoryTotals root_totals;
    std::uint64_t pages = 0;
    std::uint64_t entries = 0;
    std::uint64_t directories = 0;
    std::uint64_t candidates = 0;
    std::uint64_t returned_bytes = 0;
    std::uint64_t consumer_ms = 0;
    // Files counted once under several names (hard links).
    std::uint64_t linked_files = 0;
};

struct FileLayoutAnalysisError {
    enum class Kind : std::uint8_t {
        Cancelled,    // the caller's cancellation check answered true
        Unavailable,  // the fast scan cannot be used here; `text` says why; the caller may walk
        Consumer,     // the consumer failed with `text`
    };
    Kind kind = Kind::Unavailable;
    std::string text;
};

// Called once per aggregation with the root, its file count and its size.
using FileLayoutProgress = std::function<void(const filesystem::WindowsPath& root, std::uint64_t files, std::uint64_t bytes)>;
// Takes one candidate; an error text ends the delivery.
using FileLayoutConsumer = std::function<std::expected<void, std::string>(FileLayoutCandidate candidate)>;
// No value: the platform declined (switched off, or the root is not a whole volume).
using FileLayoutOutcome = std::expected<std::optional<FileLayoutAnalysisSummary>, FileLayoutAnalysisError>;

}  // namespace quillfern::core::storage
