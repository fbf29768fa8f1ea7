#pragma once
// Startup change plans: a selection checked against the catalogue session and a fresh
// collection becomes one pending plan (planned and skipped items, valid for 300,000 ms), kept with
// the collected records it will apply as the process's one pending plan.
#include "core/shared/error.hpp"
#include "core/shared/poisoning_mutex.hpp"
#include "core/startup/change_records.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::shared::operation {
class OperationCoordinator;
}

namespace quillfern::core::startup {

class StartupPort;
class StartupSessionSlot;

inline constexpr std::uint64_t plan_validity_ms = 300'000;
// The helper takes at most this many changes of one batch.
inline constexpr std::size_t max_helper_changes = 128;

// One planned item with the record it will apply, kept only in the plan slot.
struct StartupChangeTarget {
    PlatformStartupItem record;
    std::string provider_item_id;
    std::string source_id;
    StartupDesiredState desired_state = StartupDesiredState::Enabled;
    std::string item_id;
};

struct PendingStartupPlan {
    StartupChangePlan plan;
    std::vector<StartupChangeTarget> targets;  // in the order of plan.items
};

// The process's one pending plan, behind one lock that a failing holder poisons.
class StartupPlanSlot {
public:
    // "startup change plan lock is poisoned" once poisoned.
    shared::Status replace(PendingStartupPlan pending);
    // Takes the plan out when its id matches bytewise; otherwise "startup change plan is
    // unavailable or has been replaced" and the slot is unchanged.
    shared::Result<PendingStartupPlan> take(std::string_view plan_id);
    // For tests.
    void poison() { slot_.poison(); }
    std::optional<std::string> pending_plan_id();

private:
    shared::PoisoningMutex<std::optional<PendingStartupPlan>> slot_;
};

StartupPlanSlot& process_plan_slot();

struct ChangeServices {
    const StartupPort& platform;
    shared::operation::OperationCoordinator& coordinator;
    StartupSessionSlot& sessions;
    StartupPlanSlot& plans;
    // Wall-clock milliseconds since the Unix epoch; the system clock when empty.
    std::function<std::uint64_t()> now_ms;
};

// Whether two collected records are the same item in the same state (paths compare by component).
bool same_collected_record(const PlatformStartupItem& a, const PlatformStartupItem& b);

// `created_at_ms` + 300,000, saturating.
std::uint64_t plan_expiry(std::uint64_t created_at_ms);

shared::Result<StartupChangePlan> prepare_change(const ChangeServices& services, const StartupChangeSelection& selection);

}  // namespace quillfern::core::startup
