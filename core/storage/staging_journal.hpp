#pragma once
// The record of items the permanent-delete engine has moved into a staging directory and not yet
// deleted or put back, so that a process that dies in between leaves nothing it cannot undo.
//
//   auto abandoned = staging_journal::Abandoned::take(files, runtime);  // at start: what dead runs left goes back
//   staging_journal::open(runtime);                                     // then this run records its own
//   abandoned.search(files, stop);                                      // behind the start: what moved
//   abandoned.finish();                                                 // once the records it names are written
//
// Each run writes its own journal in the application's runtime directory, "staged-<pid>.journal"
// (or "staged-<pid>-<n>.journal" when an earlier process with the same id left one behind: a run
// never empties a journal it did not create), and holds a lock on it while it lives. The line
// "+<staging directory>\t<original path>" is appended before an item is moved into its staging
// directory, and "-<staging directory>" once that directory is gone, or before the line of the
// next item that the same directory takes; the file is emptied whenever nothing is pending, and
// rewritten with only the pending entries once finished ones outweigh them, so an entry that stays
// pending (its item could not be put back) never makes the journal grow. Windows paths hold
// neither a tab nor a line break.
//
// No item moves into a staging directory without its whole line in the journal: when the line
// cannot be written (no room left on the disk) the directory must not take the item (`Pending`
// says why), and a write cut short is taken back so that no later line continues a torn one. A
// run whose journal could not be opened records nothing and stages nothing. A process that never
// opens a journal (a tool, a test) stages without one.
//
// A line is read only when whole (ended by its line break) and well formed; a torn last line is
// dropped.
//
// The staging directory's identity (volume serial number and file index, of the handle its owner
// holds) goes into the journal with its entry, on a line "=<staging directory>\t<serial>:<index>"
// just before the entry's own line; a reader that does not know such lines skips them, as it skips
// the line "?<staging directory>\t<seconds since the Unix epoch>" that a start-up puts there for an
// entry whose directory it looked for in vain.
//
// Where the directory's file index carries no sequence number (a file system that keeps no birth
// time, whose freed numbers are handed out again at once), the number alone tells nothing: the
// directory then carries a mark, a file "mark" in it that only this user may read, holding a fresh
// secret that its entry records on a line "*<staging directory>\t<secret>", first in the entry's
// write (a reader that does not know it skips it). The mark is made before the entry is written
// and goes only when the directory is about to go, holding nothing else. Elsewhere no mark is made.
//
// An entry made while an operation names itself on the thread (`Naming`) carries, on a line
// "#<staging directory>\t<operation>\t<part>\t<bytes>" first in its write, the operation (its
// history record's id), the part of it the item belongs to (a clean-up's rule; may be empty) and
// what the item frees when it goes (a folder: what the scan that offered it measured, 0 when none
// did; a folder removed once its files went is journaled unnamed, `Unnamed`). While any
// operation names itself, the journal keeps every line (it is neither emptied nor compacted) up to
// 64 MiB, so a process that dies leaves every item each named operation started to move on record
// (`named_items`); once the last one ends, the journal is emptied or compacted as ever. A reader
// that does not know such lines skips them.
//
// A journal nobody holds belongs to a run that ended. An entry of it is replayed only when the
// engine could have written it: its staging directory carries the staging name of the journal's
// process and stands in the same folder as its original, and no folder on the way is a link or
// other reparse point; any other entry is logged and left in the journal. A directory is taken for
// the staging directory only when it has the recorded identity (whose file index no folder that
// took a freed number matches) and carries the recorded mark, bears the recorded staging name and
// holds nothing but the staged item (and its mark). The item is moved back to the original path, never over an item that took that path
// meanwhile (it then goes beside it under the first free numbered name, "report (2).txt"), and the
// staging directory is then removed, both through the directory's handle.
//
// A start-up first settles what it finds at the recorded paths (`Abandoned::take`); a directory
// that is not there (its folder, or the directory itself, was moved, and another may have taken the
// name) is then looked for by its identity on its whole volume (`Abandoned::search`), behind the
// start: one search for every journal's entries together, nearest folders first, each folder read
// once and the whole search bounded. Its item goes back beside it, in the folder that holds it now.
// An entry whose directory a search that read everything (every folder opened and listed) found
// nowhere is dropped (logged: it went, with what it held); one that a search ended by its limit did
// not find stays listed, marked, and is not looked for again before a week has passed; one that a
// stopped search, or one kept from a folder it could not read, did not find stays listed as it was.
// An entry an earlier version wrote, without an identity, is taken at its path, or looked for by
// its name (the process's own) in the same search. What cannot be put back stays listed, and the
// journal is replaced by one listing only that, for the next start.
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/windows_path.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quillfern::core::storage::staging_journal {

// Starts this process's journal in `runtime` (created when missing). Until then, and after
// `close`, nothing is recorded and staging needs no record; once `open` failed, no staging
// directory may take an item until a later `open` succeeds.
std::expected<void, std::string> open(const std::filesystem::path& runtime);
void close();

// One staging directory recorded as pending for as long as the object lives; when it goes, the
// directory is dropped from the journal unless it is still there.
class Pending {
public:
    // The staging directory as its owner holds it open for as long as this object lives, with the
    // directory's own path through that handle when it is recorded.
    struct HeldDirectory {
        const filesystem::FileHandle* handle = nullptr;
        filesystem::WindowsPath named;
    };
    // `held`, when given: where the directory is when the entry ends is asked through its handle, so
    // that a directory moved with its folder (or whose folder was swapped) stays listed under the
    // path it has now, with its item's original path beside it, and one that is gone is dropped.
    // `bytes`: what the item frees when it goes, for the entry of a named operation.
    Pending(filesystem::FileSystem& files, const filesystem::WindowsPath& staging_directory,
            const filesystem::WindowsPath& original, std::optional<HeldDirectory> held = std::nullopt, std::uint64_t bytes = 0);
    ~Pending();
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    // Why the directory must not take the item: its line is not in the journal (the write failed,
    // or the run's journal could not be opened). None when it may.
    const std::optional<shared::IoError>& unrecorded() const { return unrecorded_; }
    // The staging directory, still pending and empty, is about to take another item: the entry of
    // the item before ends and the new item's original path is recorded, in one write. The error
    // says why the directory must not take it (nothing of the new item is then recorded).
    std::optional<shared::IoError> restage(const filesystem::WindowsPath& original, std::uint64_t bytes = 0);
    // The owner removed the staging directory itself: it is dropped without being looked at again.
    void directory_removed() { removed_ = true; }
    // The owner is about to remove the staging directory: its mark, when it has one, goes first,
    // but only while the directory holds nothing else (a directory still holding its item keeps
    // the mark that tells it at the next start).
    void unmark();

private:
    // Still pending at the end: the entry follows the directory to `named`, where its handle names
    // it now.
    void follow_directory(filesystem::WindowsPath named);

    filesystem::FileSystem& files_;
    filesystem::WindowsPath staging_directory_;
    filesystem::WindowsPath original_;
    std::optional<HeldDirectory> held_;
    std::string identity_;  // the held directory's, as its entry records it; empty when not held
    std::string mark_;      // the secret of the held directory's mark; empty when it has none
    bool recorded_ = false;
    bool removed_ = false;
    std::optional<shared::IoError> unrecorded_;
};

// One deleting operation over many items. While a batch is open, dropping a staging directory
// costs no write of its own: its "-" line goes out with the next "+" line (still written before
// its item moves), and the journal is emptied when the last batch ends with nothing pending (or
// earlier, once it has grown past `batch_truncate_bytes` at a moment when nothing is pending).
class Batch {
public:
    Batch();
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
};
inline constexpr std::uint64_t batch_truncate_bytes = 1ull << 20;

// An item put back beside its own name, which another item had taken meanwhile.
struct PutBackBeside {
    std::string original;     // the item's own path
    std::string restored_as;  // where it is now ("report (2).txt")
    friend bool operator==(const PutBackBeside&, const PutBackBeside&) = default;
};

// While it lives, the entries this thread makes name `operation` (a history record's id) and the
// part of it under way (`set_part`). Neither holds a tab or a line break; one that does names
// nothing.
class Naming {
public:
    explicit Naming(std::string operation);
    ~Naming();
    Naming(const Naming&) = delete;
    Naming& operator=(const Naming&) = delete;

    void set_part(std::string part);
    const std::string& operation() const { return operation_; }
    const std::string& part() const { return part_; }

private:
    std::string operation_;
    std::string part_;
    const Naming* enclosing_;
};

// While it lives, the entries this thread makes name no operation, whatever Naming encloses it: an
// item that is none of the operation's items (a folder removed once its files went) is journaled,
// and put back after a crash, but never listed among what the operation removed.
class Unnamed {
public:
    Unnamed();
    ~Unnamed();
    Unnamed(const Unnamed&) = delete;
    Unnamed& operator=(const Unnamed&) = delete;

private:
    const Naming* enclosing_;
};

// One item a named operation started to move into a staging directory, as a journal of a run that
// ended lists it.
struct NamedItem {
    std::string operation;
    std::string part;
    std::string path;  // the item's original path
    std::uint64_t bytes = 0;
    friend bool operator==(const NamedItem&, const NamedItem&) = default;
};

// The items of named operations that the journals of processes that ended (no lock held on them)
// list, in the order they were written; nothing is changed. Read before `Abandoned::take`, whose
// `finish` removes the journals it empties.
std::vector<NamedItem> named_items(const std::filesystem::path& runtime);

struct SweepOutcome {
    std::uint64_t restored = 0;  // staging directories put back and removed
    std::uint64_t left = 0;      // still listed: their item could not be put back, or was not found yet
    std::uint64_t refused = 0;   // still listed: not an entry the engine could have written
    std::uint64_t gone = 0;      // dropped: their staging directory is nowhere on its volume
    std::vector<PutBackBeside> beside;  // of the restored, those put back under another name
    friend bool operator==(const SweepOutcome&, const SweepOutcome&) = default;
};

// The journals of processes that ended (no lock held on them), held from the moment they are read
// until what they list is settled and the records of what they name are written, so that no other
// start settles them too. Until `finish`, each keeps every line it had, with the entries settled so
// far ended: an object let go without `finish` (the records could not be written, the process is
// ending) leaves them for the next start, which reads again what the named operations had started
// to move, and neither puts back nor looks for what this start settled. A journal that names no
// operation and has nothing to look for is done with as soon as it is taken.
class Abandoned {
public:
    // Reads them, and puts back what is at its recorded path. Cheap: no folder is searched.
    static Abandoned take(filesystem::FileSystem& files, const std::filesystem::path& runtime);

    Abandoned();
    ~Abandoned();
    Abandoned(Abandoned&&) noexcept;
    Abandoned& operator=(Abandoned&&) noexcept;

    // What was settled so far.
    const SweepOutcome& outcome() const;
    // Whether staging directories are left to look for on their volumes.
    bool searching() const;
    // The items (original paths, as recorded) whose staging directories are left to look for.
    std::vector<std::string> sought() const;
    // Looks for them and settles what it found. A search that reached its limit leaves what it did
    // not find listed, and not looked for again before a week has passed; one that could not read a
    // folder leaves it listed for the next start; one stopped leaves its journals as they are (with
    // what it settled ended) for the next start. The whole outcome.
    SweepOutcome search(filesystem::FileSystem& files, std::stop_token stop = {});
    // Items put back elsewhere than their recorded path because their staging directory had moved
    // with its folder: the recorded path, and where the item is now.
    const std::vector<PutBackBeside>& moved() const;
    // Items (original paths, as recorded) whose staging directories the search neither found nor
    // could tell gone: still listed.
    const std::vector<std::string>& unfound() const;
    // Whether the search was stopped before it ended.
    bool cut_short() const;
    // The records of what the journals name are written: each journal goes when nothing is left in
    // it, or is replaced by one listing only what is left (a stopped search's are left as they are).
    void finish();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace quillfern::core::storage::staging_journal
