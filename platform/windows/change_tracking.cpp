/*
 * Decides whether anything at or below a scan root changed by comparing a saved position in the
 * NTFS change journal with the journal's present state. `capture_token` saves the volume identity,
 * journal id and next cursor. `read_changes_since` later checks that these still fit the volume,
 * answers the simple cases at once and otherwise has `read_usn_history` walk the records between
 * the two cursors. The walk stops at the first record that touches the root, and whatever cannot
 * be decided ends as `HistoryUnavailable`, not as `Clean`.
 */
#include "platform/windows/change_tracking.hpp"

#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/port.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/volume_records.hpp"
#include "platform/windows/native_io.hpp"
#include "platform/windows/path_identity.hpp"

#include <array>
#include <chrono>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quillfern::platform::windows::change_tracking {

using core::storage::FilesystemChangeStatus;

namespace {

constexpr std::string_view cancelled_text = "scan cancelled";
// All bits except `usn_reason::close` (0x80000000), so the closing of a file does not by itself
// make a record match.
constexpr std::uint32_t every_reason_but_close = 0x7FFFFFFF;

void log_journal_unavailable(std::string_view stage, std::uint32_t error_code) {
    core::log::info(log_target, "windows_change_journal_unavailable stage={} error_code={}", stage, error_code);
}

// A status, or the text of the failure that ended the read.
using ReadOutcome = std::variant<FilesystemChangeStatus, std::string>;

// Holds `root` by reference, so the path must outlive the request. The cursors form a half-open
// range: a record at `start_cursor` is read, one at `end_cursor` is not.
struct UsnReadRequest {
    const WindowsPath& root;
    std::uint64_t root_index = 0;
    std::uint64_t journal_id = 0;
    std::int64_t start_cursor = 0;
    std::int64_t end_cursor = 0;
};

// Reads the journal from the start cursor up to, not including, the end cursor.
ReadOutcome read_usn_history(win32::VolumeHandle& volume, const UsnReadRequest& request,
                             const std::function<bool()>& cancelled, const UsnReadLimits& limits) {
    auto& devices = *win32::volume_devices();
    // Rounds up to whole 8-byte words: a limit of 10 bytes gives (10 + 7) / 8 = 2 words. The span
    // still covers only the 10 bytes asked for.
    std::vector<std::uint64_t> storage((limits.buffer_bytes + 7) / 8);  // 8-byte aligned
    std::span<std::byte> buffer(reinterpret_cast<std::byte*>(storage.data()), limits.buffer_bytes);
    // Spares opening the same parent folder again for each further record below it.
    std::unordered_map<std::uint64_t, bool> within_root;  // parent reference -> lies within the root
    std::int64_t cursor = request.start_cursor;
    std::uint64_t passes = 0;
    std::uint64_t examined = 0;
    // Backup semantics are needed to open a folder at all, and the reparse flag opens a link
    // itself instead of its target.
    const core::filesystem::OpenRequest parent_open{core::filesystem::access_right::read_attributes, core::filesystem::share_mode::all,
                                                    core::filesystem::CreationDisposition::OpenExisting,
                                                    core::filesystem::file_flag::backup_semantics |
                                                        core::filesystem::file_flag::open_reparse_point};
    for (;; ++passes) {
        // Bounds the work: the default limits allow 16,384 pages of 1 MiB, 16 GiB in total.
        if (passes >= limits.pages) return std::string("USN page count exceeded the safety limit");
        if (core::shared::cancellation_requested(cancelled)) return std::string(cancelled_text);
        // The end was fixed when the journal was queried, so the loop does not chase a journal
        // that keeps growing.
        if (cursor >= request.end_cursor) return FilesystemChangeStatus::Clean;
        if (cursor < 0) return std::string("USN cursor is outside the Windows API range");

        // Fields not written below stay zero; with a zero timeout and bytes-to-wait-for, the call
        // does not wait for new records.
        std::array<std::byte, win32::read_usn_input::size> input{};
        win32::write_le(input, win32::read_usn_input::start_usn, static_cast<std::uint64_t>(cursor), 8);
        win32::write_le(input, win32::read_usn_input::reason_mask, every_reason_but_close, 4);
        win32::write_le(input, win32::read_usn_input::journal_id, request.journal_id, 8);
        // Asking for version 2 alone keeps the records in the `USN_RECORD_V2` layout, with 64-bit
        // file references.
        win32::write_le(input, win32::read_usn_input::min_major_version, 2, 2);
        win32::write_le(input, win32::read_usn_input::max_major_version, 2, 2);
        auto returned = devices.device_io_control(volume, win32::fsctl::read_usn_journal, input, buffer);
        if (!returned)
            return "failed to read USN history with error code " + std::to_string(returned.error().windows_code.value_or(0));
        if (*returned > limits.buffer_bytes) return std::string("USN API returned more bytes than the output buffer");

        auto parsed = parse_usn_page(buffer, *returned);
        if (parsed.error) return std::move(*parsed.error);
        auto checked = check_page_cursors(cursor, parsed.page.next_cursor, parsed.page.records);
        if (checked.error) return std::move(*checked.error);
        // Another request from the same cursor would only repeat this one, so the loop must end
        // here.
        if (checked.progress == PageProgress::NotAdvanced) return FilesystemChangeStatus::Clean;

        for (const UsnRecordSummary& record : parsed.page.records) {
            // The last page can run past the end cursor; such records neither decide the result
            // nor count as examined.
            if (record.cursor >= request.end_cursor) continue;
            if (examined >= limits.examined_records) return std::string("USN record count exceeded the safety limit");
            // The root itself or a direct child is recognised by reference alone, with no folder
            // to open.
            if (record.file_reference == request.root_index || record.parent_reference == request.root_index)
                return FilesystemChangeStatus::Changed;
            if (auto known = within_root.find(record.parent_reference); known != within_root.end()) {
                if (known->second) return FilesystemChangeStatus::Changed;
                ++examined;
                continue;
            }
            if (within_root.size() >= limits.memo_entries) return FilesystemChangeStatus::HistoryUnavailable;
            // A parent that cannot be opened, such as a folder deleted since, leaves the record's
            // place unknown, so the answer cannot be `Clean`. The path read next is the parent's
            // present one, not the one it had when the record was written.
            auto parent = devices.open_file_by_id(volume, record.parent_reference, parent_open);
            if (!parent) return FilesystemChangeStatus::HistoryUnavailable;
            auto parent_path = native_io::final_path_name(*parent);
            if (!parent_path) return FilesystemChangeStatus::HistoryUnavailable;
            const bool within = path_identity::path_is_within(*parent_path, request.root);
            within_root.emplace(record.parent_reference, within);
            // With root C:\Data, a parent C:\Data\a\b ends the read as changed, while C:\Temp is
            // remembered as outside and the walk goes on.
            if (within) return FilesystemChangeStatus::Changed;
            ++examined;
        }
        cursor = parsed.page.next_cursor;
    }
}

}  // namespace

// An unsupported root, a volume that is not NTFS, or a device or journal that does not answer
// gives no token rather than an error; the last two also log their code. An unelevated process
// therefore ends up without a token when opening the volume.
std::expected<std::optional<FilesystemChangeToken>, std::string> capture_token(const WindowsPath& root) {
    const auto started = std::chrono::steady_clock::now();
    auto paths = native_io::drive_letter_volume_paths(root);
    if (!paths) return std::nullopt;
    auto ntfs = native_io::is_ntfs_volume(paths->drive_root);
    if (!ntfs) return std::unexpected("failed to read filesystem type: " + ntfs.error());
    if (!*ntfs) return std::nullopt;
    auto identity = native_io::stable_volume_identity(paths->drive_root);
    if (!identity) return std::unexpected("failed to read stable volume identity: " + identity.error());
    auto volume = native_io::open_volume_device(paths->device_path);
    if (!volume) {
        log_journal_unavailable("open_volume", volume.error().windows_code.value_or(0));
        return std::nullopt;
    }
    auto journal = native_io::query_usn_journal(*volume);
    if (!journal) {
        log_journal_unavailable("query_journal", journal.error().error_code);
        return std::nullopt;
    }
    core::log::info(log_target, "filesystem_change_token_captured platform=windows elapsed_ms={}", core::shared::elapsed_ms(started));
    // A later read starts at this cursor inclusive, so with the token taken before the scan,
    // changes made during the scan are found too.
    return FilesystemChangeToken{*identity, journal->journal_id, journal->next_cursor};
}

std::expected<FilesystemChangeValidation, std::string> read_changes_since(const WindowsPath& root,
                                                                          const FilesystemChangeToken& token,
                                                                          const std::function<bool()>& cancelled,
                                                                          const UsnReadLimits& limits) {
    if (core::shared::cancellation_requested(cancelled)) return std::unexpected(std::string(cancelled_text));
    const auto started = std::chrono::steady_clock::now();
    // The lambda lets each step leave early with a status or a failure text, and closes the volume
    // handle before the outcome is handled.
    auto outcome = [&]() -> ReadOutcome {
        auto paths = native_io::drive_letter_volume_paths(root);
        if (!paths) return std::string("scan root is not on a supported local drive-letter volume");
        auto ntfs = native_io::is_ntfs_volume(paths->drive_root);
        if (!ntfs) return "failed to validate filesystem type: " + ntfs.error();
        if (!*ntfs) return FilesystemChangeStatus::HistoryUnavailable;
        auto identity = native_io::stable_volume_identity(paths->drive_root);
        if (!identity) return "failed to validate stable volume identity: " + identity.error();
        // Another volume now answers to this drive letter, so the token's cursor means nothing
        // here.
        if (*identity != token.volume_identity) return FilesystemChangeStatus::HistoryUnavailable;
        auto volume = native_io::open_volume_device(paths->device_path);
        if (!volume) return "failed to open USN volume handle: " + native_io::error_text(volume.error());
        auto journal = native_io::query_usn_journal(*volume);
        if (!journal) return "failed to query USN journal: " + journal.error().text;
        // The saved cursor must belong to this journal and lie within it. For a token at 5000, a
        // lowest valid cursor of 8000 means the needed records are gone, and a next cursor of 3000
        // means the journal stands before the token.
        if (journal->journal_id != token.journal_id || token.next_cursor < journal->lowest_valid_cursor ||
            journal->next_cursor < token.next_cursor)
            return FilesystemChangeStatus::HistoryUnavailable;
        if (journal->next_cursor == token.next_cursor) return FilesystemChangeStatus::Clean;
        auto root_index = native_io::file_index(root);
        if (!root_index) return "failed to read scan root identity: " + native_io::error_text(root_index.error());
        auto volume_root_index = native_io::file_index(paths->drive_root);
        if (!volume_root_index) return "failed to read volume root identity: " + native_io::error_text(volume_root_index.error());
        // Everything on the volume lies below its root, and the cursor has moved, so there is no
        // need to read the records.
        if (*root_index == *volume_root_index) return FilesystemChangeStatus::Changed;
        return read_usn_history(*volume, UsnReadRequest{root, *root_index, token.journal_id, token.next_cursor, journal->next_cursor},
                                cancelled, limits);
    }();
    FilesystemChangeStatus status = FilesystemChangeStatus::HistoryUnavailable;
    if (auto* error = std::get_if<std::string>(&outcome)) {
        // Cancellation is recognised by asking the callback again, not by the text, so it must be
        // tested before the failure is logged. Other failures keep the `HistoryUnavailable` set
        // above, and only a digest of their text is logged.
        if (core::shared::cancellation_requested(cancelled)) return std::unexpected(std::string(cancelled_text));
        core::log::warn(log_target, "windows_change_validation_failed error_digest={}", core::log::error_digest(*error));
    } else {
        status = std::get<FilesystemChangeStatus>(outcome);
    }
    core::log::info(log_target, "filesystem_change_validation_finished platform=windows status={} elapsed_ms={}",
                    core::storage::change_status_word(status), core::shared::elapsed_ms(started));
    return FilesystemChangeValidation::make(status);
}

}  // namespace quillfern::platform::windows::change_tracking
