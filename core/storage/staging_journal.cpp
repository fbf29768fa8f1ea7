#include "core/storage/staging_journal.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/host_files.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/lock_files.hpp"
#include "core/shared/secret_token.hpp"
#include "core/storage/permanent_delete.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfern::core::storage::staging_journal {

namespace {

namespace host_files = shared::host_files;
using host_files::names_open_file;
namespace meta = filesystem::metadata;
using filesystem::WindowsPath;
using shared::operation::lock_whole_file;
using shared::operation::WholeFileLock;

constexpr std::string_view journal_prefix = "staged-";
constexpr std::string_view journal_suffix = ".journal";
// How many names ("staged-<pid>.journal", "staged-<pid>-2.journal", ...) a run tries for its journal.
constexpr unsigned journal_name_attempts = 64;
// A line longer than this was not written by a journal: two Windows paths of at most 32,767
// UTF-16 units each take less.
constexpr std::size_t longest_line = 256u << 10;
// The most that the entries still pending in one journal may take; a journal beyond it is left
// as it is, with a log line, at every start.
constexpr std::uint64_t pending_read_limit = 64ull << 20;
// A run's journal is rewritten with only its pending entries once the lines of finished ones take
// more than the pending ones and this much besides.
constexpr std::uint64_t compaction_slack = 64u << 10;
// A start-up's search that did not find a staging directory is not made again for it before this
// has passed.
constexpr auto search_again_after = std::chrono::days(7);

// A staging directory's entry: the original path of the item it holds and, where the journal
// recorded it, the directory's own identity ("<volume serial number>:<file index>" in decimal),
// which tells the directory the engine made from any other that took its name.
struct Entry {
    std::string original;
    std::string identity;  // empty: recorded by an earlier version, which kept none
    // The secret the directory's mark file holds, where its file index carries no sequence number
    // (a file system that keeps no birth time): a folder that took the directory's number and
    // name after it went holds none. Empty where none was made.
    std::string mark;
    // When a start-up's search last looked for the directory and did not find it, in seconds since
    // the Unix epoch: such an entry is looked for again only once `search_again_after` has passed.
    std::optional<std::int64_t> searched;
};
using Entries = std::map<std::string, Entry>;  // staging directory -> its entry

// The lines of an entry's details go just before the entry line "+<staging directory>\t<original
// path>" they belong to, in the same write: the mark line "*<staging directory>\t<secret>" first
// (before the naming line, when there is one), the search line "?<staging directory>\t<seconds>"
// and the identity line "=<staging directory>\t<identity>". A reader that knows no such lines
// skips them and still reads the entries.
std::string entry_line(const std::string& staging, const std::string& original, const std::string& identity = {}) {
    if (identity.empty()) return fmt::format("+{}\t{}\n", staging, original);
    return fmt::format("={0}\t{2}\n+{0}\t{1}\n", staging, original, identity);
}

std::string mark_line(const std::string& staging, const Entry& entry) {
    return entry.mark.empty() ? std::string() : fmt::format("*{}\t{}\n", staging, entry.mark);
}

// Every line of the entry, its mark line first.
std::string entry_line(const std::string& staging, const Entry& entry) {
    std::string lines = mark_line(staging, entry);
    if (entry.searched) lines += fmt::format("?{}\t{}\n", staging, *entry.searched);
    return lines + entry_line(staging, entry.original, entry.identity);
}

std::uint64_t entry_line_size(const std::string& staging, const Entry& entry) {
    return staging.size() + entry.original.size() + 3 + (entry.identity.empty() ? 0 : staging.size() + entry.identity.size() + 3) +
           (entry.mark.empty() ? 0 : staging.size() + entry.mark.size() + 3) +
           (entry.searched ? staging.size() + fmt::formatted_size("{}", *entry.searched) + 3 : 0);
}

std::string identity_text(const filesystem::FileInformation& information) {
    return fmt::format("{}:{}", information.volume_serial, information.file_index);
}

std::string done_line(const std::string& staging) { return fmt::format("-{}\n", staging); }

// The line naming the operation an entry's item belongs to, first in the entry's write.
std::string naming_line(const std::string& staging, std::string_view operation, std::string_view part, std::uint64_t bytes) {
    return fmt::format("#{}\t{}\t{}\t{}\n", staging, operation, part, bytes);
}

bool plain_field(std::string_view text) { return text.find_first_of("\t\n") == std::string_view::npos; }

bool all_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The journal name of a run of process `pid`: the plain one first, numbered ones when an earlier
// run of a process with the same id left its journal behind.
std::string journal_name(long pid, unsigned number) {
    if (number == 1) return fmt::format("{}{}{}", journal_prefix, pid, journal_suffix);
    return fmt::format("{}{}-{}{}", journal_prefix, pid, number, journal_suffix);
}

// The process id a journal's name carries ("staged-<pid>.journal" or "staged-<pid>-<n>.journal").
std::optional<std::string> journal_process(std::string_view name) {
    if (!name.starts_with(journal_prefix) || !name.ends_with(journal_suffix)) return std::nullopt;
    name = name.substr(journal_prefix.size(), name.size() - journal_prefix.size() - journal_suffix.size());
    const auto dash = name.find('-');
    const std::string_view pid = name.substr(0, dash);
    if (!all_digits(pid) || (dash != std::string_view::npos && !all_digits(name.substr(dash + 1)))) return std::nullopt;
    return std::string(pid);
}

// This process's journal. Never destroyed, so any thread may record until the process ends.
struct Journal {
    std::mutex mutex;
    int fd = -1;
    std::filesystem::path path;
    Entries pending;
    std::uint64_t size = 0;          // bytes in the file
    std::uint64_t pending_size = 0;  // bytes the lines of the pending entries take
    std::size_t batches = 0;         // open Batch objects
    std::string settled;             // "-" lines of an open batch not written yet
    std::size_t named = 0;           // live Naming objects: while any lives, every line is kept
    // Why this run records nothing although it keeps a journal (an errno): the journal could not
    // be opened, or a line cut short could not be taken back. 0 while it records, and while the
    // process keeps no journal at all (before `open`, after `close`).
    int unusable = 0;
};

Journal& journal() {
    static Journal* const instance = new Journal;
    return *instance;
}

void report_write_failure(int error_number) {
    log::warn(permanent_delete::log_target, "permanent_delete_journal_write_failed error_digest={}",
              log::error_digest(host_files::errno_text(error_number)));
}

// Appends whole lines or nothing. A write cut short (a disk with room for only part of it) is
// taken back, so no later line ever continues a torn one; a journal whose torn end cannot be taken
// back records nothing more. Failures are errno values.
std::expected<void, int> append(Journal& j, std::string_view lines) {
    if (j.unusable != 0) return std::unexpected(j.unusable);
    auto written = host_files::write_all(j.fd, lines);
    if (written) {
        j.size += lines.size();
        return {};
    }
    report_write_failure(written.error());
    if (::ftruncate(j.fd, static_cast<off_t>(j.size)) != 0) j.unusable = written.error();
    return std::unexpected(written.error());
}

// Replaces the journal's file by one listing only the pending entries. The new file is locked
// before it takes the name, so no start-up ever finds this run's journal unheld.
void compact(Journal& j) {
    const auto temporary = j.path.parent_path() / fmt::format(".{}.compacting", j.path.filename().string());
    ::unlink(temporary.c_str());  // left by a run that ended while compacting; its journal still lists everything
    shared::UniqueFd fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                               host_files::private_file_mode));
    std::string text;
    for (const auto& [staging, entry] : j.pending) text += entry_line(staging, entry);
    int error_number = 0;
    if (!fd.valid() || !lock_whole_file(fd.get(), WholeFileLock::Exclusive)) {
        error_number = errno;
    } else if (auto written = host_files::write_all(fd.get(), text); !written) {
        error_number = written.error();
    } else if (::fsync(fd.get()) != 0 || ::rename(temporary.c_str(), j.path.c_str()) != 0) {
        error_number = errno;
    }
    if (error_number != 0) {
        if (fd.valid()) ::unlink(temporary.c_str());
        report_write_failure(error_number);
        return;
    }
    host_files::flush_directory(j.path.parent_path());
    j.settled.clear();
    ::close(j.fd);
    j.fd = fd.release();
    j.size = text.size();
}

// The most a journal keeps of the lines of finished entries while an operation names its items
// (about 200,000 items); past it, it is compacted as ever, and the start counts what the named
// operation's stored progress had beside what the journal still lists.
constexpr std::uint64_t named_keep_limit = 64ull << 20;

// The finished entries' lines may go: no operation names its items, or the journal is too long.
bool may_drop(const Journal& j) { return j.named == 0 || j.size > named_keep_limit; }

bool compaction_due(const Journal& j) { return may_drop(j) && j.size > 2 * j.pending_size + compaction_slack; }

// Nothing is pending: the journal lists nothing to put back.
void empty_journal(Journal& j) {
    j.settled.clear();
    if (j.size == 0) return;
    if (::ftruncate(j.fd, 0) != 0) {
        report_write_failure(errno);
        return;
    }
    j.size = 0;
}

// Writes an entry, with the lines of the directories dropped since the last write, in one write;
// `ends` closes the staging directory's previous entry first. Nothing is recorded when the write
// fails (its errno is returned), and the dropped directories' lines wait for the next write.
std::expected<void, int> write_entry(Journal& j, const std::string& staging, const Entry& entry, std::string_view ends = {},
                                     std::string_view naming = {}) {
    const std::size_t settled_size = j.settled.size();
    std::string lines = std::move(j.settled);
    j.settled.clear();
    lines += ends;
    // The mark line goes before the naming line: a reader that knows no mark line still takes the
    // naming line with the entry.
    const std::string line = entry_line(staging, entry);
    const std::size_t mark_size = mark_line(staging, entry).size();
    lines += std::string_view(line).substr(0, mark_size);
    lines += naming;
    lines += std::string_view(line).substr(mark_size);
    if (auto written = append(j, lines); !written) {
        lines.resize(settled_size);
        j.settled = std::move(lines);
        return written;
    }
    if (auto [known, added] = j.pending.try_emplace(staging, entry); !added) {
        j.pending_size -= entry_line_size(known->first, known->second);
        known->second = entry;
    }
    j.pending_size += line.size();
    if (compaction_due(j)) compact(j);
    return {};
}

// ---- start-up: what ended runs left ---------------------------------------------------------------

// The record number of a file index laid out as NTFS lays out a file reference: the low 48 bits,
// below the record's sequence number.
constexpr std::uint64_t record_number_bits = (1ull << 48) - 1;

struct DirectoryIdentity {
    std::uint32_t volume_serial = 0;
    std::uint64_t file_index = 0;
    // Whether a directory of file index `index` can be the one recorded. An earlier build recorded
    // file indexes without their sequence number (its high 16 bits 0): such an index stands for its
    // record number, so that a staging directory kept through an upgrade is still known. A folder
    // that took that record number after the directory went is then told from it only by the rest:
    // it must bear the staging name and hold nothing but the staged item.
    bool has_index(std::uint64_t index) const {
        return index == file_index || ((file_index & ~record_number_bits) == 0 && (index & record_number_bits) == file_index);
    }
    bool of(const filesystem::FileInformation& information) const {
        return information.volume_serial == volume_serial && has_index(information.file_index);
    }
};

std::optional<DirectoryIdentity> parse_identity(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    DirectoryIdentity identity;
    const std::string_view volume = text.substr(0, colon);
    const std::string_view index = text.substr(colon + 1);
    if (!all_digits(volume) || !all_digits(index)) return std::nullopt;
    if (std::from_chars(volume.data(), volume.data() + volume.size(), identity.volume_serial).ec != std::errc{} ||
        std::from_chars(index.data(), index.data() + index.size(), identity.file_index).ec != std::errc{})
        return std::nullopt;
    return identity;
}

// A mark's secret: the hexadecimal digits of a secret token.
bool is_mark(std::string_view text) {
    return text.size() == 2 * shared::secret_token_bytes &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::int64_t> parse_seconds(std::string_view text) {
    std::int64_t seconds = 0;
    if (!all_digits(text) || std::from_chars(text.data(), text.data() + text.size(), seconds).ec != std::errc{}) return std::nullopt;
    return seconds;
}

// Whole lines of a journal read chunk by chunk: `line` is called with each whole line and `overlong`
// for each one longer than `longest_line` (not kept); a line cut short at the end is neither. Each
// answers whether to go on; `feed` answers false once one of them said stop.
class JournalLines {
public:
    template <typename Line, typename Overlong>
    bool feed(std::string_view chunk, Line&& line, Overlong&& overlong) {
        while (!chunk.empty()) {
            const auto end = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, end);
            if (!overlong_) {
                if (line_.size() + piece.size() > longest_line) {
                    overlong_ = true;
                    line_.clear();
                } else {
                    line_.append(piece);
                }
            }
            if (end == std::string_view::npos) break;
            chunk.remove_prefix(end + 1);
            const bool more = overlong_ ? overlong() : line(std::string_view(line_));
            overlong_ = false;
            line_.clear();
            if (!more) return false;
        }
        return true;
    }

private:
    std::string line_;
    bool overlong_ = false;
};

// The most that the named items of one journal may take in memory; the items beyond are not read.
constexpr std::uint64_t named_read_limit = 64ull << 20;

// What a journal lists, read line by line so that a long journal costs no more memory than its
// pending entries: those entries and, when asked for, the items of named operations (a naming line
// and the entry line of the same staging directory after it make one item; a line cut short or
// malformed names nothing).
class JournalText {
public:
    explicit JournalText(std::vector<NamedItem>* named = nullptr) : named_(named) {}

    // False once the pending entries pass the limit.
    bool feed(std::string_view chunk) {
        const auto within = [this] { return pending_size_ <= pending_read_limit; };
        return lines_.feed(
            chunk,
            [&](std::string_view line) {
                take_line(line);
                return within();
            },
            [&] {
                ++unreadable_lines;
                return within();
            });
    }

    Entries pending;
    std::uint64_t unreadable_lines = 0;  // a line cut short by the end of its writer is not counted
    bool named_limited = false;          // named items past the limit were not read
    bool names = false;                  // it names an operation an item belongs to

private:
    // A line is read only whole and well formed: an entry holds one tab, an end none (Windows paths
    // hold neither a tab nor a line break), so a line cut short is never taken for another.
    void take_line(std::string_view line) {
        if (line.starts_with('#')) {
            take_naming(line);
            return;
        }
        if (line.starts_with('=') || line.starts_with('?') || line.starts_with('*')) {
            take_detail(line);
            return;
        }
        // The lines of details and the naming line belong to the entry line right after them, and
        // to no other.
        auto details = std::exchange(details_, std::nullopt);
        auto naming = std::exchange(naming_, std::nullopt);
        if (line.starts_with('+')) {
            const auto tab = line.find('\t');
            if (tab == std::string_view::npos || tab == 1 || tab + 1 == line.size() ||
                line.find('\t', tab + 1) != std::string_view::npos) {
                ++unreadable_lines;
                return;
            }
            std::string staging(line.substr(1, tab - 1));
            Entry entry = details && details->first == staging ? std::move(details->second) : Entry{};
            entry.original = std::string(line.substr(tab + 1));
            if (naming && naming->first == staging) add_named(std::move(naming->second), entry.original);
            if (auto known = pending.find(staging); known != pending.end()) {
                pending_size_ -= known->second.original.size();
                known->second = std::move(entry);
                pending_size_ += known->second.original.size();
                return;
            }
            pending_size_ += staging.size() + entry.original.size();
            pending.emplace(std::move(staging), std::move(entry));
        } else if (line.starts_with('-') && line.size() > 1 && line.find('\t') == std::string_view::npos) {
            if (auto known = pending.find(std::string(line.substr(1))); known != pending.end()) {
                pending_size_ -= known->first.size() + known->second.original.size();
                pending.erase(known);
            }
        } else {
            ++unreadable_lines;
        }
    }

    // "#<staging directory>\t<operation>\t<part>\t<bytes>": the operation of the entry line that
    // follows for the same directory.
    void take_naming(std::string_view line) {
        naming_.reset();
        std::array<std::string_view, 4> fields;
        std::string_view rest = line.substr(1);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto tab = rest.find('\t');
            if ((tab == std::string_view::npos) != (i + 1 == fields.size())) return;
            fields[i] = rest.substr(0, tab);
            rest = tab == std::string_view::npos ? std::string_view() : rest.substr(tab + 1);
        }
        std::uint64_t bytes = 0;
        if (fields[0].empty() || fields[1].empty() || !all_digits(fields[3]) ||
            std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), bytes).ec != std::errc{})
            return;
        names = true;
        if (named_ != nullptr) naming_ = std::pair{std::string(fields[0]), NamedItem{std::string(fields[1]), std::string(fields[2]), {}, bytes}};
    }

    void add_named(NamedItem item, const std::string& original) {
        if (named_limited) return;
        item.path = original;
        named_size_ += item.operation.size() + item.part.size() + item.path.size() + sizeof(NamedItem);
        named_->push_back(std::move(item));
        named_limited = named_size_ > named_read_limit;
    }

    // "=<staging directory>\t<identity>", "?<staging directory>\t<seconds>" or "*<staging
    // directory>\t<secret>": a detail of the entry line that follows for the same directory.
    void take_detail(std::string_view line) {
        const auto tab = line.find('\t');
        const std::string_view value = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
        const char kind = line.front();
        const auto seconds = kind == '?' ? parse_seconds(value) : std::nullopt;
        const bool readable = kind == '=' ? parse_identity(value).has_value() : kind == '?' ? seconds.has_value() : is_mark(value);
        if (tab == std::string_view::npos || tab == 1 || value.find('\t') != std::string_view::npos || !readable) {
            details_.reset();
            ++unreadable_lines;
            return;
        }
        std::string staging(line.substr(1, tab - 1));
        if (!details_ || details_->first != staging) details_ = std::pair{std::move(staging), Entry{}};
        if (kind == '=') details_->second.identity = std::string(value);
        else if (kind == '?') details_->second.searched = seconds;
        else details_->second.mark = std::string(value);
    }

    JournalLines lines_;
    std::uint64_t pending_size_ = 0;
    std::optional<std::pair<std::string, Entry>> details_;  // the lines before: staging directory, details
    std::vector<NamedItem>* named_;
    std::uint64_t named_size_ = 0;
    std::optional<std::pair<std::string, NamedItem>> naming_;  // the naming line before: staging directory, item
};

// Why an entry of the journal of process `pid` must not be replayed, or none. Only an entry the
// engine could have written is put back: a staging directory under that process's staging name,
// beside its original, both absolute.
std::optional<std::string_view> entry_refusal(std::string_view pid, const WindowsPath& staging, const WindowsPath& original) {
    if (!staging.is_absolute() || !original.is_absolute()) return "not_absolute";
    const auto name = staging.file_name();
    const std::string expected = fmt::format("{}{}-", permanent_delete::staging_prefix, pid);
    if (!name || !name->starts_with(expected) || !all_digits(name->substr(expected.size()))) return "not_a_staging_name";
    const auto folder = staging.parent();
    if (!folder || !original.file_name() || original.parent() != folder) return "not_beside_its_item";
    return std::nullopt;
}

enum class FolderState { Plain, Gone, Linked, Unreadable };

// Whether the folder and every folder above it are ordinary folders (no link, junction or other
// reparse point), examined from the root down without following links.
FolderState folder_state(filesystem::FileSystem& files, const WindowsPath& folder) {
    std::vector<WindowsPath> chain = folder.ancestors();
    std::reverse(chain.begin(), chain.end());
    for (const auto& entry : chain) {
        if (entry.empty()) continue;
        auto info = filesystem::link_metadata(files, entry);
        if (!info) return info.error().category() == shared::IoCategory::NotFound ? FolderState::Gone : FolderState::Unreadable;
        if ((info->attributes & filesystem::file_attribute::refused_on_validated_paths) != 0) return FolderState::Linked;
        if (!info->is_directory()) return FolderState::Gone;
    }
    return FolderState::Plain;
}

// The entry itself, never what a link leads to.
filesystem::OpenRequest entry_itself(std::uint32_t access) {
    return filesystem::OpenRequest{access, filesystem::share_mode::all, filesystem::CreationDisposition::OpenExisting,
                                   filesystem::file_flag::backup_semantics | filesystem::file_flag::open_reparse_point};
}

// A staging directory held open (the entry itself, for listing and deleting it) with what its handle
// tells of it.
struct HeldStaging {
    filesystem::FileHandle handle;
    filesystem::FileInformation information;
};

filesystem::IoResult<HeldStaging> hold_staging(filesystem::FileSystem& files, const WindowsPath& staging) {
    namespace right = filesystem::access_right;
    auto handle = files.create_file(staging, entry_itself(right::read_data | right::read_attributes | right::delete_access));
    if (!handle) return std::unexpected(handle.error());
    auto information = files.file_information(*handle);
    if (!information) return std::unexpected(information.error());
    return HeldStaging{std::move(*handle), *information};
}

// Whether an ordinary directory, held open, holds nothing but what the engine moves into a staging
// directory (its item under the staged name, or nothing once that went) and, where its entry
// recorded one (`marked`), its mark: a folder holding anything else is not one the engine made,
// whatever its name and number, and nothing is taken from it.
bool holds_only_the_staged_item(filesystem::FileSystem& files, const HeldStaging& held, bool marked) {
    if (!held.information.is_directory() || (held.information.attributes & filesystem::file_attribute::reparse_point) != 0)
        return false;
    auto entries = files.list_directory(held.handle);
    return entries && std::ranges::all_of(*entries, [&](const filesystem::FindData& entry) {
               return entry.name == permanent_delete::staged_name || (marked && entry.name == permanent_delete::staging_mark_name);
           });
}

// Whether the directory, held open, carries the mark whose secret its entry recorded: a plain file
// holding that secret alone under the mark's name, read through the directory's handle. An entry
// recorded without a mark asks for none.
bool carries_mark(filesystem::FileSystem& files, const filesystem::FileHandle& directory, std::string_view secret) {
    namespace right = filesystem::access_right;
    if (secret.empty()) return true;
    auto mark = files.create_file_at(directory, permanent_delete::staging_mark_name, entry_itself(right::read_data | right::read_attributes));
    if (!mark) return false;
    auto information = files.file_information(*mark);
    if (!information || information->is_directory() || information->is_reparse_point() || information->size != secret.size())
        return false;
    std::string held(secret.size() + 1, '\0');  // one byte more: a mark that grew meanwhile reads longer
    std::size_t read = 0;
    while (read < held.size()) {
        auto count = files.read_file_at(*mark, read, std::as_writable_bytes(std::span(held).subspan(read)));
        if (!count) return false;
        if (*count == 0) break;
        read += *count;
    }
    held.resize(read);
    return shared::token_matches(held, secret);
}

// Removes the mark of a staging directory held open, through its handle; true when it is gone.
bool remove_mark(filesystem::FileSystem& files, const filesystem::FileHandle& directory) {
    namespace right = filesystem::access_right;
    auto mark = files.create_file_at(directory, permanent_delete::staging_mark_name, entry_itself(right::delete_access | right::read_attributes));
    if (!mark) return mark.error().category() == shared::IoCategory::NotFound;
    auto removed = files.delete_by_handle(*mark);
    return removed || removed.error().category() == shared::IoCategory::NotFound;
}

// How many numbered names ("name (2).ext" to "name (101).ext") an item tries beside its own.
constexpr unsigned numbered_name_attempts = 100;

// The name `number` of an item that goes back beside its own name, which another item took:
// "report (2).txt", or "photos (2)" for a folder (whose name has no extension).
std::string numbered_name(std::string_view name, bool directory, unsigned number) {
    const auto dot = directory ? std::string_view::npos : name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, number);
    return fmt::format("{} ({}){}", name.substr(0, dot), number, name.substr(dot));
}

// Moves a staged item, held open, to `original`; when another item took that name meanwhile, beside
// it under the first free numbered name. Never over an existing item. The path it went to, or the
// error of the move to its own name.
filesystem::IoResult<WindowsPath> put_back(filesystem::FileSystem& files, const filesystem::FileHandle& item,
                                           const WindowsPath& original) {
    auto moved = files.rename_by_handle(item, original, false);
    if (moved) return original;
    const auto folder = original.parent();
    const auto name = original.file_name();
    if (moved.error().category() != shared::IoCategory::AlreadyExists || !folder || !name) return std::unexpected(moved.error());
    auto information = files.file_information(item);
    if (!information) return std::unexpected(moved.error());
    for (unsigned number = 2; number < 2 + numbered_name_attempts; ++number) {
        const WindowsPath beside = folder->join(WindowsPath(numbered_name(*name, information->is_directory(), number)));
        auto renamed = files.rename_by_handle(item, beside, false);
        if (renamed) return beside;
        if (renamed.error().category() != shared::IoCategory::AlreadyExists) return std::unexpected(renamed.error());
    }
    return std::unexpected(moved.error());
}

// Moves the staged item back to `original` (or beside it, see `put_back`) and removes its staging
// directory, both through the directory's handle; true when the directory is gone. A directory
// that holds anything but the staged item is left as it is.
// `recorded`: the item's path as the journal listed it; an item that goes anywhere else (beside its
// name, or into the folder its staging directory moved to) is added to `elsewhere`.
// `mark`: the secret of the directory's mark, removed before the directory (empty: none).
bool restore(filesystem::FileSystem& files, HeldStaging& held, const WindowsPath& staging, const WindowsPath& original,
             const WindowsPath& recorded, std::string_view mark, std::vector<PutBackBeside>& elsewhere) {
    if (!holds_only_the_staged_item(files, held, !mark.empty())) {
        log::warn(permanent_delete::log_target, "permanent_delete_staging_restore_refused staging={}", meta::path_log_label(staging));
        return false;
    }
    auto item = files.create_file_at(held.handle, permanent_delete::staged_name,
                                     entry_itself(filesystem::access_right::delete_access | filesystem::access_right::read_attributes));
    if (item) {
        auto moved = put_back(files, *item, original);
        if (!moved) {
            log::warn(permanent_delete::log_target, "permanent_delete_staging_restore_failed staging={} target={} error_digest={}",
                      meta::path_log_label(staging), meta::path_log_label(original),
                      log::error_digest(shared::io_error_text(moved.error())));
            return false;
        }
        if (*moved == original) {
            log::info(permanent_delete::log_target, "permanent_delete_staging_restored staging={} target={}",
                      meta::path_log_label(staging), meta::path_log_label(original));
        } else {
            log::warn(permanent_delete::log_target, "permanent_delete_staging_restored_beside staging={} target={} restored_as={}",
                      meta::path_log_label(staging), meta::path_log_label(original), meta::path_log_label(*moved));
        }
        if (*moved != recorded) elsewhere.push_back(PutBackBeside{recorded.text(), moved->text()});
    } else if (item.error().category() != shared::IoCategory::NotFound) {
        return false;
    }
    item = {};
    if (!mark.empty() && !remove_mark(files, held.handle)) return false;
    auto removed = files.delete_by_handle(held.handle);
    return removed || removed.error().category() == shared::IoCategory::NotFound;
}

// An unheld journal taken at start-up: locked until its entries are settled and the records it
// names are written, and then rewritten. Meanwhile it keeps every line it had: an entry settled is
// ended by a "-" line appended to it, so that a start after another abrupt end neither puts it back
// nor looks for it again, and still reads what the named operations had started to move.
struct TakenJournal {
    std::filesystem::path path;
    shared::UniqueFd fd;
    std::uint64_t size = 0;  // as read, up to the end of its last whole line
    std::string left;        // the lines of the entries it goes on listing
    bool kept = false;       // a search for its entries was cut short: it stays as it is for the next start
    bool names = false;      // it names operations whose records settle from it
    bool finished = false;
};

// The taken journal goes when nothing is left in it; otherwise it is replaced, whole, by one listing
// only what is left. One kept for the next start is only let go.
void finish_journal(TakenJournal& journal) {
    if (journal.finished) return;
    journal.finished = true;
    // Another start that took the name in the meantime keeps what it wrote there.
    if (!journal.kept && names_open_file(journal.path, journal.fd.get())) {
        struct stat status{};
        if (journal.left.empty()) {
            ::unlink(journal.path.c_str());
        } else if (::fstat(journal.fd.get(), &status) != 0 || journal.left.size() != static_cast<std::uint64_t>(status.st_size)) {
            if (auto written = host_files::write_file_atomically(journal.path, journal.left); !written)
                report_write_failure(written.error().error);
        }
    }
    journal.fd = {};
}

// Ends the entries of `staging` directories in the taken journal (see TakenJournal); a failed write
// leaves them listed, which a later start settles again.
void append_ended(TakenJournal& journal, const std::vector<std::string>& staging) {
    if (journal.finished) return;
    std::string lines;
    for (const auto& each : staging) lines += done_line(each);
    if (lines.empty()) return;
    // A torn last line is dropped first: the new lines must not continue it.
    if (::ftruncate(journal.fd.get(), static_cast<off_t>(journal.size)) != 0 || ::lseek(journal.fd.get(), 0, SEEK_END) < 0) {
        report_write_failure(errno);
        return;
    }
    if (auto written = host_files::write_all(journal.fd.get(), lines); !written) {
        report_write_failure(written.error());
        if (::ftruncate(journal.fd.get(), static_cast<off_t>(journal.size)) != 0) journal.kept = true;
        return;
    }
    journal.size += lines.size();
}

// An entry whose staging directory is not where the journal left it (its folder moved, or another
// folder took its name), to be looked for by its identity.
struct Sought {
    std::size_t journal = 0;  // in the taken journals
    WindowsPath staging;      // as recorded
    WindowsPath original;     // as recorded
    Entry entry;
    std::optional<DirectoryIdentity> identity;  // none: recorded by an earlier version, known by its name alone
    std::optional<HeldStaging> found;
};

// The most folders one start-up's search reads, for all the journals together.
constexpr std::size_t search_folder_limit = 500'000;

struct SearchEnd {
    bool complete = false;    // every folder the entries could be in was read
    bool limited = false;     // it ended at the folder limit
    bool stopped = false;     // it ended at a stop request
    bool unreadable = false;  // a folder could not be opened or listed: what it holds is unknown
    std::size_t folders = 0;
};

// Finds the staging directories of `sought`, held open, wherever they are now on their volumes, in
// one search for all of them: in round n, each that is still missing has the n-th of the folders on
// its recorded path (nearest first, up to its volume's root) as a root, and everything below a root
// is read before the next root is taken, so that a folder read once (and everything below it, with
// every entry looked for in it) is never read again. Nothing is entered that is a link or another
// reparse point. A folder is taken only when the listing shows it under the directory's staging
// name with the directory's file index, its handle shows the whole identity, and it holds nothing
// but the staged item; another that took the number or the name is searched like any folder. The
// search is complete when every root was read to its end and every folder in it could be listed
// (one that went meanwhile holds nothing any more); it stops early when all are found, at the
// limit, or when `stop` is requested.
SearchEnd find_sought(filesystem::FileSystem& files, std::vector<Sought>& sought, std::stop_token stop) {
    namespace right = filesystem::access_right;
    SearchEnd end;
    std::vector<std::vector<WindowsPath>> roots;
    for (const auto& each : sought) roots.push_back(each.staging.parent() ? each.staging.parent()->ancestors() : std::vector<WindowsPath>{});
    std::set<std::string> read_roots;  // comparison keys of roots read to their end
    const auto missing = [&] { return std::ranges::any_of(sought, [](const Sought& each) { return !each.found; }); };
    const auto taken = [&](const filesystem::FileHandle& folder, const filesystem::FindData& entry) {
        const bool wanted = std::ranges::any_of(sought, [&](const Sought& each) {
            return !each.found && (entry.file_index == 0 || !each.identity || each.identity->has_index(entry.file_index)) &&
                   each.staging.file_name() == std::optional<std::string_view>(entry.name);
        });
        if (!wanted) return false;
        auto candidate = files.create_file_at(folder, entry.name, entry_itself(right::read_data | right::read_attributes | right::delete_access));
        if (!candidate) return false;
        auto facts = files.file_information(*candidate);
        if (!facts) return false;
        auto owner = std::ranges::find_if(sought, [&](const Sought& each) {
            return !each.found && (!each.identity || each.identity->of(*facts)) &&
                   each.staging.file_name() == std::optional<std::string_view>(entry.name) && carries_mark(files, *candidate, each.entry.mark);
        });
        if (owner == sought.end()) return false;
        HeldStaging held{std::move(*candidate), *facts};
        if (!holds_only_the_staged_item(files, held, !owner->entry.mark.empty())) return false;
        owner->found = std::move(held);
        return true;
    };
    // Reads everything below `root`; false when the search must end first.
    const auto read_below = [&](const WindowsPath& root) {
        std::deque<WindowsPath> folders{root};
        while (!folders.empty()) {
            end.stopped = stop.stop_requested();
            end.limited = !end.stopped && end.folders >= search_folder_limit;
            if (end.stopped || end.limited) return false;
            const WindowsPath folder = std::move(folders.front());
            folders.pop_front();
            if (!read_roots.empty() && folder != root && read_roots.contains(filesystem::path_identity::comparison_key(folder))) continue;
            ++end.folders;
            auto handle = files.create_file(folder, entry_itself(right::read_data | right::read_attributes));
            if (!handle) {
                end.unreadable = end.unreadable || handle.error().category() != shared::IoCategory::NotFound;
                continue;
            }
            auto information = files.file_information(*handle);
            if (!information) {
                end.unreadable = true;
                continue;
            }
            if (!information->is_directory() || (information->attributes & filesystem::file_attribute::refused_on_validated_paths) != 0)
                continue;
            auto entries = files.list_directory(*handle);
            if (!entries) {
                end.unreadable = end.unreadable || entries.error().category() != shared::IoCategory::NotFound;
                continue;
            }
            for (const auto& entry : *entries) {
                if (!(entry.attributes & filesystem::file_attribute::directory) ||
                    (entry.attributes & filesystem::file_attribute::refused_on_validated_paths) != 0)
                    continue;
                if (!taken(*handle, entry)) folders.push_back(folder.join(WindowsPath(entry.name)));
            }
        }
        return true;
    };
    for (std::size_t round = 0; missing(); ++round) {
        bool any = false;
        for (std::size_t i = 0; i < sought.size() && missing(); ++i) {
            if (sought[i].found || round >= roots[i].size() || roots[i][round].empty()) continue;
            any = true;
            const WindowsPath& root = roots[i][round];
            const std::string key = filesystem::path_identity::comparison_key(root);
            if (std::ranges::any_of(read_roots, [&](const std::string& done) { return filesystem::path_identity::key_is_within(key, done); })) continue;
            if (!read_below(root)) return end;
            read_roots.insert(key);
        }
        if (!any) break;
    }
    end.complete = !end.unreadable;
    return end;
}

// Puts back the item of a staging directory found elsewhere: beside the directory, in the folder
// that holds it now (added to `moved`). True when nothing of the entry is left to list; else the
// entry is listed where the directory is now, so that the next start finds it there without a
// search.
bool settle_found(filesystem::FileSystem& files, Sought& found, SweepOutcome& outcome, std::vector<PutBackBeside>& moved) {
    auto named = files.final_path_name(found.found->handle);
    const auto folder = named ? named->parent() : std::nullopt;
    const auto name = found.original.file_name();
    if (!folder || !name) {
        ++outcome.left;
        return false;
    }
    const WindowsPath destination = folder->join(WindowsPath(*name));
    log::info(permanent_delete::log_target, "permanent_delete_staging_found_moved staging={} target={}", meta::path_log_label(*named),
              meta::path_log_label(destination));
    if (restore(files, *found.found, *named, destination, found.original, found.entry.mark, moved)) {
        ++outcome.restored;
        return true;
    }
    ++outcome.left;
    found.staging = *named;
    found.entry.original = destination.text();
    found.entry.searched.reset();
    return false;
}

std::int64_t seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What one entry needs at start-up.
enum class Settling { Done, Left, Search };

// Settles one entry as far as it goes without a search: refused, put back from its recorded path,
// or left listed; `Search` when its staging directory must be looked for on its volume.
Settling settle_in_place(filesystem::FileSystem& files, std::string_view journal_file, std::string_view pid,
                         const WindowsPath& staging, const Entry& entry, SweepOutcome& outcome) {
    const WindowsPath original(entry.original);
    if (auto reason = entry_refusal(pid, staging, original)) {
        log::warn(permanent_delete::log_target, "permanent_delete_journal_entry_refused journal={} staging={} target={} reason={}",
                  journal_file, meta::path_log_label(staging), meta::path_log_label(original), *reason);
        ++outcome.refused;
        return Settling::Left;
    }
    const FolderState state = folder_state(files, *staging.parent());
    if (state == FolderState::Linked) {
        log::warn(permanent_delete::log_target, "permanent_delete_journal_entry_refused journal={} staging={} target={} reason={}",
                  journal_file, meta::path_log_label(staging), meta::path_log_label(original), "link_on_the_way");
        ++outcome.refused;
        return Settling::Left;
    }
    const auto settled = [&](bool restored) {
        ++(restored ? outcome.restored : outcome.left);
        return restored ? Settling::Done : Settling::Left;
    };
    if (state == FolderState::Unreadable) return settled(false);
    auto there = state == FolderState::Plain ? hold_staging(files, staging)
                                             : filesystem::IoResult<HeldStaging>(std::unexpected(
                                                   shared::IoError::from_windows(shared::win32_error::file_not_found)));
    if (!there && there.error().category() != shared::IoCategory::NotFound) return settled(false);
    if (entry.identity.empty()) {
        // Recorded by an earlier version, which kept no identity: taken at its path, else looked for
        // by its name (the process's own).
        if (there) return settled(restore(files, *there, staging, original, original, {}, outcome.beside));
    } else {
        // The directory at the recorded path is the one the engine made only when it has the
        // recorded identity and carries the recorded mark; a folder that only took its name (and,
        // where numbers carry no sequence number, its number) is left alone.
        if (there && parse_identity(entry.identity)->of(there->information) && carries_mark(files, there->handle, entry.mark))
            return settled(restore(files, *there, staging, original, original, entry.mark, outcome.beside));
        if (there)
            log::warn(permanent_delete::log_target, "permanent_delete_staging_name_taken staging={}", meta::path_log_label(staging));
    }
    // Looked for on the volume, unless a search found it nowhere lately.
    if (entry.searched && seconds_now() - *entry.searched < std::chrono::seconds(search_again_after).count()) return settled(false);
    return Settling::Search;
}

}  // namespace

struct Abandoned::State {
    std::vector<TakenJournal> journals;
    std::vector<Sought> sought;
    SweepOutcome outcome;
    std::vector<PutBackBeside> moved;   // put back in the folder their staging directory moved to
    std::vector<std::string> unfound;   // the items of entries a search did not settle, as recorded
    bool cut_short = false;             // a search was stopped
};

namespace {

// Takes one unheld journal: its entries are settled as far as they go without a search; those
// that need one join `state.sought`.
void take_journal(filesystem::FileSystem& files, const std::filesystem::path& path, std::string_view pid, shared::UniqueFd fd,
                  Abandoned::State& state) {
    const std::string file_name = path.filename().string();
    JournalText text;
    struct stat status{};
    int error_number = ::fstat(fd.get(), &status) != 0 ? errno : !S_ISREG(status.st_mode) ? EINVAL : 0;
    std::vector<char> buffer(64u << 10);
    std::uint64_t read = 0;
    std::uint64_t whole = 0;  // the bytes up to the end of the last whole line
    while (error_number == 0) {
        const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) error_number = errno;
        else if (count == 0) break;
        else if (!text.feed(std::string_view(buffer.data(), static_cast<std::size_t>(count)))) error_number = EFBIG;
        else {
            const std::string_view chunk(buffer.data(), static_cast<std::size_t>(count));
            if (const auto last = chunk.rfind('\n'); last != std::string_view::npos) whole = read + last + 1;
            read += chunk.size();
        }
    }
    if (error_number != 0) {
        log::warn(permanent_delete::log_target, "permanent_delete_journal_unreadable journal={} error_digest={}", file_name,
                  log::error_digest(host_files::errno_text(error_number)));
        return;
    }
    if (text.unreadable_lines > 0)
        log::warn(permanent_delete::log_target, "permanent_delete_journal_lines_unreadable journal={} line_count={}", file_name,
                  text.unreadable_lines);

    const std::size_t index = state.journals.size();
    TakenJournal& journal = state.journals.emplace_back(TakenJournal{path, std::move(fd), whole, {}});
    std::vector<std::string> ended;
    for (auto& [staging, entry] : text.pending) {
        const WindowsPath directory(staging);
        switch (settle_in_place(files, file_name, pid, directory, entry, state.outcome)) {
        case Settling::Done:
            ended.push_back(staging);
            break;
        case Settling::Left:
            journal.left += entry_line(staging, entry);
            break;
        case Settling::Search:
            state.sought.push_back(Sought{index, directory, WindowsPath(entry.original), entry, parse_identity(entry.identity), std::nullopt});
            break;
        }
    }
    journal.names = text.names;
    // A journal that names no operation has no record to wait for: settled without a search, it
    // is done with.
    if (!journal.names && std::ranges::none_of(state.sought, [&](const Sought& each) { return each.journal == index; }))
        finish_journal(journal);
    else
        append_ended(journal, ended);
}

// Each taken journal goes when nothing is left in it; otherwise it is replaced, whole, by one
// listing only what is left. A journal kept for the next start is only let go.
void finish_journals(std::vector<TakenJournal>& journals) {
    for (auto& journal : journals) finish_journal(journal);
    journals.clear();
}

}  // namespace

namespace {

// Starts recording in `fd`, the locked journal at `path`; fd -1 with `unusable` set: the run keeps
// a journal that records nothing.
void reset(Journal& j, int fd, const std::filesystem::path& path, int unusable) {
    if (j.fd >= 0) ::close(j.fd);
    j.fd = fd;
    j.path = path;
    j.pending.clear();
    j.size = 0;
    j.pending_size = 0;
    j.settled.clear();
    j.unusable = unusable;
}

std::unexpected<std::string> unavailable(int error_number, std::string message) {
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    reset(j, -1, {}, error_number);
    return std::unexpected(std::move(message));
}

}  // namespace

std::expected<void, std::string> open(const std::filesystem::path& runtime) {
    if (auto ec = host_files::create_private_directories(runtime); ec)
        return unavailable(ec.value(), "failed to create the application runtime directory: " + ec.message());
    // A journal under this run's name was left by an earlier process that had the same id (a
    // container's processes often do): it is not this run's to empty, so the run takes the next name.
    for (unsigned number = 1; number <= journal_name_attempts; ++number) {
        const auto path = runtime / journal_name(::getpid(), number);
        shared::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                                   host_files::private_file_mode));
        if (!fd.valid()) {
            if (errno == EEXIST) continue;
            const int error_number = errno;
            return unavailable(error_number, "failed to open the deletion journal: " + host_files::errno_text(error_number));
        }
        // A start-up that swept the new, empty file away before it was locked leaves the name free again.
        if (!lock_whole_file(fd.get(), WholeFileLock::Exclusive) || !names_open_file(path, fd.get())) continue;
        Journal& j = journal();
        std::lock_guard lock(j.mutex);
        reset(j, fd.release(), path, 0);
        return {};
    }
    return unavailable(EEXIST, "failed to take the deletion journal: every name is taken");
}

void close() {
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    if (j.fd >= 0 && !j.pending.empty() && !j.settled.empty()) (void)append(j, j.settled);
    reset(j, -1, {}, 0);
}

namespace {

thread_local const Naming* current_naming = nullptr;

// Makes the mark of a staging directory held open: a new file that only this user may read,
// holding a fresh secret. The secret, or why none was made (nothing is left then).
filesystem::IoResult<std::string> make_mark(filesystem::FileSystem& files, const filesystem::FileHandle& directory) {
    auto secret = shared::generate_secret_token();
    if (!secret) return std::unexpected(secret.error());
    auto mark = files.create_private_file_at(
        directory, permanent_delete::staging_mark_name,
        filesystem::OpenRequest{filesystem::access_right::write_data, filesystem::share_mode::all, filesystem::CreationDisposition::CreateNew,
                                filesystem::file_flag::backup_semantics | filesystem::file_flag::open_reparse_point});
    if (!mark) return std::unexpected(mark.error());
    std::optional<shared::IoError> failure;
    for (std::size_t written = 0; written < secret->size() && !failure;) {
        auto count = files.write_file(*mark, std::as_bytes(std::span(*secret).subspan(written)));
        if (!count) failure = count.error();
        else if (*count == 0) failure = shared::IoError::from_errno(EIO);
        else written += *count;
    }
    if (!failure) return std::move(*secret);
    mark = {};
    (void)remove_mark(files, directory);
    return std::unexpected(*failure);
}

// The line naming this thread's operation for an entry of `staging`, empty when none names itself.
std::string current_naming_line(const std::string& staging, std::uint64_t bytes) {
    if (current_naming == nullptr) return {};
    return naming_line(staging, current_naming->operation(), current_naming->part(), bytes);
}

}  // namespace

Naming::Naming(std::string operation) : operation_(std::move(operation)), enclosing_(current_naming) {
    if (operation_.empty() || !plain_field(operation_)) return;
    current_naming = this;
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    ++j.named;
}

Naming::~Naming() {
    if (current_naming != this) return;
    current_naming = enclosing_;
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    if (--j.named != 0 || j.fd < 0 || j.batches > 0) return;
    if (j.pending.empty()) empty_journal(j);
    else if (compaction_due(j)) compact(j);
}

void Naming::set_part(std::string part) { part_ = plain_field(part) ? std::move(part) : std::string(); }

Unnamed::Unnamed() : enclosing_(current_naming) { current_naming = nullptr; }

Unnamed::~Unnamed() { current_naming = enclosing_; }

Pending::Pending(filesystem::FileSystem& files, const WindowsPath& staging_directory, const WindowsPath& original,
                 std::optional<HeldDirectory> held, std::uint64_t bytes)
    : files_(files), staging_directory_(staging_directory), original_(original), held_(std::move(held)) {
    // The directory's identity goes into its entry, so that a start-up after a crash tells it from
    // a folder that took its name and finds it wherever it was moved.
    bool numbered_only = false;  // its file index carries no sequence number
    if (held_ && held_->handle) {
        if (auto information = files_.file_information(*held_->handle)) {
            identity_ = identity_text(*information);
            numbered_only = (information->file_index & ~record_number_bits) == 0;
        }
    }
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    if (j.fd < 0) {
        if (j.unusable != 0) unrecorded_ = shared::IoError::from_errno(j.unusable);
        return;
    }
    // Where the number alone is the identity (a file system that keeps no birth time hands a freed
    // number out again at once), the directory carries a mark of its own: a folder that took its
    // number and name once it went carries none.
    if (numbered_only) {
        auto mark = make_mark(files_, *held_->handle);
        if (!mark) {
            unrecorded_ = mark.error();
            return;
        }
        mark_ = std::move(*mark);
    }
    if (auto written = write_entry(j, staging_directory.text(), Entry{original.text(), identity_, mark_, {}}, {},
                                   current_naming_line(staging_directory.text(), bytes));
        !written) {
        unrecorded_ = shared::IoError::from_errno(written.error());
        if (!mark_.empty()) (void)remove_mark(files_, *held_->handle);
    } else {
        recorded_ = true;
    }
}

void Pending::unmark() {
    if (mark_.empty()) return;
    auto entries = files_.list_directory(*held_->handle);
    if (entries && entries->size() == 1 && entries->front().name == permanent_delete::staging_mark_name)
        (void)remove_mark(files_, *held_->handle);
}

std::optional<shared::IoError> Pending::restage(const WindowsPath& original, std::uint64_t bytes) {
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    if (j.fd < 0) return j.unusable != 0 ? std::optional(shared::IoError::from_errno(j.unusable)) : std::nullopt;
    // The entry of the item before ends first: a journal cut short inside the new line never
    // names that item for what the directory holds now.
    const std::string ends = recorded_ ? done_line(staging_directory_.text()) : std::string();
    if (auto written = write_entry(j, staging_directory_.text(), Entry{original.text(), identity_, mark_, {}}, ends,
                                   current_naming_line(staging_directory_.text(), bytes));
        !written)
        return shared::IoError::from_errno(written.error());
    recorded_ = true;
    original_ = original;
    return std::nullopt;
}

void Pending::follow_directory(WindowsPath named) {
    if (named == held_->named) return;
    const auto parent = named.parent();
    const auto name = original_.file_name();
    if (!parent || !name) return;
    const WindowsPath original = parent->join(WindowsPath(*name));
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    const auto old = j.pending.find(staging_directory_.text());
    if (j.fd < 0 || old == j.pending.end()) return;
    // The old entry ends and the new one begins in one write: a journal cut short inside it still
    // lists the old one.
    const Entry previous = old->second;
    j.pending_size -= entry_line_size(old->first, old->second);
    j.pending.erase(old);
    if (!write_entry(j, named.text(), Entry{original.text(), identity_, mark_, {}}, done_line(staging_directory_.text()))) {
        j.pending.emplace(staging_directory_.text(), previous);
        j.pending_size += entry_line_size(staging_directory_.text(), previous);
        return;
    }
    log::warn(permanent_delete::log_target, "permanent_delete_staging_moved staging={} target={}", meta::path_log_label(named),
              meta::path_log_label(original));
    staging_directory_ = named;
    original_ = original;
    held_->named = std::move(named);
}

Pending::~Pending() {
    if (!recorded_) return;
    if (!removed_) {
        bool gone = false;
        if (held_) {
            auto named = files_.final_path_name(*held_->handle);
            gone = !named && named.error().category() == shared::IoCategory::NotFound;
            if (named) follow_directory(std::move(*named));
        } else {
            auto left = filesystem::link_metadata(files_, staging_directory_);
            gone = !left && left.error().category() == shared::IoCategory::NotFound;
        }
        // A directory still there (its item could not be put back) stays pending for the next start.
        if (!gone) return;
    }
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    if (j.fd < 0) return;
    const auto entry = j.pending.find(staging_directory_.text());
    if (entry == j.pending.end()) return;
    j.pending_size -= entry_line_size(entry->first, entry->second);
    j.pending.erase(entry);
    if (j.batches > 0) {
        // Written with the next entry, or when the batch ends.
        if (j.pending.empty() && j.size >= batch_truncate_bytes && may_drop(j)) empty_journal(j);
        else j.settled += done_line(staging_directory_.text());
        return;
    }
    if (j.pending.empty() && may_drop(j)) {
        if (::ftruncate(j.fd, 0) != 0) {
            report_write_failure(errno);
            (void)append(j, done_line(staging_directory_.text()));
        } else {
            j.size = 0;
        }
        return;
    }
    (void)append(j, done_line(staging_directory_.text()));
    if (compaction_due(j)) compact(j);
}

Batch::Batch() {
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    ++j.batches;
}

Batch::~Batch() {
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    if (--j.batches != 0 || j.fd < 0) return;
    if (j.pending.empty() && may_drop(j)) {
        empty_journal(j);
        return;
    }
    if (!j.settled.empty() && append(j, j.settled)) j.settled.clear();
    if (compaction_due(j)) compact(j);
}

namespace {

// The journals of runs that ended, each held (locked) while it is read; a journal a live process
// holds is its own business.
template <typename Read>
void each_abandoned_journal(const std::filesystem::path& runtime, Read&& read) {
    std::error_code ec;
    std::vector<std::filesystem::path> journals;
    for (const auto& entry : std::filesystem::directory_iterator(runtime, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(journal_prefix) && name.ends_with(journal_suffix)) journals.push_back(entry.path());
    }
    std::sort(journals.begin(), journals.end());
    for (const auto& path : journals) {
        const std::string name = path.filename().string();
        const auto pid = journal_process(name);
        if (!pid) {
            log::warn(permanent_delete::log_target, "permanent_delete_journal_unreadable journal={} error_digest={}", name,
                      log::error_digest("the name carries no process id"));
            continue;
        }
        shared::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd.valid()) {
            log::warn(permanent_delete::log_target, "permanent_delete_journal_unreadable journal={} error_digest={}", name,
                      log::error_digest(host_files::errno_text(errno)));
            continue;
        }
        if (!lock_whole_file(fd.get(), WholeFileLock::Exclusive)) continue;
        if (!names_open_file(path, fd.get())) continue;
        read(path, *pid, std::move(fd));
    }
}

}  // namespace

std::vector<NamedItem> named_items(const std::filesystem::path& runtime) {
    std::vector<NamedItem> items;
    each_abandoned_journal(runtime, [&](const std::filesystem::path& path, std::string_view, shared::UniqueFd fd) {
        JournalText text(&items);
        std::vector<char> buffer(64u << 10);
        for (;;) {
            const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) {
                log::warn(permanent_delete::log_target, "permanent_delete_journal_unreadable journal={} error_digest={}",
                          path.filename().string(), log::error_digest(host_files::errno_text(errno)));
                return;
            }
            if (count == 0 || !text.feed(std::string_view(buffer.data(), static_cast<std::size_t>(count)))) break;
        }
        if (text.named_limited)
            log::warn(permanent_delete::log_target, "permanent_delete_journal_named_items_limited journal={}", path.filename().string());
    });
    return items;
}

namespace {

// Every journal is let go as it is: the records it names were not all written.
std::vector<TakenJournal>& keep_all(std::vector<TakenJournal>& journals) {
    for (auto& journal : journals) journal.kept = true;
    return journals;
}

}  // namespace

Abandoned::Abandoned() = default;
Abandoned::~Abandoned() {
    if (state_) finish_journals(keep_all(state_->journals));
}
Abandoned::Abandoned(Abandoned&&) noexcept = default;
Abandoned& Abandoned::operator=(Abandoned&& other) noexcept {
    if (this != &other) {
        if (state_) finish_journals(keep_all(state_->journals));
        state_ = std::move(other.state_);
    }
    return *this;
}

Abandoned Abandoned::take(filesystem::FileSystem& files, const std::filesystem::path& runtime) {
    Abandoned abandoned;
    abandoned.state_ = std::make_unique<State>();
    State& state = *abandoned.state_;
    each_abandoned_journal(runtime, [&](const std::filesystem::path& path, std::string_view pid, shared::UniqueFd fd) {
        take_journal(files, path, pid, std::move(fd), state);
    });
    return abandoned;
}

const SweepOutcome& Abandoned::outcome() const {
    static const SweepOutcome none;
    return state_ ? state_->outcome : none;
}

bool Abandoned::searching() const { return state_ && !state_->sought.empty(); }

std::vector<std::string> Abandoned::sought() const {
    std::vector<std::string> originals;
    if (state_)
        for (const auto& each : state_->sought) originals.push_back(each.original.text());
    return originals;
}

const std::vector<PutBackBeside>& Abandoned::moved() const {
    static const std::vector<PutBackBeside> none;
    return state_ ? state_->moved : none;
}

const std::vector<std::string>& Abandoned::unfound() const {
    static const std::vector<std::string> none;
    return state_ ? state_->unfound : none;
}

bool Abandoned::cut_short() const { return state_ && state_->cut_short; }

SweepOutcome Abandoned::search(filesystem::FileSystem& files, std::stop_token stop) {
    if (!state_) return {};
    State& state = *state_;
    if (!state.sought.empty()) {
        log::info(permanent_delete::log_target, "permanent_delete_staging_search_started entry_count={}", state.sought.size());
        const SearchEnd end = find_sought(files, state.sought, stop);
        const std::int64_t now = seconds_now();
        std::size_t found = 0;
        std::vector<std::vector<std::string>> ended(state.journals.size());
        for (auto& each : state.sought) {
            TakenJournal& journal = state.journals[each.journal];
            if (each.found) {
                ++found;
                if (settle_found(files, each, state.outcome, state.moved)) ended[each.journal].push_back(each.staging.text());
                else journal.left += entry_line(each.staging.text(), each.entry);
                continue;
            }
            if (end.complete) {
                // Found nowhere on its volume: it went, with whatever it held.
                log::warn(permanent_delete::log_target, "permanent_delete_staging_gone staging={} target={}",
                          meta::path_log_label(each.staging), meta::path_log_label(each.original));
                ++state.outcome.gone;
                ended[each.journal].push_back(each.staging.text());
                continue;
            }
            // Not looked for everywhere: still listed. Only a search that reached its limit is not
            // made again at every start; one stopped, or kept from folders it could not read, is.
            state.unfound.push_back(each.original.text());
            ++state.outcome.left;
            if (end.stopped) {
                journal.kept = true;
                continue;
            }
            if (end.limited) each.entry.searched = now;
            journal.left += entry_line(each.staging.text(), each.entry);
        }
        for (std::size_t i = 0; i < ended.size(); ++i) append_ended(state.journals[i], ended[i]);
        state.cut_short = end.stopped;
        const auto level = end.complete ? log::Level::Info : log::Level::Warn;
        if (log::enabled(level))
            log::write(level, permanent_delete::log_target,
                       fmt::format("permanent_delete_staging_search_finished folder_count={} found_count={} complete={}{}", end.folders, found,
                                   end.complete, end.stopped ? " reason=stopped" : end.limited ? " reason=limit" : end.unreadable ? " reason=unreadable" : ""));
        state.sought.clear();
    }
    return state.outcome;
}

void Abandoned::finish() {
    if (!state_) return;
    finish_journals(state_->journals);
    state_.reset();
}

}  // namespace quillfern::core::storage::staging_journal
