#pragma once
// Finding one record in the text of "history.json" without reading the others: a single pass over
// the bytes that follows the document's structure (strings, nesting) and reads only the top-level
// members and each record's own "operationId", so that opening one record of a large history
// costs one scan of its text and the reading of that record alone.
//
// The pass judges only what it can tell for certain: a document that is not an object of
// `schemaVersion` (the current one) and a `records` array of record objects, an id or a member
// name written with escapes, or text that is not well formed answers "unknown", and the caller
// reads the whole document as usual (which also sets an unusable file aside).
#include <optional>
#include <string_view>

namespace quillfern::core::history {

struct RecordScan {
    // False: the text is not one the pass can judge; read the whole document.
    bool judged = false;
    // The text of the first record whose "operationId" is the one asked for; none when the
    // document holds no such record.
    std::optional<std::string_view> record;
};

RecordScan scan_for_record(std::string_view document, std::string_view operation_id);

}  // namespace quillfern::core::history
