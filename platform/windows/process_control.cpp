/*
 * Turns the system's process snapshot into ProcessRecords. Entries are read one by one, and the
 * image path of each one kept comes from a separate query by process id, so it may be missing
 * where the name is known.
 */
#include "platform/windows/process_control.hpp"

#include "platform/win32/processes.hpp"

namespace quillfern::platform::windows::process_control {

namespace {

std::unexpected<core::shared::PlatformError> snapshot_failure(std::string_view message) {
    return std::unexpected(core::shared::PlatformError::make(core::shared::PlatformErrorKind::OperationFailed, std::string(message)));
}

}  // namespace

core::shared::PlatformResult<std::vector<ProcessRecord>> capture_snapshot(const quillfern::core::shared::CancellationCheck& cancelled) {
    auto stop = [&] { return cancelled && cancelled(); };
    if (stop()) return snapshot_failure(snapshot_cancelled_message);
    auto processes = win32::processes();
    auto snapshot = processes->create_snapshot();
    if (!snapshot) return snapshot_failure(snapshot_creation_failed_message);
    const std::uint32_t own_id = processes->current_process_id();
    std::vector<ProcessRecord> records;
    // The flag tells a failed start from the end of the list: a first entry that cannot be read is
    // an error, while any later failure of next() ends the loop with the records gathered so far.
    for (bool first = true;; first = false) {
        if (stop()) return snapshot_failure(snapshot_cancelled_message);
        auto entry = (*snapshot)->next();
        if (!entry) {
            if (first) return snapshot_failure(snapshot_enumeration_failed_message);
            break;
        }
        if (entry->process_id == 0 || entry->exe_file.empty() || entry->process_id == own_id) continue;
        ProcessRecord record{std::move(entry->exe_file), std::nullopt, entry->process_id};
        // A process without a readable path is kept, so that callers can still match it by name.
        if (auto image = processes->full_image_name(record.process_id); image && !image->empty())
            record.image_path = core::filesystem::WindowsPath(std::move(*image));
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace quillfern::platform::windows::process_control
