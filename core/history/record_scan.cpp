/*
 * Walks the text of a history document once, front to back, to cut out the record with a given id
 * without building any values. `scan_for_record` checks the top-level members and hands each
 * element of `records` to `scan_record`, which looks at the record's own members and passes over
 * the rest. Both move one shared `StructureCursor`, so each step must leave it just past what it
 * took. Any failure travels up as an empty optional or false and ends in the unjudged result. The
 * views handed out point into the caller's text, which must outlive them.
 */
#include "core/history/record_scan.hpp"

#include "core/history/records.hpp"

#include <charconv>
#include <string>
#include <vector>

namespace quillfern::core::history {

namespace {

// A position in the text; any step that meets what it cannot judge stops the whole pass.
class StructureCursor {
public:
    explicit StructureCursor(std::string_view text) : text_(text) {}

    std::size_t at() const { return at_; }
    bool at_end() const { return at_ == text_.size(); }

    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
    }

    // Takes `symbol` after any whitespace.
    bool take(char symbol) {
        // Whitespace stays consumed even when the symbol does not match, so a caller can try one
        // symbol and then another at the same place.
        skip_space();
        if (at_ >= text_.size() || text_[at_] != symbol) return false;
        ++at_;
        return true;
    }

    // Whether `symbol` comes next after any whitespace (not taken).
    bool next_is(char symbol) {
        skip_space();
        return at_ < text_.size() && text_[at_] == symbol;
    }

    // A string's contents as written; none when it is not a well-formed string. `escaped` tells
    // whether it holds an escape (its written form is then not its value).
    std::optional<std::string_view> string(bool& escaped) {
        escaped = false;
        if (!take('"')) return std::nullopt;
        const std::size_t begin = at_;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            // The old position gives the length while the cursor moves past the quote: for `"ab"`
            // at 0, `begin` is 1, the quote is at 3, the view is the two characters `ab` and the
            // cursor ends at 4.
            if (c == '"') return text_.substr(begin, at_++ - begin);
            if (c == '\\') {
                escaped = true;
                // Passes the backslash and the character after it together, so an escaped quote
                // does not end the string. A backslash as the last character puts the cursor
                // beyond the end, which the loop condition turns into a failure.
                at_ += 2;
                continue;
            }
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            ++at_;
        }
        return std::nullopt;
    }

    // A member name without escapes, and the colon after it.
    std::optional<std::string_view> member_name() {
        // An escaped name could spell "operationId" in a form the plain comparison would miss, so
        // it is refused, not skipped.
        bool escaped = false;
        auto name = string(escaped);
        if (!name || escaped || !take(':')) return std::nullopt;
        return name;
    }

    // A number or literal as written.
    std::optional<std::string_view> scalar() {
        skip_space();
        const std::size_t begin = at_;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '[' || c == '{') break;
            ++at_;
        }
        // Nothing stood before the delimiter, as in `:,`, so there is no value.
        if (at_ == begin) return std::nullopt;
        return text_.substr(begin, at_ - begin);
    }

    // Passes over one value of any kind; false when it is not well formed.
    bool skip_value() {
        skip_space();
        if (at_ >= text_.size()) return false;
        const char first = text_[at_];
        bool escaped = false;
        if (first == '"') return string(escaped).has_value();
        if (first != '{' && first != '[') return scalar().has_value();
        // Holds the closing bracket each open level expects, innermost last, so nesting uses this
        // vector and not recursion. For `{"a":[1]}` it grows to `}` `]`, and the value ends when
        // the last entry is popped.
        std::vector<char> open;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            // Strings are passed whole, so brackets inside them do not count as nesting.
            if (c == '"') {
                if (!string(escaped)) return false;
                continue;
            }
            if (c == '{' || c == '[') {
                open.push_back(c == '{' ? '}' : ']');
            } else if (c == '}' || c == ']') {
                if (open.empty() || open.back() != c) return false;
                open.pop_back();
                if (open.empty()) {
                    ++at_;
                    return true;
                }
            } else if (static_cast<unsigned char>(c) < 0x20 && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                return false;
            }
            ++at_;
        }
        return false;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// One record object: its text and its own "operationId" (none when it names none as plain text).
struct ScannedRecord {
    std::string_view text;
    std::optional<std::string_view> operation_id;
};

// Only an id at the record's own level counts, since one inside `details` is passed over by
// `skip_value`. A trailing comma fails, because a member name must follow each comma.
std::optional<ScannedRecord> scan_record(StructureCursor& cursor, std::string_view document) {
    cursor.skip_space();
    const std::size_t begin = cursor.at();
    if (!cursor.take('{')) return std::nullopt;
    ScannedRecord record;
    if (!cursor.take('}')) {
        do {
            auto name = cursor.member_name();
            if (!name) return std::nullopt;
            if (*name == "operationId") {
                if (record.operation_id) return std::nullopt;  // named twice: only the strict reader may judge it
                bool escaped = false;
                auto id = cursor.string(escaped);
                if (!id || escaped) return std::nullopt;
                record.operation_id = id;
            } else if (!cursor.skip_value()) {
                return std::nullopt;
            }
        } while (cursor.take(','));
        if (!cursor.take('}')) return std::nullopt;
    }
    record.text = document.substr(begin, cursor.at() - begin);
    return record;
}

bool is_current_schema(std::string_view written) {
    std::uint32_t version = 0;
    const auto [end, error] = std::from_chars(written.data(), written.data() + written.size(), version);
    // The whole text must be the number: `3.0` stops the parse at the dot and `03` is refused for
    // its leading zero.
    return error == std::errc{} && end == written.data() + written.size() && written.front() != '0' &&
           version == current_document_schema_version;
}

}  // namespace

RecordScan scan_for_record(std::string_view document, std::string_view operation_id) {
    const RecordScan unknown;
    StructureCursor cursor(document);
    if (!cursor.take('{')) return unknown;
    bool schema_seen = false;
    bool records_seen = false;
    std::optional<std::string_view> found;
    do {
        auto name = cursor.member_name();
        if (!name) return unknown;
        if (*name == "schemaVersion") {
            auto version = cursor.scalar();
            if (schema_seen || !version || !is_current_schema(*version)) return unknown;
            schema_seen = true;
        } else if (*name == "records") {
            if (records_seen || !cursor.take('[')) return unknown;
            records_seen = true;
            if (!cursor.take(']')) {
                do {
                    auto record = scan_record(cursor, document);
                    if (!record) return unknown;
                    // The first match is kept but the scan goes on, since a result counts as
                    // judged only once the whole document has been passed. A record without an id
                    // compares unequal to every id asked for, even an empty one.
                    if (!found && record->operation_id == operation_id) found = record->text;
                } while (cursor.take(','));
                if (!cursor.take(']')) return unknown;
            }
        } else {
            return unknown;
        }
    } while (cursor.take(','));
    if (!cursor.take('}')) return unknown;
    cursor.skip_space();
    if (!cursor.at_end() || !schema_seen || !records_seen) return unknown;
    return RecordScan{true, found};
}

}  // namespace quillfern::core::history
