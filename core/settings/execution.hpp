#pragma once
// Carrying out the pending settings plan: the earlier values go into the recovery document before
// anything is written, the platform applies every entry (elevated ones through its helper), the
// per-item outcomes become results, the recovery document catches up with what happened, the
// catalogue is read again, and one history record is appended.
#include "core/settings/plan.hpp"
#include "core/shared/error.hpp"
#include "core/shared/operation/record_enums.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::history {
class HistoryStore;
struct OperationRecord;
}  // namespace quillfern::core::history

namespace quillfern::core::settings {

using shared::operation::HistoryItemStatus;
using shared::operation::SystemSettingFailureReason;

inline constexpr std::string_view history_id_prefix = "system-settings-change";

struct SystemSettingChangeItemResult {
    std::string setting_id;
    bool verified = false;
    HistoryItemStatus status = HistoryItemStatus::Failed;
    std::optional<SystemSettingFailureReason> failure_reason;
    bool operator==(const SystemSettingChangeItemResult&) const = default;
};

struct SystemSettingsChangeResult {
    std::string plan_id;
    std::uint64_t changed_count = 0;
    std::uint64_t failed_count = 0;
    bool requires_restart = false;
    bool recovery_available = false;
    std::vector<SystemSettingChangeItemResult> items;
    std::optional<SystemSettingsSnapshot> catalog;
    // The change's record could not be written to the operation history: the screen says so. In
    // the answer only when true.
    bool history_missing = false;
    // Why it is missing (history::missing_record_cause); in the answer only with `history_missing`.
    std::string history_missing_cause;
};

// The result's compact JSON, keys in their fixed order.
std::string change_result_json(const SystemSettingsChangeResult& result);

SystemSettingFailureReason failure_reason_of(shared::PlatformErrorKind kind);

// The per-entry results of the platform's answer, in plan order, and the ids whose setting may
// have changed although their result is failed. Logs each failure.
struct ChangeResults {
    std::vector<SystemSettingChangeItemResult> items;
    std::set<std::string> uncertain;
};
ChangeResults results_of(const std::vector<SystemSettingChangeEntry>& entries,
                         const shared::PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>>& answer,
                         std::uint64_t operation_id);

// The history record of one execution (schema 2).
history::OperationRecord history_record(std::string_view plan_id, const std::vector<SystemSettingChangeEntry>& entries,
                                        const std::vector<SystemSettingChangeItemResult>& results, std::uint64_t started_at_ms,
                                        std::uint64_t finished_at_ms);

struct ExecutionServices {
    const SystemSettingsPort& platform;
    shared::operation::OperationCoordinator& coordinator;
    SystemSettingsSessionSlot& sessions;
    SystemSettingsPlanSlot& plans;
    const shared::storage_paths::StoragePathsCell& storage;
    const history::HistoryStore& history;
    // Wall-clock milliseconds since the Unix epoch; the system clock when empty.
    std::function<std::uint64_t()> now_ms;
};

shared::Result<SystemSettingsChangeResult> execute_change(const ExecutionServices& services, std::string_view plan_id);

}  // namespace quillfern::core::settings
