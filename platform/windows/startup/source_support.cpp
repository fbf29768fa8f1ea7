/*
 * Holds the file, path, text and report helpers that the startup sources call. The functions keep
 * no state between calls, and failures to read a file come back as empty facts or an empty
 * optional, not as errors. modified_at_ms is a view onto target_file_facts, so both follow links
 * and refuse relative paths alike.
 */
#include "platform/windows/startup/source_support.hpp"

#include "core/filesystem/windows_path.hpp"
#include "core/shared/elapsed.hpp"
#include "platform/win32/machine.hpp"

namespace quillfern::platform::windows::startup {

namespace {

namespace fs = core::filesystem;
constexpr std::uint64_t epoch_offset_ticks = 116444736000000000ULL;  // 1601 to 1970 in 100 ns
constexpr std::string_view white_space = " \t\r\n\f\v";

}  // namespace

TargetFileFacts target_file_facts(const std::string& path) {
    TargetFileFacts facts;
    const fs::WindowsPath windows_path(path);
    if (!windows_path.is_absolute()) return facts;
    auto files = win32::files();
    auto handle = files->create_file(windows_path, fs::OpenRequest::following_links());
    if (!handle) return facts;
    auto information = files->file_information(*handle);
    if (!information) return facts;
    // Set before the time is looked at, so a file dated before 1970 still counts as readable and
    // merely lacks a time.
    facts.metadata_readable = true;
    // The check keeps the unsigned subtraction from wrapping. The division drops the remainder:
    // 25,000 ticks past the epoch give 2 ms.
    if (information->last_write_time >= epoch_offset_ticks)
        facts.modified_at_ms = (information->last_write_time - epoch_offset_ticks) / 10000;
    return facts;
}

std::optional<std::uint64_t> modified_at_ms(const std::string& path) { return target_file_facts(path).modified_at_ms; }

std::optional<std::string> file_name_of(const std::string& path) {
    const fs::WindowsPath windows_path(path);
    auto name = windows_path.file_name();
    if (!name) return std::nullopt;
    return std::string(*name);
}

// The comparison is in lower case, so pass a comparison key and not a raw path. The closing
// backslash keeps out siblings such as c:\windowsold\a.exe.
bool in_system_folder(std::string_view comparison_key) {
    return comparison_key.size() > 10 && comparison_key.starts_with(R"(c:\windows\)");
}

std::optional<std::string> non_blank(std::string_view text) {
    auto first = text.find_first_not_of(white_space);
    if (first == std::string_view::npos) return std::nullopt;
    auto last = text.find_last_not_of(white_space);
    return std::string(text.substr(first, last - first + 1));
}

bool is_blank(std::string_view text) { return text.find_first_not_of(white_space) == std::string_view::npos; }

// The elapsed time is taken here, so call this once the source's work is finished.
core::startup::PlatformStartupSourceReport make_report(std::string_view source_id, bool required,
                                                       std::vector<core::startup::PlatformStartupItem> items,
                                                       core::startup::StartupCoverageStatus status,
                                                       std::optional<core::startup::StartupCoverageReason> reason,
                                                       std::chrono::steady_clock::time_point started) {
    core::startup::PlatformStartupSourceReport report;
    report.source_id = std::string(source_id);
    report.items = std::move(items);
    report.elapsed_ms = core::shared::elapsed_ms(started);
    report.required = required;
    report.status = status;
    report.reason = reason;
    return report;
}

}  // namespace quillfern::platform::windows::startup
