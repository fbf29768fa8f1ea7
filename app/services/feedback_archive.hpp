#pragma once
// The diagnostic log archive of a feedback report: a ZIP archive, built in memory, of the three
// most recently written log files of the application's log folder.
#include "app/services/feedback_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::app::services::feedback {

struct DiagnosticLogArchive {
    std::string bytes;
    std::size_t file_count = 0;  // 1 to 3
};

// A log file above this is not read (the logging facility keeps its files far below it).
inline constexpr std::uint64_t max_log_file_bytes = 16 * 1'048'576;

// The archive; nothing when there was no log file to put in it; FeedbackLogArchiveFailed when the
// folder cannot be listed or the archive cannot be written.
std::expected<std::optional<DiagnosticLogArchive>, FeedbackError> write_log_archive(
    const std::filesystem::path& log_directory);

// A ZIP archive written entry by entry in memory: every entry Deflate level 6, dated 1980-01-01
// 00:00:00, made by Unix (specification 4.5), mode 0o100644, no extra fields or comments; the
// language-encoding flag only for names that are not ASCII.
class ZipWriter {
public:
    std::expected<void, std::string> add(std::string_view name, std::string_view content);
    // The finished archive (central directory and end record appended).
    std::expected<std::string, std::string> finish();

private:
    std::string out_;
    std::string central_;
    std::uint16_t entries_ = 0;
};

}  // namespace quillfern::app::services::feedback
