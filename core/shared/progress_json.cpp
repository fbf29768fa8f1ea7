/*
 * Connects nlohmann's conversion hooks to the record codec for the progress payload, the volume
 * record and the stage. Each type has overloads for json and ordered_json, and all of them pass
 * through write_into or read_into, so the codec alone decides the form. nlohmann finds the
 * overloads through the namespace of the types, so they must stay in it.
 */
#include "core/shared/progress_json.hpp"

#include "core/shared/record_codec.hpp"

#include <nlohmann/json.hpp>

namespace quillfern::core::shared::progress {
namespace {

namespace codec = record_codec;

template <typename T, typename Json>
void write_into(Json& json, const T& value) {
    json = codec::write(value);
}

// nlohmann's conversions expect its own exceptions; the codec's refusal travels as one.
template <typename T, typename Json>
void read_into(const Json& json, T& value) {
    try {
        // The value is assigned only once the whole read has succeeded, so a refusal leaves the
        // caller's object as it was.
        value = codec::read<T>(json);
    } catch (const codec::RecordCodecError& failure) {
        throw nlohmann::detail::other_error::create(501, failure.what(), &json);
    }
}

}  // namespace

void to_json(nlohmann::json& json, const OperationProgress& value) { write_into(json, value); }
void to_json(nlohmann::ordered_json& json, const OperationProgress& value) { write_into(json, value); }
void from_json(const nlohmann::json& json, OperationProgress& value) { read_into(json, value); }
void from_json(const nlohmann::ordered_json& json, OperationProgress& value) { read_into(json, value); }

void to_json(nlohmann::json& json, const VolumeInfo& value) { write_into(json, value); }
void to_json(nlohmann::ordered_json& json, const VolumeInfo& value) { write_into(json, value); }
void from_json(const nlohmann::json& json, VolumeInfo& value) { read_into(json, value); }
void from_json(const nlohmann::ordered_json& json, VolumeInfo& value) { read_into(json, value); }

// Without these overloads nlohmann's stock enum conversion would write the number, 2 for
// HashingFiles, in place of "hashingFiles".
void to_json(nlohmann::json& json, const OperationStage& value) { write_into(json, value); }
void to_json(nlohmann::ordered_json& json, const OperationStage& value) { write_into(json, value); }
void from_json(const nlohmann::json& json, OperationStage& value) { read_into(json, value); }
void from_json(const nlohmann::ordered_json& json, OperationStage& value) { read_into(json, value); }

}  // namespace quillfern::core::shared::progress
