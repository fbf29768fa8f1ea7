/*
 * Encodes and decodes the two messages, and supplies the nonce, digest, file paths and argument
 * quoting that go with them. Both writers open the same envelope, append their items and close it;
 * both readers go through one template that parses the JSON, picks out the three members and
 * converts the items with a function passed in. Decoding checks shape only: whether protocol,
 * nonce and item count are the expected ones is left to the caller. Contradictory response items
 * also pass the reader and are turned into errors when they are mapped to outcomes.
 */
#include "platform/windows/system_settings/helper_protocol.hpp"

#include "core/settings/setting_value_node.hpp"
#include "core/settings/settings_json.hpp"
#include "core/shared/digest.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/processes.hpp"
#include "platform/win32/system_folders.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>

namespace quillfern::platform::windows::system_settings_helper {

namespace {

using core::settings::PlatformSystemSettingChangeRequest;
using core::settings::PlatformSystemSettingChangeResult;
using core::settings::json::Node;
using core::shared::PlatformError;
using core::shared::PlatformErrorKind;

// Counts the batches of this process; the first takes 1.
std::atomic<std::uint64_t> batch_counter{1};

// The members of a record by name (each at most once, no other key) or by position; a member
// that may be left out is null when absent.
template <std::size_t N>
std::expected<std::array<const Node*, N>, std::string> members(const Node& node, std::string_view type_name,
                                                              const std::array<std::string_view, N>& keys,
                                                              const std::array<bool, N>& optional = {}) {
    // The pointers lead into `node`, so the result may be used only while that node lives. A null
    // slot means "not seen yet", which is how a repeated key is noticed.
    std::array<const Node*, N> found{};
    if (node.kind == Node::Kind::Object) {
        for (const auto& [key, member] : node.members) {
            // N serves as "no match", being one past the last valid index.
            std::size_t index = N;
            for (std::size_t i = 0; i < N; ++i)
                if (keys[i] == key) index = i;
            if (index == N) return std::unexpected(fmt::format("unknown field `{}` in {}", key, type_name));
            if (found[index] != nullptr) return std::unexpected(fmt::format("duplicate field `{}` in {}", key, type_name));
            found[index] = &member;
        }
        for (std::size_t i = 0; i < N; ++i)
            if (found[i] == nullptr && !optional[i]) return std::unexpected(fmt::format("missing field `{}` in {}", keys[i], type_name));
        return found;
    }
    if (node.kind == Node::Kind::Array) {
        // The array form has no way to leave a member out: `optional` is not consulted, and a
        // response item with three members needs three elements, with null in the place of an
        // absent outcome or error code.
        if (node.items.size() != N) return std::unexpected(fmt::format("invalid length {} of {}", node.items.size(), type_name));
        for (std::size_t i = 0; i < N; ++i) found[i] = &node.items[i];
        return found;
    }
    return std::unexpected(fmt::format("invalid type: {}, expected {}", node.describe(), type_name));
}

std::expected<std::string, std::string> text_of(const Node& node) {
    if (node.kind != Node::Kind::String) return std::unexpected(fmt::format("invalid type: {}, expected a string", node.describe()));
    return node.text;
}

// Returns a pointer into the node instead of a copy; it is valid no longer than the parsed
// document.
std::expected<const std::vector<Node>*, std::string> array_of(const Node& node) {
    if (node.kind != Node::Kind::Array) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", node.describe()));
    return &node.items;
}

// Treats a key that was left out and a key written as null alike.
bool is_null(const Node* node) { return node == nullptr || node->kind == Node::Kind::Null; }

// Checks the members one by one but not how they fit together: an item with both an outcome and an
// error code, or with neither, is read without complaint and is refused later by
// `map_response_items`.
std::expected<HelperResponseItem, std::string> response_item_from(const Node& node) {
    auto found = members<3>(node, "HelperResponseItem", {"outcome", "errorCode", "mutationPossible"}, {true, true, false});
    if (!found) return std::unexpected(found.error());
    HelperResponseItem item;
    if (!is_null((*found)[0])) {
        auto outcome = core::settings::read_change_result(*(*found)[0]);
        if (!outcome) return std::unexpected(outcome.error());
        item.outcome = std::move(*outcome);
    }
    if (!is_null((*found)[1])) {
        auto text = text_of(*(*found)[1]);
        if (!text) return std::unexpected(text.error());
        auto kind = core::shared::parse_platform_error_kind(*text);
        if (!kind) return std::unexpected(fmt::format("unknown variant `{}`", *text));
        item.error_code = *kind;
    }
    // This slot can be dereferenced without a null check because `mutationPossible` is the one
    // member not marked optional above.
    const Node& flag = *(*found)[2];
    if (flag.kind != Node::Kind::Boolean) return std::unexpected(fmt::format("invalid type: {}, expected a boolean", flag.describe()));
    item.mutation_possible = flag.boolean;
    return item;
}

// The envelope shared by both messages.
template <typename Item, typename ReadItem>
std::expected<std::tuple<std::string, std::string, std::vector<Item>>, std::string> envelope(std::string_view bytes, std::string_view type_name,
                                                                                            ReadItem read_item) {
    // The parsed document stays in this function while the member pointers lead into it; what is
    // returned consists of copied strings and converted items.
    auto document = core::settings::json::parse_document(bytes);
    if (!document) return std::unexpected(document.error());
    auto found = members<3>(*document, type_name, {"protocol", "nonce", "items"});
    if (!found) return std::unexpected(found.error());
    auto protocol = text_of(*(*found)[0]);
    if (!protocol) return std::unexpected(protocol.error());
    auto nonce = text_of(*(*found)[1]);
    if (!nonce) return std::unexpected(nonce.error());
    auto nodes = array_of(*(*found)[2]);
    if (!nodes) return std::unexpected(nodes.error());
    std::vector<Item> items;
    items.reserve((*nodes)->size());
    for (const auto& node : **nodes) {
        auto item = read_item(node);
        // One bad item fails the whole message, so a caller does not get a partial list whose
        // positions no longer match the requests.
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
    }
    return std::tuple{std::move(*protocol), std::move(*nonce), std::move(items)};
}

// Leaves the items array and the outer object open; the caller appends comma-separated items and
// then "]}". Protocol and nonce are escaped, so quotes in them cannot break the JSON.
void begin_envelope(std::string& out, std::string_view protocol, std::string_view nonce) {
    out += "{\"protocol\":";
    core::settings::json::write_escaped(out, protocol);
    out += ",\"nonce\":";
    core::settings::json::write_escaped(out, nonce);
    out += ",\"items\":[";
}

// Marks the setting as possibly changed, since an item that contradicts itself gives no ground for
// saying it was not.
PlatformError invalid_item() {
    return PlatformError::make(PlatformErrorKind::InvalidData, "system settings helper returned an invalid item", true);
}

}  // namespace

std::string write_request(const HelperRequest& request) {
    std::string out;
    begin_envelope(out, request.protocol, request.nonce);
    for (std::size_t i = 0; i < request.items.size(); ++i) {
        if (i > 0) out += ',';
        core::settings::write_json(out, request.items[i]);
    }
    out += "]}";
    return out;
}

std::string write_response(const HelperResponse& response) {
    std::string out;
    begin_envelope(out, response.protocol, response.nonce);
    for (std::size_t i = 0; i < response.items.size(); ++i) {
        const auto& item = response.items[i];
        if (i > 0) out += ',';
        // Null is written out for an absent outcome or error code, so the three keys appear in
        // every item. A failure looks like
        // {"outcome":null,"errorCode":"...","mutationPossible":true}.
        out += "{\"outcome\":";
        if (item.outcome)
            core::settings::write_json(out, *item.outcome);
        else
            out += "null";
        out += ",\"errorCode\":";
        if (item.error_code)
            core::settings::json::write_escaped(out, core::shared::platform_error_kind_wire(*item.error_code));
        else
            out += "null";
        out += item.mutation_possible ? ",\"mutationPossible\":true}" : ",\"mutationPossible\":false}";
    }
    out += "]}";
    return out;
}

std::expected<HelperRequest, std::string> read_request(std::string_view bytes) {
    auto parts = envelope<PlatformSystemSettingChangeRequest>(
        bytes, "HelperRequest", [](const Node& node) { return core::settings::read_change_request(node); });
    if (!parts) return std::unexpected(parts.error());
    auto& [protocol, nonce, items] = *parts;
    return HelperRequest{std::move(protocol), std::move(nonce), std::move(items)};
}

std::expected<HelperResponse, std::string> read_response(std::string_view bytes) {
    auto parts = envelope<HelperResponseItem>(bytes, "HelperResponse", response_item_from);
    if (!parts) return std::unexpected(parts.error());
    auto& [protocol, nonce, items] = *parts;
    return HelperResponse{std::move(protocol), std::move(nonce), std::move(items)};
}

// A success gets the flag false, which `map_response_items` insists on; setting it here would make
// the parent reject a successful item.
HelperResponseItem response_item_of(const core::settings::PlatformSystemSettingChangeOutcome& outcome) {
    if (outcome) return {*outcome, std::nullopt, false};
    return {std::nullopt, outcome.error().kind, outcome.error().mutation_possible};
}

// Adds exactly one outcome for each item, bad ones included, so index i of the result still
// belongs to request i.
std::vector<core::settings::PlatformSystemSettingChangeOutcome> map_response_items(const std::vector<HelperResponseItem>& items) {
    std::vector<core::settings::PlatformSystemSettingChangeOutcome> outcomes;
    outcomes.reserve(items.size());
    for (const auto& item : items) {
        // A failure has a code and no outcome. The helper's message was not sent, so a fixed one
        // takes its place.
        if (!item.outcome && item.error_code) {
            outcomes.push_back(std::unexpected(PlatformError::make(
                *item.error_code, "system settings helper rejected the requested change", item.mutation_possible)));
        } else if (item.outcome && !item.error_code && !item.mutation_possible) {
            outcomes.push_back(*item.outcome);
        } else {
            outcomes.push_back(std::unexpected(invalid_item()));
        }
    }
    return outcomes;
}

std::string next_nonce() {
    const std::uint64_t count = batch_counter.fetch_add(1);
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Hashes text such as "4120:1700000000000000000:1", made of process id, clock and batch count.
    // The count separates two batches that read the same clock value, the process id two processes
    // that do. The first 32 of the digest's 64 hex digits are kept, the length `nonce_well_formed`
    // asks for.
    const std::string joined = fmt::format("{}:{}:{}", win32::processes()->current_process_id(), nanoseconds, count);
    return core::shared::hex_lower(core::shared::blake3(joined)).substr(0, 32);
}

// Counts bytes and compares ASCII ranges directly, so the locale plays no part. Upper case is
// accepted here although `next_nonce` produces lower case.
bool nonce_well_formed(std::string_view nonce) {
    if (nonce.size() != 32) return false;
    for (char c : nonce)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Covers the raw bytes and not the parsed content: the same JSON with one more space has another
// digest.
std::string request_digest(std::string_view bytes) { return core::shared::hex_lower(core::shared::blake3(bytes)); }

core::shared::PlatformResult<std::pair<core::filesystem::WindowsPath, core::filesystem::WindowsPath>> message_paths(std::string_view nonce) {
    auto folder = win32::system_folders()->temp_path();
    if (!folder) return std::unexpected(PlatformError::from_io("resolve system settings helper temporary folder", folder.error()));
    // The nonce goes into the names unchanged, so it has to be text that fits in a file name. A
    // nonce starting "ab12" gives "quillfern-system-settings-ab12....request.json" and a response
    // file with the same stem.
    const std::string stem = "quillfern-system-settings-" + std::string(nonce);
    return std::pair{folder->join(stem + ".request.json"), folder->join(stem + ".response.json")};
}

core::shared::PlatformResult<std::string> quote_path_argument(std::string_view path) {
    if (!core::shared::unicode::is_valid_utf8(path))
        return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidPath, "system settings helper path is not valid UTF-8"));
    // These characters are refused and not escaped: a quote inside the path would end the argument
    // early and shift the ones that follow.
    if (path.find_first_of("\"\n\r") != std::string_view::npos)
        return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidPath, "system settings helper path contains unsupported characters"));
    return "\"" + std::string(path) + "\"";
}

}  // namespace quillfern::platform::windows::system_settings_helper
