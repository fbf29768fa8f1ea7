/*
 * Each change becomes a finished byte record on arrival and waits in a deque, oldest first, until
 * a reader copies it out. A USN is a running byte count, so USNs rise strictly and deque order is
 * USN order, which trimming, purging and the search in read rely on. record_change turns host
 * facts into a record, gets the drive's journal from ChangeJournals and appends to it. One mutex
 * guards the map of journals, and each journal has its own for its records and counters.
 */
#include "platform/win32/emulated/change_journal.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/emulated/identity_registry.hpp"
#include "platform/win32/emulated/machine_state.hpp"
#include "platform/win32/volume_devices.hpp"

#include <algorithm>
#include <chrono>
#include <random>

namespace quillfern::platform::win32::emulated {

namespace {

using core::filesystem::win32_failure;
namespace code = core::shared::win32_error;

// What a volume's journal keeps before it drops its oldest records (some 100,000 changes).
constexpr std::size_t journal_bytes = 8u << 20;

// Two 32-bit draws fill the 64 bits. A random identifier lets read tell a re-created journal from
// the one before it.
std::uint64_t fresh_journal_id() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) | device();
}

std::uint64_t file_time_now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return core::filesystem::metadata::file_time_of_unix_ns(ns);
}

}  // namespace

ChangeJournal::ChangeJournal(std::uint64_t journal_id, std::size_t maximum_bytes)
    : journal_id_(journal_id), maximum_bytes_(maximum_bytes) {}

std::int64_t ChangeJournal::lowest_valid_usn() const {
    std::lock_guard lock(mutex_);
    return lowest_valid_;
}

std::int64_t ChangeJournal::next_usn() const {
    std::lock_guard lock(mutex_);
    return next_;
}

// Only query and read look at this flag. Records appended while the journal is off are kept and
// can be read once it is on again.
void ChangeJournal::set_active(bool active) {
    std::lock_guard lock(mutex_);
    active_ = active;
}

std::int64_t ChangeJournal::append(const UsnRecordSpec& record) {
    std::lock_guard lock(mutex_);
    UsnRecordSpec stored = record;
    // The USN goes in before the record is written out, because read later copies these bytes
    // unchanged. If the first two records take 80 and 96 bytes, they get USNs 0 and 80, and the
    // next USN is 176.
    stored.usn = next_;
    if (stored.time_stamp == 0) stored.time_stamp = file_time_now();
    std::vector<std::byte> bytes(usn_record_size(stored));
    write_usn_record(bytes, stored);
    next_ += static_cast<std::int64_t>(bytes.size());
    stored_bytes_ += bytes.size();
    records_.push_back(Stored{stored.usn, stored.reason, std::move(bytes)});
    // The new record counts too: one larger than the whole limit is dropped at once, leaving the
    // journal empty with its lowest valid USN equal to the next. Its USN is still returned.
    while (stored_bytes_ > maximum_bytes_ && !records_.empty()) {
        stored_bytes_ -= records_.front().bytes.size();
        records_.pop_front();
        lowest_valid_ = records_.empty() ? next_ : records_.front().usn;
    }
    return stored.usn;
}

void ChangeJournal::purge_before(std::int64_t usn) {
    std::lock_guard lock(mutex_);
    // Without this cap the lowest valid USN could pass the next one, and records appended later
    // would lie below it.
    usn = std::min(usn, next_);
    while (!records_.empty() && records_.front().usn < usn) {
        stored_bytes_ -= records_.front().bytes.size();
        records_.pop_front();
    }
    // The bound never moves back, and it need not fall on a record. With records at 0, 80 and 176,
    // purging before 100 leaves the one at 176 and a lowest valid USN of 100.
    lowest_valid_ = std::max(lowest_valid_, usn);
}

core::filesystem::IoResult<std::size_t> ChangeJournal::query(std::span<std::byte> output) const {
    std::lock_guard lock(mutex_);
    if (!active_) return win32_failure(volume_error::journal_not_active);
    if (output.size() < usn_journal_data::size_v0) return win32_failure(code::insufficient_buffer);
    // A buffer of 56 to 79 bytes gets the short form. Only the bytes of the chosen form are
    // cleared and written; the rest of the buffer stays as it was.
    const std::size_t size = output.size() >= usn_journal_data::size_v2 ? usn_journal_data::size_v2 : usn_journal_data::size_v0;
    std::fill(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(size), std::byte{0});
    write_le(output, usn_journal_data::journal_id, journal_id_, 8);
    write_le(output, usn_journal_data::first_usn, static_cast<std::uint64_t>(lowest_valid_), 8);
    write_le(output, usn_journal_data::next_usn, static_cast<std::uint64_t>(next_), 8);
    write_le(output, usn_journal_data::lowest_valid_usn, static_cast<std::uint64_t>(lowest_valid_), 8);
    write_le(output, usn_journal_data::max_usn, 0x7FFFFFFFFFFF0000ULL, 8);
    write_le(output, usn_journal_data::maximum_size, maximum_bytes_, 8);
    // An eighth of the limit: 1 MiB for a journal of 8 MiB.
    write_le(output, usn_journal_data::allocation_delta, maximum_bytes_ / 8, 8);
    if (size == usn_journal_data::size_v2) {
        write_le(output, usn_journal_data::min_supported_major_version, 2, 2);
        write_le(output, usn_journal_data::max_supported_major_version, 3, 2);
    }
    return size;
}

core::filesystem::IoResult<std::size_t> ChangeJournal::read(std::span<const std::byte> input, std::span<std::byte> output) const {
    std::lock_guard lock(mutex_);
    if (!active_) return win32_failure(volume_error::journal_not_active);
    if (input.size() < read_usn_input::size) return win32_failure(code::invalid_parameter);
    // USNs start at 0 again in a re-created journal, so a position from the old one would point at
    // unrelated records. The identifier catches that.
    if (read_u64(input, read_usn_input::journal_id) != journal_id_) return win32_failure(code::invalid_parameter);
    const auto min_major = read_le(input, read_usn_input::min_major_version, 2);
    const auto max_major = read_le(input, read_usn_input::max_major_version, 2);
    // Records are stored in version 2 only, so the caller's range must include it: 2 to 3 passes,
    // 3 to 3 fails.
    if (min_major > 2 || max_major < 2) return win32_failure(code::invalid_parameter);
    if (output.size() < usn_record::page_header_size) return win32_failure(code::insufficient_buffer);
    const std::int64_t start = read_i64(input, read_usn_input::start_usn);
    // Records from this position on may already be gone, so the caller gets an error instead of a
    // silent gap.
    if (start < lowest_valid_) return win32_failure(volume_error::journal_entry_deleted);
    const std::uint32_t mask = read_u32(input, read_usn_input::reason_mask);

    std::size_t used = usn_record::page_header_size;
    // Unless the buffer fills up, the caller continues from the journal's end, past records the
    // mask left out. A start beyond the end is handed back unchanged.
    std::int64_t next_cursor = std::max(start, next_);
    auto first = std::lower_bound(records_.begin(), records_.end(), start,
                                  [](const Stored& stored, std::int64_t usn) { return stored.usn < usn; });
    for (auto it = first; it != records_.end(); ++it) {
        if ((it->reason & mask) == 0) continue;
        // Stopping here, even if a smaller record further on would fit, keeps the answer free of
        // gaps: the next read starts at this record. If the first match does not fit, the answer
        // is the header alone.
        if (output.size() - used < it->bytes.size()) {
            next_cursor = it->usn;
            break;
        }
        std::copy(it->bytes.begin(), it->bytes.end(), output.begin() + static_cast<std::ptrdiff_t>(used));
        used += it->bytes.size();
    }
    write_le(output, 0, static_cast<std::uint64_t>(next_cursor), 8);
    return used;
}

std::shared_ptr<ChangeJournal> ChangeJournals::journal(const DriveConfig& drive) {
    if (!core::shared::unicode::ascii_iequals(drive.file_system, "NTFS")) return nullptr;
    std::lock_guard lock(mutex_);
    // Lookup and creation share one lock, so two first callers get the same journal.
    auto& journal = journals_[drive.letter];
    if (!journal) journal = std::make_shared<ChangeJournal>(fresh_journal_id(), journal_bytes);
    return journal;
}

std::shared_ptr<ChangeJournal> ChangeJournals::recreate(const DriveConfig& drive) {
    if (!core::shared::unicode::ascii_iequals(drive.file_system, "NTFS")) return nullptr;
    std::lock_guard lock(mutex_);
    auto& journal = journals_[drive.letter];
    // Whoever still holds the old journal keeps it alive, but what they append there does not show
    // up in the new one.
    journal = std::make_shared<ChangeJournal>(fresh_journal_id(), journal_bytes);
    return journal;
}

void record_change(MachineState& state, const DriveConfig& drive, const HostStat& parent, const std::string& folder,
                   std::string_view name, const HostStat& entry, std::uint32_t reason) {
    auto journal = state.journals.journal(drive);
    // Leaving here also skips the identities below, so on a drive without a journal nothing is
    // remembered by this call.
    if (!journal || name.empty()) return;  // a drive root has no name of its own to record
    const std::uint64_t device = state.root_device(drive);
    const std::uint64_t reference = file_reference_of(entry, device);
    const std::uint64_t parent_reference = file_reference_of(parent, device);
    if (!folder.empty() && parent.nlink != 0) {  // a folder removed meanwhile is nowhere to be found again
        state.identities.remember(drive.letter, parent_reference, folder);
        // A deleted entry has no path left to remember, though its folder still does. The root is
        // treated apart to avoid a double slash: "/" and "a" give "/a", "/mnt/d" and "a" give
        // "/mnt/d/a".
        if (!(reason & usn_reason::file_delete)) state.identities.remember(drive.letter, reference, (folder == "/" ? "" : folder) + "/" + std::string(name));
    }
    UsnRecordSpec record;
    record.file_reference = reference;
    record.parent_reference = parent_reference;
    record.reason = reason;
    record.attributes = entry.is_dir() ? 0x10 : 0x20;
    record.name = core::shared::unicode::to_utf16(name);
    journal->append(record);
}

}  // namespace quillfern::platform::win32::emulated
