#pragma once
// Emitting records that serialise through nlohmann-json's to_json (found by argument-dependent
// lookup) into an ordered object, keys in declared order. Include only from sources that emit
// such records: it brings in nlohmann-json.
#include "app/events.hpp"

#include <nlohmann/json.hpp>

namespace quillfern::app::events {

template <typename Record>
void emit_record(EventEmitter& emitter, std::string_view event, const Record& record) {
    std::string json;
    try {
        json = nlohmann::ordered_json(record).dump();
    } catch (const std::exception& error) {
        log_emit_failure(event, error.what());
        return;
    } catch (...) {
        log_emit_failure(event, "the payload could not be serialised");
        return;
    }
    emit_json(emitter, event, std::move(json));
}

}  // namespace quillfern::app::events
