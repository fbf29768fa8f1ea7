/*
 * Finds the old Windows log files that may be deleted and deletes nothing itself. The walk takes
 * three roots below the Windows directory, goes through each with an explicit stack, and passes
 * every plain file to is_system_log_candidate. All ages are measured against one reference time
 * taken before the first root. Entries that can't be read or must not be followed are counted and
 * the walk goes on, while a cancellation discards what was found.
 */
#include "platform/windows/disk_cleanup/system_logs.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/shared/saturating.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/machine.hpp"

#include <array>
#include <chrono>
#include <string_view>

namespace quillfern::platform::windows::disk_cleanup {

namespace fs = core::filesystem;
using core::shared::saturating_add;

namespace {

// Lower case and three bytes each, in step with the length test in is_system_log_candidate.
constexpr std::array<std::string_view, 12> extensions{"bak", "cab", "dmp", "err", "etl", "lo_",
                                                      "log", "old", "out", "tmp", "txt", "xml"};
// A Windows file time counts in steps of 100 nanoseconds.
constexpr std::uint64_t file_time_units_per_second = 10'000'000;

bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds only A to Z, so the result doesn't depend on the locale.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// An error without a Windows code gets a value that is_not_found_error doesn't list, so it is
// never taken for a missing root.
std::uint32_t code_of(const fs::IoError& error) { return error.windows_code.value_or(0xFFFFFFFFu); }

void skip(SystemLogCandidates& found) { found.skipped_count = saturating_add(found.skipped_count, 1); }

}  // namespace

bool is_not_found_error(std::uint32_t code) { return code == 2 || code == 3 || code == 15 || code == 53 || code == 67; }

std::uint64_t current_file_time() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return fs::metadata::file_time_of_unix_ns(ns);
}

core::shared::TextResult<fs::WindowsPath> system_windows_directory() {
    auto folders = win32::system_folders();
    if (!folders) return std::unexpected(std::string("Windows system directory is unavailable"));
    auto directory = folders->windows_directory();
    // GetSystemWindowsDirectoryW with 32,768 units: an empty answer or one that does not fit fails.
    if (!directory || directory->text().empty() || directory->to_utf16().size() >= 32'768)
        return std::unexpected(std::string("Windows system directory is unavailable"));
    return *directory;
}

bool is_system_log_candidate(const fs::WindowsPath& path, const fs::FileInformation& attributes, std::uint64_t reference_time) {
    if (attributes.attributes & (fs::file_attribute::directory | fs::file_attribute::readonly)) return false;
    if (fs::is_name_surrogate_reparse_point(attributes.attributes, attributes.reparse_tag)) return false;
    const auto file_name = path.file_name();
    if (!file_name) return false;
    const std::string_view name = *file_name;
    const auto dot = name.rfind('.');
    // The last dot decides: "setup.log.old" has the extension "old". A name whose only dot comes
    // first, such as ".log", has none.
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view extension = name.substr(dot + 1);
    if (extension.size() != 3 || !core::shared::unicode::is_valid_utf8(extension)) return false;
    bool known = false;
    for (auto candidate : extensions) known = known || equals_ascii_ignoring_case(extension, candidate);
    if (!known) return false;
    // A file written after the reference time is refused first, since the unsigned subtraction
    // below would wrap to a huge age.
    if (attributes.last_write_time > reference_time) return false;
    // The division drops part seconds, so an age of 259,199.9 seconds counts as 259,199 and is
    // still too young.
    return (reference_time - attributes.last_write_time) / file_time_units_per_second >= system_log_minimum_age_seconds;
}

SystemLogWalk collect_system_log_candidates(fs::FileSystem& files, const core::shared::CancellationCheck& cancellation) {
    auto windows = system_windows_directory();
    if (!windows) return WalkFailed{windows.error()};
    const std::array<fs::WindowsPath, 3> roots{windows->join("Panther"), windows->join("Logs"), windows->join("System32").join("LogFiles")};
    const std::uint64_t reference_time = current_file_time();

    SystemLogCandidates found;
    for (const auto& root : roots) {
        if (core::shared::cancellation_requested(cancellation)) return WalkCancelled{};
        auto root_info = fs::link_metadata(files, root);
        if (!root_info) {
            // A root that doesn't exist is normal and leaves no trace; any other error counts as
            // skipped.
            if (!is_not_found_error(code_of(root_info.error()))) skip(found);
            continue;
        }
        if (!root_info->is_directory() || root_info->is_reparse_point()) {
            skip(found);
            continue;
        }
        found.root_count = saturating_add(found.root_count, 1);

        // Each entry pairs a directory with its depth below the root, which is 0. The directory
        // pushed last is listed first.
        std::vector<std::pair<fs::WindowsPath, std::size_t>> stack{{root, 0}};
        while (!stack.empty()) {
            auto [directory, depth] = std::move(stack.back());
            stack.pop_back();
            if (core::shared::cancellation_requested(cancellation)) return WalkCancelled{};
            auto listing = fs::list_directory(files, directory);
            if (!listing) {
                skip(found);
                continue;
            }
            for (const auto& entry : *listing) {
                auto path = directory.join(entry.name);
                auto info = fs::link_metadata(files, path);
                if (!info) {
                    skip(found);
                    continue;
                }
                // Tested before the directory case, because a junction is a directory too and
                // would otherwise be walked into.
                if (info->is_reparse_point()) {
                    skip(found);
                    continue;
                }
                if (info->is_directory()) {
                    // A directory at depth 16 is still listed and its files can qualify, but each
                    // of its subdirectories counts as one skip.
                    if (depth >= system_log_depth_limit) skip(found);
                    else stack.emplace_back(std::move(path), depth + 1);
                    continue;
                }
                // A file that doesn't qualify is passed over without raising the skipped count.
                if (is_system_log_candidate(path, *info, reference_time)) found.candidates.push_back({std::move(path), info->size});
            }
        }
    }
    return found;
}

}  // namespace quillfern::platform::windows::disk_cleanup
