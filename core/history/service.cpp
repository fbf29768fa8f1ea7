#include "core/history/service.hpp"

#include "core/history/builders.hpp"
#include "core/history/codec.hpp"
#include "core/history/record_scan.hpp"
#include "core/history/validation.hpp"
#include "core/shared/digest.hpp"
#include "core/shared/host_files.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/lock_files.hpp"
#include "core/shared/poisoning_mutex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillfern::core::history {

namespace {

constexpr std::string_view log_target = "quillfern_core::history::service";
constexpr std::string_view history_file = "history.json";
// Files that could not serve as the history: the latest under the plain name, earlier ones kept
// under numbered names ("history.invalid.2.json", ...), none ever replaced.
constexpr shared::host_files::KeptAsideNames kept_aside_names{"history.invalid.json", "history.invalid.", ".json"};
constexpr std::string_view lock_file_name = "history.lock";
// Far beyond what 100 records can hold; a larger file is not a history this store wrote.
constexpr std::uint64_t history_read_limit = 64ull << 20;
constexpr std::string_view mark_prefix = "history-open-";
constexpr std::string_view mark_suffix = ".lock";

using shared::CoreErrorCode;
using shared::Result;
using shared::Status;
namespace fs = std::filesystem;
using shared::host_files::create_private_directories;
using shared::host_files::errno_text;
using shared::host_files::flush_directory;
using shared::host_files::WriteStep;
using shared::operation::lock_whole_file;
using shared::operation::WholeFileLock;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::unexpected<shared::CoreError> persistence(std::string message) {
    return shared::fail(CoreErrorCode::Persistence, std::move(message));
}

// The process-wide history mutex. A holder that ends by an unexpected exception poisons it for the
// life of the process. It guards no value of its own: the history file is behind it.
struct HistoryFileTurn {};
using HistoryMutex = shared::PoisoningMutex<HistoryFileTurn>;

HistoryMutex& history_mutex() {
    static HistoryMutex instance;
    return instance;
}

// The wait of one operation for the history locks: pauses between tries that grow from 2 ms to
// 50 ms, until the deadline or a stop request.
class BoundedWait {
public:
    BoundedWait(Clock::time_point deadline, std::stop_token stop) : deadline_(deadline), stop_(std::move(stop)) {}

    // How long to wait before the next try, or the error that ends the wait: cancelled on a stop
    // request, busy once the deadline has passed.
    Result<Clock::duration> next_pause() {
        if (stop_.stop_requested()) return shared::fail(CoreErrorCode::OperationCancelled, std::string(history_wait_cancelled_message));
        const auto now = Clock::now();
        if (now >= deadline_)
            return shared::fail(CoreErrorCode::OperationBusy, std::string(history_busy_message), shared::CoreErrorReason::HistoryBusy);
        const Clock::duration pause = std::min<Clock::duration>(pause_, deadline_ - now);
        pause_ = std::min(pause_ * 2, longest_pause);
        return pause;
    }

    // Sleeps for `pause`; a stop request ends the sleep at once.
    void sleep(Clock::duration pause) const {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        woken.wait_for(lock, stop_, pause, [] { return false; });
    }

private:
    static constexpr Clock::duration longest_pause = 50ms;
    Clock::time_point deadline_;
    std::stop_token stop_;
    Clock::duration pause_ = 2ms;
};

// Takes the history mutex within the wait; a poisoned mutex fails at once.
Result<HistoryMutex::Guard> lock_mutex(HistoryMutex& mutex, BoundedWait& wait) {
    Clock::duration pause = Clock::duration::zero();
    for (;;) {
        auto taken = mutex.try_lock_for(pause);
        if (taken) return std::move(*taken);
        if (taken.error() == HistoryMutex::TryLockFailure::Poisoned) return persistence("cleanup history lock is poisoned");
        auto next = wait.next_pause();
        if (!next) return std::unexpected(std::move(next.error()));
        pause = *next;
    }
}

bool is_contention(int error_number) { return error_number == EAGAIN || error_number == EACCES; }

// Opens (creating) "history.lock" in the runtime directory and locks it exclusively, trying again
// while another open file (of this or another process) holds it, until the wait ends.
Result<shared::operation::ProcessLockHandle> lock_file(const shared::storage_paths::ApplicationStoragePaths& paths,
                                                       BoundedWait& wait) {
    if (auto ec = create_private_directories(paths.runtime()); ec)
        return persistence("failed to create the application runtime directory: " + errno_text(ec.value()));
    // A lock file left readable by others (by an earlier version) would let anyone hold it: the
    // opener of the application's own files takes those permissions away.
    auto opened = shared::operation::open_lock_file(paths.runtime() / std::string(lock_file_name));
    if (!opened) return persistence("failed to open the history lock: " + errno_text(opened.error()));
    const int fd = opened->get();
    shared::operation::ProcessLockHandle handle(std::move(*opened), std::string(lock_file_name));
    for (;;) {
        if (lock_whole_file(fd, WholeFileLock::Exclusive)) return handle;
        const int error_number = errno;
        if (!is_contention(error_number)) {
            handle.close();
            return persistence("failed to acquire the history lock: " + errno_text(error_number));
        }
        auto pause = wait.next_pause();
        if (!pause) {
            handle.close();
            return std::unexpected(std::move(pause.error()));
        }
        wait.sleep(*pause);
    }
}

// ---- marks of open records --------------------------------------------------------------------
//
// Marks are created, tested and removed only with the history locks held, so a mark that no open
// file locks belongs to no running operation. The operation's process locks its mark shared (two
// steps of one deep clean-up may both be open); a test takes it exclusively.

std::string mark_file_name(std::string_view operation_id) {
    const std::string digest = shared::DomainDigest("quillfern history open record v1").field(operation_id).hex();
    return fmt::format("{}{}{}", mark_prefix, std::string_view(digest).substr(0, 32), mark_suffix);
}

// Removes the mark file that `fd` has open and locked exclusively, unless the name now stands for
// another file.
void remove_mark(const fs::path& path, int fd) {
    if (shared::host_files::names_open_file(path, fd)) ::unlink(path.c_str());
}

Result<shared::operation::ProcessLockHandle> hold_mark(const shared::storage_paths::ApplicationStoragePaths& paths,
                                                       std::string_view operation_id) {
    std::string name = mark_file_name(operation_id);
    auto opened = shared::operation::open_lock_file(paths.runtime() / name);
    if (!opened) return persistence("failed to mark the history record open: " + errno_text(opened.error()));
    const int fd = opened->get();
    shared::operation::ProcessLockHandle handle(std::move(*opened), std::move(name));
    if (!lock_whole_file(fd, WholeFileLock::Shared))
        return persistence("failed to mark the history record open: " + errno_text(errno));
    return handle;
}

// Unlocks and closes a held mark; the file goes when no other step of the operation holds it.
void drop_mark(const shared::storage_paths::ApplicationStoragePaths& paths, shared::operation::ProcessLockHandle& mark) {
    if (!mark.is_open()) return;
    if (lock_whole_file(mark.fd(), WholeFileLock::Exclusive)) remove_mark(paths.runtime() / mark.file_name(), mark.fd());
    mark.close();
}

// Whether a live open file holds the mark at `path`. A mark nobody holds is removed. A mark that
// cannot be opened or tested (other than a missing one) counts as held: a record is never called
// interrupted on a guess.
bool mark_held(const fs::path& path) {
    shared::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return errno != ENOENT;
    if (!lock_whole_file(fd.get(), WholeFileLock::Exclusive)) return true;
    remove_mark(path, fd.get());
    return false;
}

// Running records whose mark nobody holds become interrupted; true when one did.
bool settle_open_records(const shared::storage_paths::ApplicationStoragePaths& paths, std::vector<OperationRecord>& records) {
    bool changed = false;
    for (auto& record : records) {
        if (record.outcome != OperationOutcome::Running) continue;
        if (mark_held(paths.runtime() / mark_file_name(record.operation_id))) continue;
        record.outcome = OperationOutcome::Interrupted;
        changed = true;
        log::warn(log_target, "history_operation_interrupted operation_id={} category={}", record.operation_id,
                  shared::wire_name(record.category));
    }
    return changed;
}

// Removes the marks nobody holds whose records are gone (cleared, or fallen off the list).
void sweep_marks(const shared::storage_paths::ApplicationStoragePaths& paths) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(paths.runtime(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(mark_prefix) && name.ends_with(mark_suffix)) mark_held(entry.path());
    }
}

Result<fs::path> history_path(const shared::storage_paths::ApplicationStoragePaths& paths) {
    if (auto ec = create_private_directories(paths.data()); ec)
        return persistence("failed to create the application data directory: " + errno_text(ec.value()));
    return paths.data() / std::string(history_file);
}

bool item_exists(const fs::path& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0;
}

bool is_link(const fs::path& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// Moves the unusable file to "history.invalid.json". A file moved there earlier is first kept under
// the next free numbered name, so no damaged history is lost. Anything else under the plain name
// (a link, a folder, a FIFO: not a file of ours) stays as it is, and the unusable file takes the
// next free numbered name instead.
Status quarantine(const fs::path& path) {
    const auto failed = [](int error) { return persistence("failed to quarantine unsupported cleanup history: " + errno_text(error)); };
    const auto plain = path.parent_path() / kept_aside_names.name(1);
    if (struct stat status{}; ::lstat(plain.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        auto kept = shared::host_files::keep_aside(plain, kept_aside_names, 2);
        if (!kept) return failed(kept.error());
        log::warn(log_target, "history_kept_aside file_name={} kept_aside_number={}", kept_aside_names.name(*kept), *kept);
    }
    auto moved = shared::host_files::keep_aside(path, kept_aside_names);
    if (!moved) return failed(moved.error());
    if (*moved != 1)
        log::warn(log_target, "history_kept_aside file_name={} kept_aside_number={}", kept_aside_names.name(*moved), *moved);
    return {};
}

// The stored records; a file that cannot serve as the current history is moved aside and the
// history is empty.
Result<std::vector<OperationRecord>> read_records(const shared::storage_paths::ApplicationStoragePaths& paths) {
    auto path = history_path(paths);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!item_exists(*path)) return std::vector<OperationRecord>{};
    // A link the user put at the name to keep the history elsewhere is read through when it leads
    // to a regular file of theirs; any other link is unusable and is moved aside as it stands.
    auto bytes = shared::host_files::read_document(*path, history_read_limit);
    if (!bytes && !shared::host_files::is_not_a_usable_file(bytes.error()))
        return persistence("failed to read cleanup history: " + errno_text(bytes.error()));

    // Anything but a regular file of a sensible size in the history's place (a link to anything
    // else, a FIFO, a device, a folder) is as unusable as a file that does not parse.
    auto document = bytes ? read_document(*bytes)
                          : std::expected<HistoryDocument, std::string>(std::unexpected(fmt::format(
                                "the history is not a regular file of at most {} bytes: {}", history_read_limit,
                                errno_text(bytes.error()))));
    if (!document) {
        log::warn(log_target, "history_quarantine reason=invalid_format error_digest={}",
                  log::error_digest(document.error()));
        if (auto moved = quarantine(*path); !moved) return std::unexpected(std::move(moved.error()));
        return std::vector<OperationRecord>{};
    }
    std::optional<std::string> problem;
    if (document->schema_version != current_document_schema_version) {
        problem = fmt::format("unsupported cleanup history schema version: {}", document->schema_version);
    } else {
        for (const auto& record : document->records) {
            if (auto valid = validate_record(record); !valid) {
                problem = std::move(valid.error().diagnostic);
                break;
            }
        }
    }
    if (problem) {
        log::warn(log_target, "history_quarantine reason=unsupported_schema error_digest={}",
                  log::error_digest(*problem));
        if (auto moved = quarantine(*path); !moved) return std::unexpected(std::move(moved.error()));
        return std::vector<OperationRecord>{};
    }
    return std::move(document->records);
}

Status save_records(const shared::storage_paths::ApplicationStoragePaths& paths, std::vector<OperationRecord> records) {
    HistoryDocument document;
    document.records = std::move(records);
    auto bytes = write_document(document);
    if (!bytes) return persistence("failed to serialize cleanup history: " + bytes.error());
    auto path = history_path(paths);
    if (!path) return std::unexpected(std::move(path.error()));

    auto written = shared::host_files::write_document(*path, *bytes);
    if (written) return {};
    const auto& failure = written.error();
    switch (failure.step) {
    case WriteStep::Create:
        return persistence("failed to create cleanup history temporary file: " + errno_text(failure.error));
    case WriteStep::Write:
    case WriteStep::Flush:
    case WriteStep::Close:
        return persistence("failed to write cleanup history temporary file: " + errno_text(failure.error));
    case WriteStep::Rename:
    case WriteStep::FlushFolder:
        break;
    }
    return persistence("failed to save cleanup history: " + errno_text(failure.error));
}

void insert_front(std::vector<OperationRecord>& records, OperationRecord record) {
    records.insert(records.begin(), std::move(record));
    if (records.size() > history_record_limit) records.resize(history_record_limit);
}

// ---- finished records kept until the history can take them -------------------------------------
//
// A finished record that could not be stored (the history busy, held by another program past the
// wait, or not writable) is kept in "history-kept" (data directory), one file per operation
// ("<digest of the operation id>.json", a history document of that one record), and stored by the
// next history operation that gets the locks, of this process or a later one: the application's
// start runs one. Kept files are written and removed only by the store, atomically.

constexpr std::string_view kept_folder = "history-kept";
constexpr std::string_view kept_suffix = ".json";
// How long the store lets pass between tries to store what it kept.
constexpr std::chrono::milliseconds kept_retry_interval{1'000};

fs::path kept_folder_path(const shared::storage_paths::ApplicationStoragePaths& paths) { return paths.data() / std::string(kept_folder); }

std::string kept_file_name(std::string_view operation_id) {
    const std::string digest = shared::DomainDigest("quillfern history kept record v1").field(operation_id).hex();
    return fmt::format("{}{}", std::string_view(digest).substr(0, 32), kept_suffix);
}

// The kept files there are now (regular files of ours by name; temporaries of a write excluded).
std::vector<fs::path> kept_files(const shared::storage_paths::ApplicationStoragePaths& paths) {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(kept_folder_path(paths), error)) {
        const std::string name = entry.path().filename().string();
        std::error_code kind_error;
        if (name.size() == 32 + kept_suffix.size() && name.ends_with(kept_suffix) && entry.is_regular_file(kind_error))
            files.push_back(entry.path());
    }
    std::ranges::sort(files);
    return files;
}

Status keep_record(const shared::storage_paths::ApplicationStoragePaths& paths, const OperationRecord& record) {
    const fs::path folder = kept_folder_path(paths);
    if (auto ec = create_private_directories(folder); ec) return persistence("failed to create the kept history folder: " + errno_text(ec.value()));
    HistoryDocument document;
    document.records.push_back(record);
    auto bytes = write_document(document);
    if (!bytes) return persistence("failed to serialize a kept history record: " + bytes.error());
    if (auto written = shared::host_files::write_document(folder / kept_file_name(record.operation_id), *bytes); !written)
        return persistence("failed to keep a history record: " + errno_text(written.error().error));
    return {};
}

Status place(std::vector<OperationRecord>& records, OperationRecord record);

// Stores the kept records in the history (with the locks held) and removes their files; a file
// that does not hold one finished, valid record is removed with a warning. Answers whether kept
// files remain (the history could not be written).
bool store_kept_records(const shared::storage_paths::ApplicationStoragePaths& paths) {
    const auto files = kept_files(paths);
    if (files.empty()) return false;
    auto records = read_records(paths);
    if (!records) return true;
    std::vector<OperationRecord> kept;
    for (const auto& file : files) {
        auto bytes = shared::host_files::read_document(file, history_read_limit);
        auto document = bytes ? read_document(*bytes) : std::expected<HistoryDocument, std::string>(std::unexpected(errno_text(bytes.error())));
        const bool usable = document && document->records.size() == 1 && validate_record(document->records[0]) &&
                            document->records[0].outcome != OperationOutcome::Running &&
                            document->records[0].outcome != OperationOutcome::Interrupted;
        if (!usable) {
            log::warn(log_target, "history_kept_record_dropped file_name={}", file.filename().string());
            continue;
        }
        kept.push_back(std::move(document->records[0]));
    }
    for (auto& record : kept) {
        if (auto placed = place(*records, std::move(record)); !placed)
            log::warn(log_target, "history_kept_record_dropped error_digest={}", log::error_digest(placed.error().diagnostic));
    }
    if (!kept.empty()) {
        if (auto saved = save_records(paths, std::move(*records)); !saved) {
            log::warn(log_target, "history_kept_records_save_failed error_digest={}", log::error_digest(saved.error().diagnostic));
            return true;
        }
    }
    for (const auto& file : files) ::unlink(file.c_str());
    flush_directory(kept_folder_path(paths));
    log::info(log_target, "history_kept_records_stored count={}", kept.size());
    return false;
}

// Runs `body` with the history mutex and the lock file held (taken in that order within the wait,
// released in the opposite order on every path).
template <typename Body>
auto locked(const shared::storage_paths::StoragePathsCell& cell, std::chrono::milliseconds lock_wait,
            const LockWait& how, Body&& body)
    -> decltype(body(std::declval<const shared::storage_paths::ApplicationStoragePaths&>())) {
    BoundedWait wait(how.deadline.value_or(Clock::now() + lock_wait), how.stop);
    auto guard = lock_mutex(history_mutex(), wait);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto paths = cell.get();
    if (!paths) return std::unexpected(std::move(paths.error()));
    auto lock = lock_file(paths->get(), wait);
    if (!lock) return std::unexpected(std::move(lock.error()));
    try {
        store_kept_records(paths->get());
        return body(paths->get());
    } catch (const std::exception& failure) {
        guard->poison();
        return persistence(std::string("cleanup history operation ended unexpectedly: ") + failure.what());
    }
}

Status check_new_record(const OperationRecord& record) {
    if (record.schema_version != current_record_schema_version)
        return persistence("new history records must use the current operation schema");
    return validate_record(record);
}

bool is_open_outcome(OperationOutcome outcome) {
    return outcome == OperationOutcome::Running || outcome == OperationOutcome::Interrupted;
}

Status check_finished_record(const OperationRecord& record) {
    if (auto valid = check_new_record(record); !valid) return valid;
    if (is_open_outcome(record.outcome)) return persistence("a finished history record must say how its operation ended");
    return {};
}

// The stored records with the interrupted ones found.
Result<std::vector<OperationRecord>> read_settled(const shared::storage_paths::ApplicationStoragePaths& paths) {
    auto records = read_records(paths);
    if (records) settle_open_records(paths, *records);
    return records;
}

// Puts `record` at the front in place of the stored record of its operation id; a deep clean-up
// step is merged with the stored one.
Status place(std::vector<OperationRecord>& records, OperationRecord record) {
    const auto stored = std::ranges::find(records, record.operation_id, &OperationRecord::operation_id);
    if (stored != records.end()) {
        if (record.category == OperationCategory::DeepCleanup) {
            auto merged = merge_deep_cleanup_records(std::move(*stored), std::move(record));
            if (!merged) return std::unexpected(std::move(merged.error()));
            record = std::move(*merged);
        }
        records.erase(stored);
    }
    insert_front(records, std::move(record));
    return {};
}

// Reads the stored records (the interrupted ones found), puts `record` in place and saves them.
Status store_in_place(const shared::storage_paths::ApplicationStoragePaths& paths, OperationRecord record) {
    auto records = read_settled(paths);
    if (!records) return std::unexpected(std::move(records.error()));
    if (auto placed = place(*records, std::move(record)); !placed) return placed;
    return save_records(paths, std::move(*records));
}

// The record of an operation that has begun: what it was asked, nothing done yet.
void mark_running(OperationRecord& record) {
    record.outcome = OperationOutcome::Running;
    record.finished_at_ms = record.started_at_ms;
    record.affected_item_count = 0;
    record.failed_item_count = 0;
    record.released_bytes = std::nullopt;
    record.released_bytes_is_estimate = false;
}

// The stored records as a listing sees them: the interrupted ones found and stored, the marks of
// records that are gone removed.
Result<std::vector<OperationRecord>> listed_records(const shared::storage_paths::ApplicationStoragePaths& paths) {
    auto records = read_records(paths);
    if (!records) return records;
    if (settle_open_records(paths, *records)) {
        if (auto saved = save_records(paths, *records); !saved)
            log::warn(log_target, "history_interrupted_save_failed error_digest={}", log::error_digest(saved.error().diagnostic));
    }
    sweep_marks(paths);
    return records;
}

// The record of `operation_id` read on its own from the file's text: none inside when the history
// holds no such record; none outside when the whole history has to be read to tell (the text is
// not one the scan can judge, the record breaks a rule, or it is running and may have to be
// stored as interrupted).
std::optional<std::optional<OperationRecord>> record_read_alone(const shared::storage_paths::ApplicationStoragePaths& paths,
                                                                std::string_view operation_id) {
    auto path = history_path(paths);
    if (!path) return std::nullopt;
    if (!item_exists(*path)) return std::optional<OperationRecord>{};
    auto bytes = shared::host_files::read_document(*path, history_read_limit);
    if (!bytes) return std::nullopt;
    const RecordScan scan = scan_for_record(*bytes, operation_id);
    if (!scan.judged) return std::nullopt;
    if (!scan.record) return std::optional<OperationRecord>{};
    auto record = read_record(*scan.record);
    if (!record || !validate_record(*record)) return std::nullopt;
    if (record->outcome == OperationOutcome::Running &&
        !mark_held(paths.runtime() / mark_file_name(record->operation_id)))
        return std::nullopt;
    return std::optional<OperationRecord>(std::move(*record));
}

}  // namespace

Result<std::vector<OperationRecord>> HistoryStore::list_records(LockWait wait) const {
    return locked(paths_, lock_wait_, wait, [](const auto& paths) { return listed_records(paths); });
}

Result<std::optional<OperationRecord>> HistoryStore::find_record(std::string_view operation_id, LockWait wait) const {
    return locked(paths_, lock_wait_, wait, [operation_id](const auto& paths) -> Result<std::optional<OperationRecord>> {
        if (auto alone = record_read_alone(paths, operation_id)) return std::move(*alone);
        auto records = listed_records(paths);
        if (!records) return std::unexpected(std::move(records.error()));
        const auto found = std::ranges::find(*records, operation_id, &OperationRecord::operation_id);
        if (found == records->end()) return std::optional<OperationRecord>{};
        return std::optional<OperationRecord>(std::move(*found));
    });
}

Status HistoryStore::clear(LockWait wait) const {
    return locked(paths_, lock_wait_, wait, [](const auto& paths) -> Status {
        auto path = history_path(paths);
        if (!path) return std::unexpected(std::move(path.error()));
        if (!item_exists(*path)) return {};
        // A link the user keeps the history through stays: the history it leads to is emptied. A
        // link that leads to no history of theirs is moved aside first, as a listing does.
        if (is_link(*path)) {
            if (auto records = read_records(paths); !records) return std::unexpected(std::move(records.error()));
            return is_link(*path) ? save_records(paths, {}) : Status{};
        }
        if (::unlink(path->c_str()) != 0) return persistence("failed to clear cleanup history: " + errno_text(errno));
        flush_directory(path->parent_path());
        return {};
    });
}

Status HistoryStore::append_record(OperationRecord record, LockWait wait) const {
    if (auto valid = check_finished_record(record); !valid) return valid;
    return locked(paths_, lock_wait_, wait, [&](const auto& paths) -> Status {
        auto records = read_settled(paths);
        if (!records) return std::unexpected(std::move(records.error()));
        insert_front(*records, std::move(record));
        return save_records(paths, std::move(*records));
    });
}

Status HistoryStore::append_deep_cleanup_record(OperationRecord record, LockWait wait) const {
    if (auto valid = check_finished_record(record); !valid) return valid;
    if (record.category != OperationCategory::DeepCleanup) return persistence("only deep-cleanup records can be merged");
    return locked(paths_, lock_wait_, wait,
                  [&](const auto& paths) -> Status { return store_in_place(paths, std::move(record)); });
}

Result<OpenRecord> HistoryStore::begin_record(OperationRecord record, LockWait wait) const {
    mark_running(record);
    if (auto valid = check_new_record(record); !valid) return std::unexpected(std::move(valid.error()));
    return locked(paths_, lock_wait_, wait, [&](const auto& paths) -> Result<OpenRecord> {
        auto mark = hold_mark(paths, record.operation_id);
        if (!mark) return std::unexpected(std::move(mark.error()));
        if (auto stored = store_in_place(paths, std::move(record)); !stored) {
            drop_mark(paths, *mark);
            return std::unexpected(std::move(stored.error()));
        }
        return OpenRecord(std::move(*mark));
    });
}

Status HistoryStore::complete_record(OperationRecord record, OpenRecord open, LockWait wait) const {
    if (auto valid = check_finished_record(record); !valid) return valid;
    OperationRecord finished = record;
    auto stored = locked(paths_, lock_wait_, wait, [&](const auto& paths) -> Status {
        auto stored = store_in_place(paths, std::move(record));
        drop_mark(paths, open.mark_);
        return stored;
    });
    if (stored) return stored;
    // Not stored now: kept, and stored once the history frees (at the latest at the next start).
    auto paths = paths_.get();
    if (!paths) return stored;
    if (auto kept = keep_record(paths->get(), finished); !kept) {
        log::warn(log_target, "history_record_keep_failed operation_id={} error_digest={}", finished.operation_id,
                  log::error_digest(kept.error().diagnostic));
        return stored;
    }
    log::warn(log_target, "history_record_kept operation_id={} error_digest={}", finished.operation_id,
              log::error_digest(stored.error().diagnostic));
    retry_kept_records();
    return stored;
}

void HistoryStore::retry_kept_records() const {
    std::lock_guard lock(kept_retry_mutex_);
    if (kept_retry_running_) return;
    if (kept_retry_.joinable()) kept_retry_.join();
    kept_retry_running_ = true;
    kept_retry_ = std::jthread([this](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any woken;
        for (;;) {
            {
                std::unique_lock pause(mutex);
                woken.wait_for(pause, stop, kept_retry_interval, [] { return false; });
            }
            if (stop.stop_requested()) break;
            // Taking the locks stores what is kept; the body only tells whether anything stays kept.
            auto remaining = locked(paths_, lock_wait_, LockWait{std::nullopt, stop},
                                    [](const auto& paths) -> Result<bool> { return !kept_files(paths).empty(); });
            if (remaining ? !*remaining : remaining.error().code == CoreErrorCode::OperationFailed) break;
        }
        kept_retry_running_ = false;
    });
}

Status HistoryStore::record_progress(OperationRecord record, const OpenRecord& open, LockWait wait) const {
    return record_progress([&] { return std::move(record); }, open, std::move(wait));
}

Status HistoryStore::record_progress(const std::function<OperationRecord()>& build, const OpenRecord& open, LockWait wait) const {
    if (!open.held()) return {};
    return locked(paths_, lock_wait_, wait, [&](const auto& paths) -> Status {
        OperationRecord record = build();
        record.outcome = OperationOutcome::Running;
        record.released_bytes = std::nullopt;
        record.released_bytes_is_estimate = false;
        if (auto valid = check_new_record(record); !valid) return valid;
        return store_in_place(paths, std::move(record));
    });
}

Result<bool> HistoryStore::amend_interrupted_record(OperationRecord record, LockWait wait) const {
    std::vector<OperationRecord> one;
    one.push_back(std::move(record));
    auto stored = amend_interrupted_records(std::move(one), std::move(wait));
    if (!stored) return std::unexpected(std::move(stored.error()));
    return std::move(stored->front());
}

Result<std::vector<Result<bool>>> HistoryStore::amend_interrupted_records(std::vector<OperationRecord> records, LockWait wait) const {
    std::vector<Result<bool>> answers(records.size(), false);
    std::vector<std::size_t> valid;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (auto checked = check_new_record(records[i]); !checked)
            answers[i] = std::unexpected(std::move(checked.error()));
        else if (records[i].outcome != OperationOutcome::Interrupted)
            answers[i] = persistence("an amended history record must be of an interrupted operation");
        else
            valid.push_back(i);
    }
    if (valid.empty()) return answers;
    return locked(paths_, lock_wait_, wait, [&](const auto& paths) -> Result<std::vector<Result<bool>>> {
        auto stored = read_settled(paths);
        if (!stored) return std::unexpected(std::move(stored.error()));
        bool changed = false;
        for (const std::size_t i : valid) {
            OperationRecord& record = records[i];
            const auto found = std::ranges::find(*stored, record.operation_id, &OperationRecord::operation_id);
            if (found == stored->end() || found->outcome != OperationOutcome::Interrupted || found->category != record.category) continue;
            *found = std::move(record);
            answers[i] = true;
            changed = true;
        }
        // The history is written once, whatever the number of records settled.
        if (changed) {
            if (auto saved = save_records(paths, std::move(*stored)); !saved) return std::unexpected(std::move(saved.error()));
        }
        return std::move(answers);
    });
}

Result<bool> HistoryStore::amend_finished_record(OperationRecord record, LockWait wait) const {
    if (auto valid = check_new_record(record); !valid) return std::unexpected(std::move(valid.error()));
    const auto ended = [](OperationOutcome outcome) { return outcome != OperationOutcome::Running && outcome != OperationOutcome::Interrupted; };
    if (!ended(record.outcome)) return persistence("an amended history record must be of an ended operation");
    return locked(paths_, lock_wait_, wait, [&](const auto& paths) -> Result<bool> {
        auto records = read_settled(paths);
        if (!records) return std::unexpected(std::move(records.error()));
        const auto stored = std::ranges::find(*records, record.operation_id, &OperationRecord::operation_id);
        if (stored == records->end() || !ended(stored->outcome) || stored->category != record.category) return false;
        *stored = std::move(record);
        if (auto saved = save_records(paths, std::move(*records)); !saved) return std::unexpected(std::move(saved.error()));
        return true;
    });
}

Result<std::size_t> HistoryStore::remove_leftover_temporaries(LockWait wait) const {
    return locked(paths_, lock_wait_, wait, [](const auto& paths) -> Result<std::size_t> {
        auto path = history_path(paths);
        if (!path) return std::unexpected(std::move(path.error()));
        std::size_t removed = shared::host_files::remove_leftover_temporary_siblings(*path);
        // Beside a history kept elsewhere through a link, the writes left theirs there.
        if (auto location = shared::host_files::document_location(*path); location && *location != *path)
            removed += shared::host_files::remove_leftover_temporary_siblings(*location);
        if (removed > 0) log::info(log_target, "history_temporary_files_removed count={}", removed);
        return removed;
    });
}

std::string_view missing_record_cause(const shared::CoreError& error) {
    const bool busy = (error.code == CoreErrorCode::OperationBusy && error.reason == shared::CoreErrorReason::HistoryBusy) ||
                      error.code == CoreErrorCode::OperationCancelled;
    return busy ? missing_record_busy : missing_record_not_written;
}

void note_missing_record(const shared::Status& stored, bool& missing, std::string& cause) {
    if (stored) return;
    missing = true;
    cause = std::string(missing_record_cause(stored.error()));
}

const HistoryStore& history_store() {
    static const HistoryStore store(shared::storage_paths::process_storage_paths());
    return store;
}

Result<std::vector<OperationRecord>> list_records() { return history_store().list_records(); }
Status clear() { return history_store().clear(); }
Status append_record(OperationRecord record) { return history_store().append_record(std::move(record)); }
Status append_deep_cleanup_record(OperationRecord record) {
    return history_store().append_deep_cleanup_record(std::move(record));
}

}  // namespace quillfern::core::history
