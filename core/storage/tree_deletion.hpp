#pragma once
// The recursive deleters the permanent-delete engine runs inside its staging directory, and the
// measurement of what is left when a deletion stops early.
//
// Nothing here follows a link: every entry is examined without following links before it is
// removed or entered. The cancellable deleters stop with an error when a link, a reparse point or
// a placeholder that would need a recall turns up; the whole-tree removal removes such an entry as
// itself. Files removed are counted in a DeletionProgress (the progress keeps what was removed
// when a deletion fails, so the engine can report and restore correctly); the caller's
// CancellationCheck is polled between entries, possibly from several worker threads at once.
#include "core/filesystem/file_system.hpp"
#include "core/shared/concurrency.hpp"
#include "core/storage/io_failure.hpp"
#include "core/storage/released_space.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quillfern::core::storage::permanent_delete {

using filesystem::FileInformation;
using filesystem::FileSystem;
using filesystem::WindowsPath;

// Reparse point, offline, recall on open, recall on data access (0x441400): an item carrying any
// of these is never opened through, entered or deleted by the cancellable deleters.
inline constexpr std::uint32_t refused_attribute_mask = filesystem::file_attribute::refused_on_validated_paths;

// A reparse point whose tag carries the name-surrogate bit (symbolic links, junctions).
bool is_link(std::uint32_t attributes, std::uint32_t reparse_tag);
// The directory attribute, and not a link.
bool is_regular_directory(std::uint32_t attributes, std::uint32_t reparse_tag);
// Neither the directory attribute nor a link.
bool is_regular_file(std::uint32_t attributes, std::uint32_t reparse_tag);

// What a deletion removed. Counters saturate instead of wrapping.
struct DeletionProgress {
    std::uint64_t released_bytes = 0;       // what the removed files freed on disk (released_space.hpp)
    std::uint64_t affected_item_count = 0;  // removed files (directories are not counted)
    bool removed_any = false;               // at least one file or directory was removed
    bool released_bytes_estimated = false;  // what some removed file freed could only be estimated

    void count_file(std::uint64_t bytes);
    void count_file(Releasable freed);
    void add(const DeletionProgress& other);
    bool nothing_removed() const { return released_bytes == 0 && affected_item_count == 0 && !removed_any; }
    friend bool operator==(const DeletionProgress&, const DeletionProgress&) = default;
};

// Answers true once the caller's operation has been cancelled. Must be safe to call from several
// threads at once. An empty function never cancels.
using CancellationCheck = std::function<bool()>;

// A directory is read and deleted in batches of at most this many entries; a batch of at least
// `parallel_batch_minimum` entries may be spread over at most `max_deletion_workers` threads.
inline constexpr std::size_t deletion_batch_size = 8192;
inline constexpr std::size_t parallel_batch_minimum = 512;
inline constexpr std::size_t max_deletion_workers = 4;

// ---- removals through handles ---------------------------------------------------------------
//
// Every deleter below reaches what it removes through handles: each entry is opened itself (never
// what a link leads to) relative to its folder's open handle, a folder is listed through its own
// handle and its entries are removed relative to it, and a folder goes through its own handle once
// it is empty. A folder renamed, moved or replaced by a link while it is being emptied never leads
// the deletion anywhere else. The forms that take a path open the folder that holds it once, by
// that path, and go on from there the same way; the forms that take a folder and a name start from
// a folder the caller holds open. Their `path` names the entry as the caller knows it, for the size
// query of a file that may occupy less than its length; it is never opened to delete anything.

// Sets the deletion disposition through `handle`, opened on the entry itself with delete access;
// a read-only entry has its attribute cleared first (found where the handle names it now, and only
// while that is still this entry) and put back when the deletion still fails.
filesystem::IoStatus delete_opened(FileSystem& files, const filesystem::FileHandle& handle);
// Removes the entry `name` of the open `folder` (a file, a link as itself, or an empty directory)
// only while that name holds the entry `expected` describes (volume serial number and file index):
// a file by its name through the folder's handle, else (a read-only file, a directory) through a
// handle of its own. A read-only file is removed too.
IoFailureResult<void> remove_entry(FileSystem& files, const filesystem::FileHandle& folder, std::string_view name,
                                   const FileInformation& expected);

// ---- recursive deleters -------------------------------------------------------------------

// Depth first, one entry at a time; removed files are counted into `progress`. Of names in one
// folder that differ only in letter case a listing shows one at a time: a folder is read again
// until each has gone, so the tree goes whole.
IoFailureResult<void> delete_directory_tree(FileSystem& files, const WindowsPath& path, const CancellationCheck& cancelled,
                                            DeletionProgress& progress);
IoFailureResult<void> delete_directory_tree(FileSystem& files, const filesystem::FileHandle& folder, std::string_view name,
                                            const WindowsPath& path, const CancellationCheck& cancelled, DeletionProgress& progress);

struct CleanedContents {
    DeletionProgress progress;
    bool directory_retained = false;
};
struct ContentsFailure {
    IoFailure error;
    DeletionProgress progress;  // what was removed before the failure
};
// Every file below the directory, and every directory that this emptied. The directory itself is
// retained when it was empty when reached or still holds kept (empty) directories.
std::expected<CleanedContents, ContentsFailure> clean_directory_contents(FileSystem& files, const WindowsPath& path,
                                                                         const CancellationCheck& cancelled,
                                                                         bool parallel_allowed);
std::expected<CleanedContents, ContentsFailure> clean_directory_contents(FileSystem& files, const filesystem::FileHandle& folder,
                                                                         std::string_view name, const WindowsPath& path,
                                                                         const CancellationCheck& cancelled, bool parallel_allowed);
// The same, counting into `progress`; answers whether the path itself was removed.
IoFailureResult<bool> delete_directory_contents(FileSystem& files, const WindowsPath& path,
                                                const CancellationCheck& cancelled, DeletionProgress& progress,
                                                bool parallel_allowed);

struct BatchOutcome {
    std::optional<IoFailure> error;  // the first one, in worker order
    DeletionProgress progress;
    bool all_removed = true;
};
// One batch of entry paths of a directory, on up to four worker threads (never more than
// `processors`); with one worker, sequentially on the calling thread.
BatchOutcome delete_entries_in_parallel(FileSystem& files, std::span<const WindowsPath> batch,
                                        const CancellationCheck& cancelled);
BatchOutcome delete_entries_in_parallel(FileSystem& files, std::span<const WindowsPath> batch,
                                        const CancellationCheck& cancelled, std::size_t processors);

struct WorkerResult {
    std::optional<IoFailure> error;
    DeletionProgress progress;
    bool all_removed = true;
    bool ended_abnormally = false;  // the worker threw, or its thread could not be started
};
// Worker i takes the entries i, i + n, i + 2n, ... (n = worker_count) and deletes each with
// delete_directory_contents without further fan-out. A worker that meets an error or a
// cancellation sets `stop`; every worker checks it before its next entry. All threads are joined
// before this returns; results come in worker order.
std::vector<WorkerResult> run_scoped_deletion_workers(FileSystem& files, std::size_t worker_count,
                                                      std::span<const WindowsPath> batch, std::atomic<bool>& stop,
                                                      const CancellationCheck& cancelled);

// min(processors (1 when unknown, i.e. 0), batch length, 4).
std::size_t deletion_worker_count(std::size_t processors, std::size_t batch_length);
using shared::concurrency::available_processors;

// ---- measurement and whole-tree removal ----------------------------------------------------

struct RemainingSize {
    std::uint64_t bytes = 0;
    std::uint64_t items = 0;
    friend bool operator==(const RemainingSize&, const RemainingSize&) = default;
};
// A regular file counts its logical size and 1 item; a regular directory without refused
// attributes counts what is below it; anything else counts its own size and 1 item, unentered.
IoFailureResult<RemainingSize> measure_remaining(FileSystem& files, const WindowsPath& path);

// Removes a whole tree in one go, counting the removed files into `progress`: links and other
// reparse points (and placeholders that would need a recall) are removed as themselves, never
// entered; names that differ only in letter case all go, as in delete_directory_tree. A
// cancellation stops it before its next entry (Interrupted).
IoFailureResult<void> remove_tree(FileSystem& files, const WindowsPath& path, DeletionProgress& progress,
                                  const CancellationCheck& cancelled = {});
// The same, also adding to `freed_allocation` the allocation the file system reported for each
// file whose last name it removed: what the disk analysis counts on disk for the files that went,
// hidden namesakes included, which no analysis listed.
IoFailureResult<void> remove_tree(FileSystem& files, const WindowsPath& path, DeletionProgress& progress,
                                  std::uint64_t& freed_allocation, const CancellationCheck& cancelled = {});
IoFailureResult<void> remove_tree(FileSystem& files, const filesystem::FileHandle& folder, std::string_view name,
                                  const WindowsPath& path, DeletionProgress& progress, std::uint64_t& freed_allocation,
                                  const CancellationCheck& cancelled = {});

}  // namespace quillfern::core::storage::permanent_delete
