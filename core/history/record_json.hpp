#pragma once
// History records as JSON values (nlohmann): the writers that every layout shares, and `to_json`
// for results that carry a record or a clean-up action result. Include only where JSON values are
// built; text in and out is codec.hpp's.
//
// Writers put every member of a record in declaration order and write an absent optional value as
// null; a member is never left out, but for a clean-up step's `ruleNames` while it names no rule.
#include "core/history/records.hpp"

#include "core/shared/record_codec.hpp"

#include <nlohmann/json.hpp>

namespace quillfern::core::history {

// The details envelope has no table (see codec.cpp); the record codec reads and writes it with these.
OperationDetails wire_read(std::type_identity<OperationDetails>, const nlohmann::ordered_json& value,
                           const shared::record_codec::ReadContext& context);
nlohmann::ordered_json wire_write(const OperationDetails& details);
CleanupOperationDetails wire_read(std::type_identity<CleanupOperationDetails>, const nlohmann::ordered_json& value,
                                  const shared::record_codec::ReadContext& context);
nlohmann::ordered_json wire_write(const CleanupOperationDetails& details);

nlohmann::ordered_json cleanup_action_result_json(const CleanupActionResult& result);
nlohmann::ordered_json details_json(const OperationDetails& details);
nlohmann::ordered_json record_json(const OperationRecord& record);
nlohmann::ordered_json document_json(const HistoryDocument& document);

inline void to_json(nlohmann::ordered_json& out, const CleanupActionResult& result) {
    out = cleanup_action_result_json(result);
}
inline void to_json(nlohmann::ordered_json& out, const OperationRecord& record) { out = record_json(record); }

}  // namespace quillfern::core::history
