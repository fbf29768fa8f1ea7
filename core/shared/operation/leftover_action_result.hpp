#pragma once
// One reviewed leftover candidate's outcome, as recorded in leftover details and returned by the
// leftover execution.
#include "core/shared/operation/record_enums.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quillfern::core::shared::operation {

struct ApplicationLeftoverActionResult {
    std::string candidate_id;
    std::string application_identifier;
    std::string application_name;
    ApplicationLeftoverActionStatus status = ApplicationLeftoverActionStatus::Previewed;
    std::optional<ApplicationLeftoverActionReason> reason;
    std::uint64_t expected_bytes = 0;
    std::uint64_t released_bytes = 0;
    friend bool operator==(const ApplicationLeftoverActionResult&, const ApplicationLeftoverActionResult&) = default;
};

}  // namespace quillfern::core::shared::operation
