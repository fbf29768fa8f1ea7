#pragma once
// Decoding of the records the web UI sends: the record codec (record_codec.hpp) in the words of the
// command arguments (`Words::Arguments`). Include only where such records are decoded: it brings in
// nlohmann-json.
//
// Integers must be exact JSON integers in range (no floating point round trip), lists arrays,
// enumerations their camelCase names. Records are read from an object (keys by name) or from an
// array holding the fields in declaration order. Failures are `Error` exceptions carrying the
// reader's message; callers catch them at their decoding boundary.
#include "core/shared/record_codec.hpp"

namespace quillfern::core::shared::json_decode {

using Error = record_codec::RecordCodecError;

template <typename T>
T read(const record_codec::Json& value) {
    return record_codec::read<T>(value, record_codec::arguments_context);
}

}  // namespace quillfern::core::shared::json_decode
