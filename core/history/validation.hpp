#pragma once
// The rules that make a record acceptable to the history: checked before a record is stored and
// for every record of a loaded file. The first rule broken gives the error (code Persistence).
#include "core/history/records.hpp"
#include "core/shared/error.hpp"

namespace quillfern::core::history {

shared::Status validate_record(const OperationRecord& record);

}  // namespace quillfern::core::history
