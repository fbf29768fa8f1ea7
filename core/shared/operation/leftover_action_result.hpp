/*
 * Pairs a plain value struct with the table that gives its members their wire names. The table is
 * a free function overloaded on std::type_identity, so argument-dependent lookup can find it from
 * the struct's type alone, with no object needed.
 */
#pragma once
// One reviewed leftover candidate's outcome, as recorded in leftover details and returned by the
// leftover execution.
#include "core/shared/operation/record_enums.hpp"
#include "core/shared/record_table.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace quillfern::core::shared::operation {

struct ApplicationLeftoverActionResult {
    std::string candidate_id;
    std::string application_identifier;
    std::string application_name;
    ApplicationLeftoverActionStatus status = ApplicationLeftoverActionStatus::Previewed;
    // Nothing here ties this to `status`: a Failed result without a reason can be held, so test it
    // before use.
    std::optional<ApplicationLeftoverActionReason> reason;
    std::uint64_t expected_bytes = 0;
    std::uint64_t released_bytes = 0;
    friend bool operator==(const ApplicationLeftoverActionResult&, const ApplicationLeftoverActionResult&) = default;
};

// The parameter is only a tag that picks the overload. A member missing from this table would
// still count in `==` but have no wire name here.
constexpr auto wire_table(std::type_identity<ApplicationLeftoverActionResult>) {
    using R = ApplicationLeftoverActionResult;
    return record("ApplicationLeftoverActionResult", field("candidateId", &R::candidate_id),
                  field("applicationIdentifier", &R::application_identifier),
                  field("applicationName", &R::application_name), field("status", &R::status),
                  field("reason", &R::reason), field("expectedBytes", &R::expected_bytes),
                  field("releasedBytes", &R::released_bytes));
}

}  // namespace quillfern::core::shared::operation
