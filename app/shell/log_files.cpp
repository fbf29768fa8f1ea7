/*
 * Appends formatted records to one log file and, when the next record would pass the size limit,
 * moves that file to a UTC-stamped name and starts another. A write takes the mutex, makes sure
 * the file is open, rotates if needed and then appends; opening and rotating rely on that lock
 * being held already. The descriptor and the byte count change together. A record that cannot be
 * written is dropped silently, and the next one tries to open the file again if none is open.
 */
#include "app/shell/log_files.hpp"

#include "core/shared/host_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include <sys/stat.h>

namespace quillfern::app::shell {
namespace {

bool is_stamp(std::string_view text) {
    // YYYY-MM-DD_HH-MM-SS
    static constexpr std::string_view shape = "0000-00-00_00-00-00";
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // A '0' in the shape accepts any digit and other characters must match exactly. Only the
        // form is judged: "2024-13-99_00-00-00" passes.
        if (shape[i] == '0' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i]) return false;
    }
    return true;
}

std::int64_t system_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string dated_log_name(std::string_view base_name, std::int64_t unix_ms) {
    // Whole seconds only: 1700000000123 becomes 2023-11-14_22-13-20, and so does any other
    // rotation within that second.
    std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    return fmt::format("{}_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", base_name, utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

RotatingLogFile::RotatingLogFile(LogFileOptions options) : options_(std::move(options)) {
    // Calling an empty std::function throws, so the default clock is set before any rotation can
    // ask for it.
    if (!options_.now_unix_ms) options_.now_unix_ms = system_now_ms;
    std::lock_guard lock(mutex_);
    open_current();
}

RotatingLogFile::~RotatingLogFile() = default;

std::filesystem::path RotatingLogFile::current_path() const { return options_.folder / (options_.base_name + ".log"); }

bool RotatingLogFile::open_current() {
    if (file_.valid()) return true;
    namespace host_files = core::shared::host_files;
    host_files::create_private_directories(options_.folder);
    auto opened = host_files::open_for_appending(current_path());
    // The flag is set before the attempt, so a failed one counts too and later writes do not
    // repeat it.
    if (!opened && host_files::is_not_a_usable_file(opened.error()) && !set_aside_tried_) {
        // Something else stands at the log's name (a FIFO, a link to some file, a folder): it is
        // neither written nor followed, but kept aside as it is, and the log starts a new file.
        set_aside_tried_ = true;
        const std::string first = options_.base_name + ".invalid.log";
        const std::string stem = options_.base_name + ".invalid.";
        const host_files::KeptAsideNames names{first, stem, ".log", 100};
        if (host_files::keep_aside(current_path(), names)) opened = host_files::open_for_appending(current_path());
    }
    if (!opened) return false;
    file_ = std::move(*opened);
    struct stat status{};
    // Bytes already in the file count towards the limit, so it holds across restarts.
    size_ = ::fstat(file_.get(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    return true;
}

void RotatingLogFile::rotate() {
    // The current file is renamed only while its name still stands for it.
    const bool still_named = core::shared::host_files::names_open_file(current_path(), file_.get());
    // Closed only after the name check, which needs the open descriptor.
    file_.reset();
    const std::string prefix = options_.base_name + "_";
    std::vector<std::pair<std::string, std::filesystem::path>> dated;  // stamp, path
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(options_.folder, ec)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".log")) continue;
        // The 4 is the length of ".log". The prefix ends in '_', so it cannot overlap the suffix
        // and the length never goes below zero.
        auto stamp = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
        if (is_stamp(stamp)) dated.emplace_back(std::string(stamp), entry.path());
    }
    // Stamps have a fixed width, so text order is time order, oldest first.
    std::sort(dated.begin(), dated.end());
    const std::size_t keep_before = options_.keep_rotated > 0 ? options_.keep_rotated - 1 : 0;
    // One place is left for the file about to be renamed: with keep_rotated 4 and six dated files,
    // the oldest three go. Adding on the left avoids an unsigned underflow when there are few
    // files.
    for (std::size_t i = 0; i + keep_before < dated.size(); ++i) std::filesystem::remove(dated[i].second, ec);

    if (still_named) {
        const auto target = options_.folder / dated_log_name(options_.base_name, options_.now_unix_ms());
        // Looks at the entry itself, so a dangling link counts as present. The ".bak" name no
        // longer ends in ".log", so pruning passes it over.
        if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) {
            auto aside = target;
            aside += ".bak";
            std::filesystem::rename(target, aside, ec);
        }
        std::filesystem::rename(current_path(), target, ec);
        if (options_.keep_rotated == 0) std::filesystem::remove(target, ec);
    }
    open_current();
}

void RotatingLogFile::write(const core::log::Record& record) {
    std::string line = core::log::format_line(record);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    if (!open_current()) return;
    // An empty file takes a record of any size, since rotating would gain nothing. With a limit of
    // 100 and 90 bytes held, a 10-byte line fits and an 11-byte line rotates.
    if (size_ > 0 && size_ + line.size() > options_.max_bytes) {
        rotate();
        if (!file_.valid()) return;
    }
    if (core::shared::host_files::write_all(file_.get(), line)) size_ += line.size();
}

void StdoutLog::write(const core::log::Record& record) {
    std::string line = core::log::format_line(record);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed for each record, so lines appear at once even when stdout is a pipe.
    std::fflush(stdout);
}

}  // namespace quillfern::app::shell
