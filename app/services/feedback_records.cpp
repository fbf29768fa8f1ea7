/*
 * Checks a feedback request, writes the JSON that goes to the service and back to the caller, and
 * decodes the service's reply. validate_submission measures the content and address after
 * trimming, and payload_json trims them the same way, so the text sent is the text that was
 * measured. A reply passes through decode_api_response, which looks for repeated keys during the
 * parse, then through record_fields and decode_data, which check shape and types. No state
 * outlives a call.
 */
#include "app/services/feedback_records.hpp"

#include "app/bounded_json.hpp"
#include "core/shared/unicode.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace quillfern::app::services::feedback {
namespace {

namespace unicode = core::shared::unicode;

// Both content limits are inclusive and count UTF-16 code units, while the locale and email limits
// count bytes. A character outside the basic plane counts as two units, so five emoji of one code
// point each reach the minimum of 10.
constexpr std::size_t content_min_units = 10;
constexpr std::size_t content_max_units = 5000;
constexpr std::size_t locale_max_bytes = 32;
constexpr std::size_t email_max_bytes = 254;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_hex(std::string_view text) { return std::ranges::all_of(text, is_hex); }

// The hyphen places follow from 8-4-4-4-12: 8, then 8+1+4 = 13, 18 and 23, which leaves twelve
// digits at 24 to 35. The version and variant digits are not checked.
bool is_hyphenated_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

// Keeps empty pieces, so n separators give n + 1 pieces: "a..b" gives "a", "" and "b", and an
// empty text gives one empty piece. is_valid_email relies on this to notice empty labels. The
// pieces are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return pieces;
        start = at + 1;
    }
}

}  // namespace

// The length alone picks the form: 36 + 2 braces = 38, and the nine characters of "urn:uuid:" + 36
// = 45. Hex digits may be in either case, but the URN prefix must be lower case.
bool is_uuid_text(std::string_view text) {
    if (text.size() == 32) return all_hex(text);
    if (text.size() == 36) return is_hyphenated_uuid(text);
    if (text.size() == 38) return text.front() == '{' && text.back() == '}' && is_hyphenated_uuid(text.substr(1, 36));
    if (text.size() == 45) return text.starts_with("urn:uuid:") && is_hyphenated_uuid(text.substr(9));
    return false;
}

bool is_valid_email(std::string_view address) {
    if (address.size() > email_max_bytes || unicode::contains_white_space(address)) return false;
    const auto halves = split(address, '@');
    // Exactly two halves means exactly one '@'. The part before it only has to be non-empty and
    // free of white space.
    if (halves.size() != 2 || halves[0].empty()) return false;
    const auto labels = split(halves[1], '.');
    if (labels.size() < 2) return false;
    return std::ranges::all_of(labels, [](std::string_view label) {
        return !label.empty() && !label.starts_with('-') && !label.ends_with('-');
    });
}

// The attachment tokens are not looked at here; resolve_staged_attachments judges them later in
// the submission.
std::expected<void, FeedbackError> validate_submission(const SubmitFeedbackRequest& request) {
    const auto refused = std::unexpected(FeedbackError::InvalidFeedbackSubmission);
    const auto content_units = unicode::utf16_length(unicode::trim_white_space(request.content));
    if (content_units < content_min_units || content_units > content_max_units) return refused;
    if (request.category != "suggestion" && request.category != "issue" && request.category != "other") return refused;
    if (!is_uuid_text(request.request_id)) return refused;
    const auto locale = unicode::trim_white_space(request.locale);
    if (locale.empty() || locale.size() > locale_max_bytes) return refused;
    if (request.email) {
        const auto address = unicode::trim_white_space(*request.email);
        // An address of nothing but white space counts as no address, and payload_json then writes
        // null for it.
        if (!address.empty() && !is_valid_email(address)) return refused;
    }
    return {};
}

std::string payload_json(const SubmitFeedbackRequest& request, std::string_view app_version,
                         std::string_view os_version) {
    // ordered_json keeps keys in the order they are inserted, so the order of these assignments is
    // the order in the text; plain nlohmann::json would sort them.
    nlohmann::ordered_json payload;
    payload["schemaVersion"] = 1;
    payload["requestId"] = request.request_id;
    payload["category"] = request.category;
    payload["content"] = std::string(unicode::trim_white_space(request.content));
    const auto address = request.email ? unicode::trim_white_space(*request.email) : std::string_view{};
    payload["email"] = address.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(std::string(address));
    payload["platform"] = "windows";
    payload["architecture"] = "x86_64";
    payload["appVersion"] = std::string(app_version);
    payload["osVersion"] = std::string(os_version);
    payload["locale"] = request.locale;
    // An indent of -1 gives the compact form. With the replace handler invalid UTF-8 becomes
    // U+FFFD, where the default handler would throw.
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Reads a record given as an object (keys by name, unknown keys skipped) or as an array of its
// values in order; `names` are the record's keys, `required[i]` whether key i must be present.
std::expected<std::vector<const nlohmann::json*>, std::string> record_fields(const nlohmann::json& value,
                                                                           std::string_view record,
                                                                           const std::vector<std::string_view>& names,
                                                                           const std::vector<bool>& required) {
    // The result points into `value`, which must outlive it. A slot left null means an optional
    // key was absent.
    std::vector<const nlohmann::json*> fields(names.size(), nullptr);
    if (value.is_array()) {
        // The array form has no optional places: for the names "success" and "data", [true] is
        // refused with length 1, while [true, null] is accepted.
        if (value.size() != names.size())
            return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(),
                                               record, names.size()));
        for (std::size_t i = 0; i < names.size(); ++i) fields[i] = &value[i];
        return fields;
    }
    if (!value.is_object()) return std::unexpected(fmt::format("invalid type, expected struct {}", record));
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto found = value.find(std::string(names[i]));
        if (found != value.end()) fields[i] = &*found;
        else if (required[i]) return std::unexpected(fmt::format("missing field `{}`", names[i]));
    }
    return fields;
}

std::expected<FeedbackApiData, std::string> decode_data(const nlohmann::json& value) {
    // Both keys are required, so after success neither pointer is null and both can be
    // dereferenced.
    auto fields = record_fields(value, "FeedbackApiData", {"id", "createdAt"}, {true, true});
    if (!fields) return std::unexpected(fields.error());
    const auto& id = *(*fields)[0];
    const auto& created_at = *(*fields)[1];
    if (!id.is_string() || !created_at.is_string()) return std::unexpected(std::string("invalid type, expected a string"));
    return FeedbackApiData{id.get<std::string>(), created_at.get<std::string>()};
}

}  // namespace

std::expected<FeedbackApiResponse, std::string> decode_api_response(std::string_view body) {
    // Every object's keys, to refuse one that occurs twice.
    std::vector<std::optional<std::set<std::string, std::less<>>>> open;
    bool duplicate = false;
    // The parsed object holds each key once, so a repeat can be seen only during the parse. The
    // stack has one entry per open container, a set for an object and nullopt for an array, so a
    // key is compared only with keys of its own object. {"id":1,"data":{"id":2}} is accepted at
    // this step, {"id":1,"id":2} sets the flag.
    auto parsed = parse_bounded_json(body, [&](nlohmann::json::parse_event_t event, std::string_view key) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
            case Event::object_start: open.emplace_back(std::set<std::string, std::less<>>{}); break;
            case Event::array_start: open.emplace_back(std::nullopt); break;
            case Event::object_end:
            case Event::array_end:
                if (!open.empty()) open.pop_back();
                break;
            case Event::key:
                if (!open.empty() && open.back() && !open.back()->emplace(key).second) duplicate = true;
                break;
            default: break;
        }
    });
    if (!parsed) return std::unexpected(parsed.error());
    if (duplicate) return std::unexpected(std::string("duplicate field"));
    auto fields = record_fields(*parsed, "FeedbackApiResponse", {"success", "data"}, {true, false});
    if (!fields) return std::unexpected(fields.error());
    FeedbackApiResponse response;
    const auto* success = (*fields)[0];
    if (!success->is_boolean()) return std::unexpected(std::string("invalid type, expected a boolean"));
    response.success = success->get<bool>();
    // Absent and null "data" both leave response.data empty without an error; submit_feedback then
    // treats the reply as a refusal, even when success is true.
    if (const auto* data = (*fields)[1]; data && !data->is_null()) {
        auto decoded = decode_data(*data);
        if (!decoded) return std::unexpected(decoded.error());
        response.data = std::move(*decoded);
    }
    return response;
}

std::string result_json(const FeedbackSubmissionResult& result) {
    nlohmann::ordered_json json;
    json["id"] = result.id;
    json["createdAt"] = result.created_at;
    json["submittedLogCount"] = result.submitted_log_count;
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quillfern::app::services::feedback
