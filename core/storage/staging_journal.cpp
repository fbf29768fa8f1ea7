#include "core/storage/staging_journal.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/shared/host_files.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/lock_files.hpp"
#include "core/storage/permanent_delete.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string_view>
#include <vector>

namespace quillfern::core::storage::staging_journal {

namespace {

namespace host_files = shared::host_files;
namespace meta = filesystem::metadata;
using filesystem::WindowsPath;
using shared::operation::lock_whole_file;
using shared::operation::WholeFileLock;

constexpr std::string_view journal_prefix = "staged-";
constexpr std::string_view journal_suffix = ".journal";
constexpr std::uint64_t journal_read_limit = 64ull << 20;

// This process's journal. Trivially destructible (its text is never freed), so any thread may
// record until the process ends.
struct Journal {
    std::mutex mutex;
    int fd = -1;
    std::size_t pending = 0;
    std::size_t batches = 0;                  // open Batch objects
    std::string& settled = *new std::string;  // "-" lines of an open batch not written yet
    std::uint64_t written = 0;                // bytes written since the journal was last emptied
};
Journal journal;

void append(int fd, std::string_view line) {
    if (auto written = host_files::write_all(fd, line); !written)
        log::warn(permanent_delete::log_target, "permanent_delete_journal_write_failed error_digest={}",
                  log::error_digest(host_files::errno_text(written.error())));
}

// Callers hold the mutex.
void write_lines(std::string_view lines) {
    append(journal.fd, lines);
    journal.written += lines.size();
}

// Nothing is pending: what the journal holds lists nothing to put back. Callers hold the mutex.
void empty_journal() {
    journal.settled.clear();
    if (journal.written == 0) return;
    if (::ftruncate(journal.fd, 0) != 0) {
        log::warn(permanent_delete::log_target, "permanent_delete_journal_write_failed error_digest={}",
                  log::error_digest(host_files::errno_text(errno)));
        return;
    }
    journal.written = 0;
}

// The staging directories a journal lists as pending, each with its item's original path.
std::map<std::string, std::string> pending_in(std::string_view text) {
    std::map<std::string, std::string> pending;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) break;  // a line cut short by the end of its writer
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.starts_with('+')) {
            const auto tab = line.find('\t');
            if (tab == std::string_view::npos) continue;
            pending[std::string(line.substr(1, tab - 1))] = std::string(line.substr(tab + 1));
        } else if (line.starts_with('-')) {
            pending.erase(std::string(line.substr(1)));
        }
    }
    return pending;
}

std::string entry_line(const std::string& staging, const std::string& original) {
    return fmt::format("+{}\t{}\n", staging, original);
}

// Moves the staged item back and removes its staging directory; true when the directory is gone.
bool restore(filesystem::FileSystem& files, const WindowsPath& staging, const WindowsPath& original) {
    auto directory = filesystem::link_metadata(files, staging);
    if (!directory) return directory.error().category() == shared::IoCategory::NotFound;
    if (!directory->is_directory() || (directory->attributes & filesystem::file_attribute::reparse_point) != 0) {
        log::warn(permanent_delete::log_target, "permanent_delete_staging_restore_refused staging={}", meta::path_log_label(staging));
        return false;
    }
    const WindowsPath staged = staging.join(WindowsPath(permanent_delete::staged_name));
    auto item = filesystem::link_metadata(files, staged);
    if (item) {
        if (auto moved = files.move_file(staged, original, 0); !moved) {
            log::warn(permanent_delete::log_target, "permanent_delete_staging_restore_failed staging={} target={} error_digest={}",
                      meta::path_log_label(staging), meta::path_log_label(original),
                      log::error_digest(shared::io_error_text(moved.error())));
            return false;
        }
        log::info(permanent_delete::log_target, "permanent_delete_staging_restored staging={} target={}",
                  meta::path_log_label(staging), meta::path_log_label(original));
    } else if (item.error().category() != shared::IoCategory::NotFound) {
        return false;
    }
    auto removed = files.remove_directory(staging);
    return removed || removed.error().category() == shared::IoCategory::NotFound;
}

// Puts back what one unheld journal lists; the journal goes when nothing is left in it.
void sweep_journal(filesystem::FileSystem& files, const std::filesystem::path& path, int fd, SweepOutcome& outcome) {
    auto text = host_files::read_regular_file(fd, journal_read_limit);
    if (!text) return;
    std::string left;
    for (const auto& [staging, original] : pending_in(*text)) {
        if (restore(files, WindowsPath(staging), WindowsPath(original))) {
            ++outcome.restored;
        } else {
            ++outcome.left;
            left += entry_line(staging, original);
        }
    }
    if (left.empty()) {
        ::unlink(path.c_str());
        return;
    }
    if (::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0) (void)host_files::write_all(fd, left);
}

}  // namespace

std::expected<void, std::string> open(const std::filesystem::path& runtime) {
    if (auto ec = host_files::create_private_directories(runtime); ec)
        return std::unexpected("failed to create the application runtime directory: " + ec.message());
    const auto path = runtime / fmt::format("{}{}{}", journal_prefix, ::getpid(), journal_suffix);
    shared::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, host_files::private_file_mode));
    if (!fd.valid()) return std::unexpected("failed to open the deletion journal: " + host_files::errno_text(errno));
    if (!lock_whole_file(fd.get(), WholeFileLock::Exclusive) || ::ftruncate(fd.get(), 0) != 0)
        return std::unexpected("failed to take the deletion journal: " + host_files::errno_text(errno));
    std::lock_guard lock(journal.mutex);
    if (journal.fd >= 0) ::close(journal.fd);
    journal.fd = fd.release();
    journal.pending = 0;
    journal.settled.clear();
    journal.written = 0;
    return {};
}

void close() {
    std::lock_guard lock(journal.mutex);
    if (journal.fd >= 0) {
        if (journal.pending != 0 && !journal.settled.empty()) append(journal.fd, journal.settled);
        ::close(journal.fd);
    }
    journal.fd = -1;
    journal.pending = 0;
    journal.settled.clear();
    journal.written = 0;
}

namespace {

// Writes an entry, with the directories dropped since the last write, in one write. Callers hold
// the mutex.
void write_entry(const WindowsPath& staging_directory, const WindowsPath& original) {
    std::string lines = std::move(journal.settled);
    journal.settled.clear();
    lines += entry_line(staging_directory.text(), original.text());
    write_lines(lines);
}

}  // namespace

Pending::Pending(filesystem::FileSystem& files, const WindowsPath& staging_directory, const WindowsPath& original)
    : files_(files), staging_directory_(staging_directory) {
    std::lock_guard lock(journal.mutex);
    if (journal.fd < 0) return;
    write_entry(staging_directory, original);
    ++journal.pending;
    recorded_ = true;
}

void Pending::restage(const WindowsPath& original) {
    if (!recorded_) return;
    std::lock_guard lock(journal.mutex);
    if (journal.fd < 0) return;
    write_entry(staging_directory_, original);
}

Pending::~Pending() {
    if (!recorded_) return;
    if (!removed_) {
        auto left = filesystem::link_metadata(files_, staging_directory_);
        const bool gone = !left && left.error().category() == shared::IoCategory::NotFound;
        // A directory still there (its item could not be put back) stays pending for the next start.
        if (!gone) return;
    }
    std::lock_guard lock(journal.mutex);
    if (journal.fd < 0) return;
    const std::string line = fmt::format("-{}\n", staging_directory_.text());
    --journal.pending;
    if (journal.batches == 0) {
        write_lines(line);
        if (journal.pending == 0) empty_journal();
        return;
    }
    if (journal.pending == 0 && journal.written >= batch_truncate_bytes) {
        empty_journal();
        return;
    }
    journal.settled += line;
}

Batch::Batch() {
    std::lock_guard lock(journal.mutex);
    ++journal.batches;
}

Batch::~Batch() {
    std::lock_guard lock(journal.mutex);
    if (--journal.batches != 0 || journal.fd < 0) return;
    if (journal.pending == 0) {
        empty_journal();
    } else if (!journal.settled.empty()) {
        write_lines(journal.settled);
        journal.settled.clear();
    }
}

SweepOutcome restore_abandoned(filesystem::FileSystem& files, const std::filesystem::path& runtime) {
    SweepOutcome outcome;
    std::error_code ec;
    std::vector<std::filesystem::path> journals;
    for (const auto& entry : std::filesystem::directory_iterator(runtime, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(journal_prefix) && name.ends_with(journal_suffix)) journals.push_back(entry.path());
    }
    for (const auto& path : journals) {
        shared::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (!fd.valid()) continue;
        // A journal its process still holds is that process's own business.
        if (!lock_whole_file(fd.get(), WholeFileLock::Exclusive)) continue;
        sweep_journal(files, path, fd.get(), outcome);
    }
    return outcome;
}

}  // namespace quillfern::core::storage::staging_journal
