#pragma once
// The one text codec of the operation history.
//
// Writing: the file layout of "history.json" (pretty: two-space indentation, ": " between key and
// value, no byte-order mark, no trailing line feed) and the web UI's compact layout (no whitespace
// at all). Both carry the same members in the same order with the same values.
//
// Reading is strict: members in any order, unknown members skipped (except at the top level of the
// document, which allows only `schemaVersion` and `records`), a member named twice, a missing
// required member, a value of the wrong type, a number outside its unsigned width or an unknown
// enumeration name (case-sensitive) refuses the whole document. Besides the written forms it
// accepts a record given as an array of its member values in declaration order and an enumeration
// given as {"name": null}. Only JSON whitespace may surround the document: a byte-order mark is
// refused.
#include "core/history/records.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quillfern::core::history {

// The document or the first refusal's text.
std::expected<HistoryDocument, std::string> read_document(std::string_view bytes);
// One record's text, read as strictly as within the document.
std::expected<OperationRecord, std::string> read_record(std::string_view bytes);

// The file layout. Text that is not valid UTF-8 is written with U+FFFD in place of each bad
// sequence. Fails only when memory runs out (the serialiser's message).
std::expected<std::string, std::string> write_document(const HistoryDocument& document);

// The records as a bare compact array (the `list_history` result).
std::expected<std::string, std::string> write_records_compact(std::span<const OperationRecord> records);

}  // namespace quillfern::core::history
