#pragma once
// The change journal of each emulated NTFS volume: an identifier, the lowest valid and the next
// USN, and USN_RECORD_V2 records, answered in the byte layouts of FSCTL_QUERY_USN_JOURNAL and
// FSCTL_READ_USN_JOURNAL. The backend's own changes append records (record_change); tests may
// append their own, purge old records, switch a journal off or re-create it. A journal keeps at
// most `maximum_bytes` of records and drops the oldest beyond that, moving its lowest valid USN
// up, as NTFS does. Journals live as long as the machine; nothing is written to disk.
#include "core/filesystem/file_system.hpp"
#include "platform/win32/emulated/drive_map.hpp"
#include "platform/win32/emulated/host_io.hpp"
#include "platform/win32/emulated/volume_record_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace quillfern::platform::win32::emulated {

struct MachineState;

class ChangeJournal {
public:
    explicit ChangeJournal(std::uint64_t journal_id, std::size_t maximum_bytes = 32u << 20);

    std::uint64_t journal_id() const { return journal_id_; }
    std::int64_t lowest_valid_usn() const;
    std::int64_t next_usn() const;
    void set_active(bool active);

    // Appends one record at the journal's next USN (the record's own `usn` is ignored) and
    // answers that USN.
    std::int64_t append(const UsnRecordSpec& record);
    // Drops the records below `usn`; the lowest valid USN becomes `usn` (at most the next USN).
    void purge_before(std::int64_t usn);

    // FSCTL_QUERY_USN_JOURNAL: USN_JOURNAL_DATA_V2 (80 bytes), or V0 (56) into a smaller buffer.
    core::filesystem::IoResult<std::size_t> query(std::span<std::byte> output) const;
    // FSCTL_READ_USN_JOURNAL with READ_USN_JOURNAL_DATA_V1: the next USN, then the records from
    // StartUsn on whose reasons meet the mask, as many as fit.
    core::filesystem::IoResult<std::size_t> read(std::span<const std::byte> input, std::span<std::byte> output) const;

private:
    struct Stored {
        std::int64_t usn;
        std::uint32_t reason;
        std::vector<std::byte> bytes;
    };

    const std::uint64_t journal_id_;
    const std::size_t maximum_bytes_;
    mutable std::mutex mutex_;
    bool active_ = true;
    std::int64_t lowest_valid_ = 0;
    std::int64_t next_ = 0;
    std::size_t stored_bytes_ = 0;
    std::deque<Stored> records_;
};

class ChangeJournals {
public:
    // The journal of an NTFS drive, created on first use; none for other file systems.
    std::shared_ptr<ChangeJournal> journal(const DriveConfig& drive);
    // Deletes the drive's journal and creates a new one (another identifier, no records).
    std::shared_ptr<ChangeJournal> recreate(const DriveConfig& drive);

private:
    std::mutex mutex_;
    std::map<char, std::shared_ptr<ChangeJournal>> journals_;
};

// Records a change the backend made to the entry `name` of a folder (`entry`: the entry as it is
// now, or as it was before it was removed), and remembers where the entry and its folder are for
// OpenFileById. The caller has just taken the folder's facts and knows its host path ("" when it
// has none: the folder is gone).
void record_change(MachineState& state, const DriveConfig& drive, const HostStat& parent, const std::string& parent_host_path,
                   std::string_view name, const HostStat& entry, std::uint32_t reason);

}  // namespace quillfern::platform::win32::emulated
