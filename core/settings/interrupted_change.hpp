#pragma once
// What a system settings change whose process ended before it completed its record (killed,
// crashed) has done, read from the machine when the application next starts. Before its first
// change the change stored, for each setting it optimises, the value the setting held and the value
// it was to get ("system-settings-recovery.json"); its record holds each setting as "pending" until
// a result is known. Its process, and the elevated helper that ended with it, changes nothing any
// more, so for a pending optimisation whose values the recovery document holds:
// - the setting holds what it held before: it was not changed ("unchanged");
// - it holds something else, which is the optimised value: it was changed ("changed");
// - anything else (unreadable, a third value) stays "pending": not confirmed.
// A pending restoration to defaults stays pending.
#include "core/history/records.hpp"
#include "core/history/service.hpp"
#include "core/history/settling.hpp"
#include "core/settings/recovery.hpp"
#include "core/settings/system_settings_port.hpp"

#include <optional>
#include <vector>

namespace quillfern::core::shared::storage_paths {
class StoragePathsCell;
}

namespace quillfern::core::settings {

// The interrupted record with its pending items settled from the recovery items and the settings'
// states read now, its counts recomputed; none when no pending item could be settled (or the record
// is not an interrupted settings change).
std::optional<history::OperationRecord> settle_interrupted_record(const history::OperationRecord& record,
                                                                  const std::vector<recovery::RecoveryItem>& remembered,
                                                                  const std::vector<PlatformSystemSettingState>& states);

// Settles every interrupted settings change of `settling` that has pending items, reading the
// recovery document and those settings once (only when there is such a record). Answers how many
// records were settled; failures are logged and leave the records as they are.
std::size_t settle_interrupted_changes(const SystemSettingsPort& platform, const shared::storage_paths::StoragePathsCell& storage,
                                       const history::HistoryStore& history, const history::InterruptedSettling& settling);

}  // namespace quillfern::core::settings
