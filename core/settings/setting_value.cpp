/*
 * Converts setting values, snapshots, change requests and change results to and from JSON. Writing
 * runs from the public functions through write_value and write_snapshot into one Writer. Reading
 * walks a parsed Node tree: tagged_parts finds the tag and the payload, value_payload or
 * snapshot_payload builds the value, and read_record handles the two records of three members.
 * Readers stop at the first problem and return it as a message, without a partial result. Tag
 * positions link the name lists to the variants, so the lists and the code that branches on them
 * must change together.
 */
#include "core/settings/setting_value.hpp"

#include "core/settings/setting_value_node.hpp"

#include <array>
#include <span>
#include <fmt/format.h>

namespace quillfern::core::settings {

namespace {

using json::Node;
using json::Writer;

// The order must follow the alternatives of the value's content, because write_value looks the
// name up by content.index() and value_payload branches on the same number. A new kind needs an
// entry here, a branch in write_value and a case in value_payload.
constexpr std::array<std::string_view, 5> value_variants{"missing", "boolean", "integer", "text", "snapshot"};
// Used for reading: position 0 leads to the text branch of snapshot_payload and position 1 to the
// map. write_snapshot spells the same names out itself, so a renamed tag must be changed in both
// places.
constexpr std::array<std::string_view, 2> snapshot_variants{"text", "integerMap"};

void write_snapshot(Writer& writer, const PlatformSystemSettingSnapshot& snapshot) {
    writer.begin_object();
    writer.key("type");
    // The else branch relies on text and map being the two alternatives; std::get would throw for
    // any other.
    if (const auto* text = std::get_if<std::string>(&snapshot.content)) {
        writer.string("text");
        writer.key("value");
        writer.string(*text);
    } else {
        writer.string("integerMap");
        writer.key("value");
        writer.begin_object();
        for (const auto& [key, number] : std::get<SettingIntegerMap>(snapshot.content)) {
            writer.key(key);
            // A key without a number is written as null, and snapshot_payload turns null back into
            // an empty optional, so the key survives a round trip.
            if (number) {
                writer.integer(*number);
            } else {
                writer.null();
            }
        }
        writer.end_object();
    }
    writer.end_object();
}

// In compact layout the integer 5 becomes {"type":"integer","value":5}, and a missing value
// becomes {"type":"missing"} with no "value" key.
void write_value(Writer& writer, const PlatformSystemSettingValue& value) {
    writer.begin_object();
    writer.key("type");
    writer.string(value_variants[value.content.index()]);
    std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            // This return leaves the lambda alone; the object is still closed after the visit.
            if constexpr (std::is_same_v<T, SettingMissing>) {
                return;
            } else {
                writer.key("value");
                // The types are told apart at compile time, and whatever is left goes to
                // write_snapshot. A new alternative it cannot take would therefore fail to compile
                // here.
                if constexpr (std::is_same_v<T, bool>) writer.boolean(payload);
                else if constexpr (std::is_same_v<T, std::int64_t>) writer.integer(payload);
                else if constexpr (std::is_same_v<T, std::string>) writer.string(payload);
                else write_snapshot(writer, payload);
            }
        },
        value.content);
    writer.end_object();
}

// Joins names for error messages, each in backquotes: three names read as a, b or c, two as a or
// b, and a single name stands alone.
std::string variant_list(std::span<const std::string_view> names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
        text += fmt::format("`{}`", names[i]);
    }
    return text;
}

// The tag: a string holding the wire name, or an object with the name as its only key and null.
std::expected<std::size_t, std::string> read_tag(const Node& node, std::span<const std::string_view> names) {
    // Points into the node instead of copying, so the name is usable just as long as the node is.
    const std::string* name = nullptr;
    if (node.kind == Node::Kind::String) {
        name = &node.text;
    } else if (node.kind == Node::Kind::Object && node.members.size() == 1 &&
               node.members[0].second.kind == Node::Kind::Null) {
        name = &node.members[0].first;
    } else {
        return std::unexpected(fmt::format("invalid type: {}, expected variant identifier", node.describe()));
    }
    // The match is exact, case included, so "Text" is refused. The position found becomes the
    // variant number that the payload functions branch on.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == *name) return i;
    }
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", *name, variant_list(names)));
}

// No conversion is tried: a boolean, a string of digits or null is refused, and the message
// describes what was found.
std::expected<std::int64_t, std::string> read_integer(const Node& node) {
    if (node.kind == Node::Kind::Integer) return node.integer;
    return std::unexpected(fmt::format("invalid type: {}, expected i64", node.describe()));
}

std::expected<std::string, std::string> read_text(const Node& node) {
    if (node.kind == Node::Kind::String) return node.text;
    return std::unexpected(fmt::format("invalid type: {}, expected a string", node.describe()));
}

// Declared ahead because value_payload needs it, while its definition relies on tagged_parts
// further down.
std::expected<PlatformSystemSettingSnapshot, std::string> snapshot_from(const Node& node);

// Variant 0 is text and any other number is taken as the map, so the caller must pass a position
// that read_tag found in snapshot_variants.
std::expected<PlatformSystemSettingSnapshot, std::string> snapshot_payload(std::size_t variant, const Node& payload) {
    if (variant == 0) {
        auto text = read_text(payload);
        if (!text) return std::unexpected(text.error());
        return PlatformSystemSettingSnapshot::text(std::move(*text));
    }
    if (payload.kind != Node::Kind::Object) {
        return std::unexpected(fmt::format("invalid type: {}, expected a map", payload.describe()));
    }
    SettingIntegerMap map;
    for (const auto& [key, member] : payload.members) {
        if (member.kind == Node::Kind::Null) {
            map[key] = std::nullopt;  // a repeated key: the later member wins
            continue;
        }
        // One member that is neither null nor an integer refuses the whole map.
        auto number = read_integer(member);
        if (!number) return std::unexpected(number.error());
        map[key] = *number;
    }
    return PlatformSystemSettingSnapshot::integer_map(std::move(map));
}

// A null pointer means that the "value" key was absent, which differs from a node holding JSON
// null. The missing kind accepts both, so {"type":"missing"} and {"type":"missing","value":null}
// read the same, but a value of 0 is refused.
std::expected<PlatformSystemSettingValue, std::string> value_payload(std::size_t variant, const Node* payload) {
    if (variant == 0) {
        if (payload != nullptr && payload->kind != Node::Kind::Null) {
            return std::unexpected(fmt::format("invalid type: {}, expected unit variant PlatformSystemSettingValue::Missing",
                                               payload->describe()));
        }
        return PlatformSystemSettingValue::missing();
    }
    // Catches the absent key only. An explicit null gets past this line and is refused by the type
    // check of its kind.
    if (payload == nullptr) return std::unexpected(std::string("missing field `value`"));
    switch (variant) {
        case 1:
            if (payload->kind != Node::Kind::Boolean) {
                return std::unexpected(fmt::format("invalid type: {}, expected a boolean", payload->describe()));
            }
            return PlatformSystemSettingValue::boolean(payload->boolean);
        case 2: {
            auto number = read_integer(*payload);
            if (!number) return std::unexpected(number.error());
            return PlatformSystemSettingValue::integer(*number);
        }
        case 3: {
            auto text = read_text(*payload);
            if (!text) return std::unexpected(text.error());
            return PlatformSystemSettingValue::text(std::move(*text));
        }
        // Stands for position 4, the snapshot, whose payload is a tagged object or pair of its
        // own, as in {"type":"snapshot","value":{"type":"text","value":"a"}}. Nesting ends there,
        // since a snapshot holds text or integers.
        default: {
            auto snapshot = snapshot_from(*payload);
            if (!snapshot) return std::unexpected(snapshot.error());
            return PlatformSystemSettingValue::snapshot(std::move(*snapshot));
        }
    }
}

// The adjacently tagged form shared by both unions: {"type": tag, "value": payload} in either
// order (other keys ignored, "type" and "value" once each), or [tag, payload].
struct TaggedParts {
    // Position of the tag in the list of names passed to tagged_parts.
    std::size_t variant = 0;
    // Borrowed from the node tree and valid only while that tree lives. Null when an object had no
    // "value" key; the array form sets it.
    const Node* payload = nullptr;
};

// Judges the shape alone. Whether a payload may be absent depends on the variant, so that is left
// to value_payload and snapshot_from.
std::expected<TaggedParts, std::string> tagged_parts(const Node& node, std::string_view type_name,
                                                     std::span<const std::string_view> names) {
    TaggedParts parts;
    if (node.kind == Node::Kind::Object) {
        const Node* tag = nullptr;
        // All members are seen before the tag is read, which is why the order of the keys does not
        // matter and a duplicate is reported ahead of an unknown variant.
        for (const auto& [key, member] : node.members) {
            if (key == "type") {
                if (tag != nullptr) return std::unexpected(std::string("duplicate field `type`"));
                tag = &member;
            } else if (key == "value") {
                if (parts.payload != nullptr) return std::unexpected(std::string("duplicate field `value`"));
                parts.payload = &member;
            }
        }
        if (tag == nullptr) return std::unexpected(std::string("missing field `type`"));
        auto variant = read_tag(*tag, names);
        if (!variant) return std::unexpected(variant.error());
        parts.variant = *variant;
        return parts;
    }
    if (node.kind == Node::Kind::Array) {
        // The array form needs both elements even for the missing kind: ["missing"] has length 1
        // and is refused, while ["missing", null] is accepted.
        if (node.items.size() < 2) {
            return std::unexpected(fmt::format("invalid length {}, expected tuple struct {} with 2 elements",
                                               node.items.size(), type_name));
        }
        if (node.items.size() > 2) return std::unexpected(fmt::format("trailing element in {}", type_name));
        auto variant = read_tag(node.items[0], names);
        if (!variant) return std::unexpected(variant.error());
        parts.variant = *variant;
        parts.payload = &node.items[1];
        return parts;
    }
    return std::unexpected(fmt::format("invalid type: {}, expected adjacently tagged enum {}", node.describe(), type_name));
}

std::expected<PlatformSystemSettingSnapshot, std::string> snapshot_from(const Node& node) {
    auto parts = tagged_parts(node, "PlatformSystemSettingSnapshot", snapshot_variants);
    if (!parts) return std::unexpected(parts.error());
    // Both snapshot kinds carry a payload, so an absent one is an error here, unlike for values.
    if (parts->payload == nullptr) return std::unexpected(std::string("missing field `value`"));
    return snapshot_payload(parts->variant, *parts->payload);
}

std::expected<PlatformSystemSettingValue, std::string> value_from(const Node& node) {
    auto parts = tagged_parts(node, "PlatformSystemSettingValue", value_variants);
    if (!parts) return std::unexpected(parts.error());
    // The payload is passed on even when null, because value_payload decides whether this variant
    // can do without it.
    return value_payload(parts->variant, parts->payload);
}

// A record of exactly three members, by name in any order or as an array in declaration order.
template <typename Record, typename Assign>
std::expected<Record, std::string> read_record(const Node& node, std::string_view type_name,
                                               const std::array<std::string_view, 3>& fields, Assign assign) {
    const Node* document = &node;
    // Starts as three null pointers, which the duplicate and missing field tests below depend on.
    std::array<const Node*, 3> found{};
    if (document->kind == Node::Kind::Object) {
        for (const auto& [key, member] : document->members) {
            // The list's size, 3, is no valid position and so stands for no match. Unknown names
            // are refused here, whereas tagged_parts skips them.
            std::size_t index = fields.size();
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i] == key) index = i;
            }
            if (index == fields.size()) {
                return std::unexpected(fmt::format("unknown field `{}`, expected {}", key, variant_list(fields)));
            }
            if (found[index] != nullptr) return std::unexpected(fmt::format("duplicate field `{}`", key));
            found[index] = &member;
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (found[i] == nullptr) return std::unexpected(fmt::format("missing field `{}`", fields[i]));
        }
    } else if (document->kind == Node::Kind::Array) {
        if (document->items.size() < fields.size()) {
            return std::unexpected(fmt::format("invalid length {}, expected struct {} with 3 elements",
                                               document->items.size(), type_name));
        }
        if (document->items.size() > fields.size()) return std::unexpected(fmt::format("trailing element in {}", type_name));
        // In the array form the position alone names the field, so the order of the fields list is
        // part of the accepted format.
        for (std::size_t i = 0; i < fields.size(); ++i) found[i] = &document->items[i];
    } else {
        return std::unexpected(fmt::format("invalid type: {}, expected struct {}", document->describe(), type_name));
    }
    // All three pointers are set by now, so assign can follow them without a test. The record type
    // must be default constructible.
    Record record;
    if (auto assigned = assign(record, found); !assigned) return std::unexpected(assigned.error());
    return record;
}

// Accepts JSON true and false; the numbers 0 and 1 are refused.
std::expected<bool, std::string> read_boolean(const Node& node) {
    if (node.kind == Node::Kind::Boolean) return node.boolean;
    return std::unexpected(fmt::format("invalid type: {}, expected a boolean", node.describe()));
}

}  // namespace

// These names go into the JSON, including the text that build_snapshot hashes for the catalogue
// revision, so a changed name also changes the revision of scans that carry that diagnostic.
std::string_view wire_name(SystemSettingDiagnostic diagnostic) {
    switch (diagnostic) {
        case SystemSettingDiagnostic::AccessDenied: return "accessDenied";
        case SystemSettingDiagnostic::InvalidData: return "invalidData";
        case SystemSettingDiagnostic::Unsupported: return "unsupported";
        case SystemSettingDiagnostic::StateUnavailable: return "stateUnavailable";
    }
    return "stateUnavailable";
}

// Gives the same cases spelled with a capital first letter; the JSON writers below use wire_name
// instead.
std::string_view variant_name(SystemSettingDiagnostic diagnostic) {
    switch (diagnostic) {
        case SystemSettingDiagnostic::AccessDenied: return "AccessDenied";
        case SystemSettingDiagnostic::InvalidData: return "InvalidData";
        case SystemSettingDiagnostic::Unsupported: return "Unsupported";
        case SystemSettingDiagnostic::StateUnavailable: return "StateUnavailable";
    }
    return "StateUnavailable";
}

void write_json(std::string& out, const PlatformSystemSettingValue& value, JsonLayout layout) {
    // The layout is reduced to one flag: Pretty sets it, and any other value gives the compact
    // form.
    Writer writer(out, layout == JsonLayout::Pretty);
    write_value(writer, value);
}

void write_json(std::string& out, const PlatformSystemSettingSnapshot& value, JsonLayout layout) {
    Writer writer(out, layout == JsonLayout::Pretty);
    write_snapshot(writer, value);
}

// The key names must match the list in read_change_request, which refuses unknown and missing
// fields, or a written request could not be read back.
void write_json(std::string& out, const PlatformSystemSettingChangeRequest& value, JsonLayout layout) {
    Writer writer(out, layout == JsonLayout::Pretty);
    writer.begin_object();
    writer.key("settingId");
    writer.string(value.setting_id);
    writer.key("expectedValue");
    write_value(writer, value.expected_value);
    writer.key("desiredValue");
    write_value(writer, value.desired_value);
    writer.end_object();
}

// Its keys are tied in the same way to the list in read_change_result.
void write_json(std::string& out, const PlatformSystemSettingChangeResult& value, JsonLayout layout) {
    Writer writer(out, layout == JsonLayout::Pretty);
    writer.begin_object();
    writer.key("value");
    write_value(writer, value.value);
    writer.key("changed");
    writer.boolean(value.changed);
    writer.key("verified");
    writer.boolean(value.verified);
    writer.end_object();
}

// Writes one triple of id, raw value and diagnostic for each state, such as
// [["a",{"type":"integer","value":1},null]], and [] for an empty list. build_snapshot hashes this
// text, so a change to its layout, its names or the order of the states gives another catalogue
// revision for the same settings.
std::string serialize_setting_states(const std::vector<SettingStateEntry>& states) {
    std::string out;
    Writer writer(out, false);
    writer.begin_array();
    for (const auto& state : states) {
        writer.begin_array();
        writer.string(state.setting_id);
        write_value(writer, state.raw_value);
        // Null keeps the place of an absent diagnostic, so each triple has three elements.
        if (state.diagnostic) {
            writer.string(wire_name(*state.diagnostic));
        } else {
            writer.null();
        }
        writer.end_array();
    }
    writer.end_array();
    return out;
}

// For callers that already hold a parsed tree, such as a value inside a larger document.
std::expected<PlatformSystemSettingValue, std::string> read_setting_value(const json::Node& node) { return value_from(node); }

// Writes into a Writer the caller has open, so the value becomes part of a larger document; inside
// an object the caller writes the key first.
void write_setting_value(json::Writer& writer, const PlatformSystemSettingValue& value) { write_value(writer, value); }

// The parsed tree ends with this call. That is harmless to the result because the readers copy
// texts and map keys out of the nodes.
std::expected<PlatformSystemSettingValue, std::string> read_setting_value(std::string_view text) {
    auto document = json::parse_document(text);
    if (!document) return std::unexpected(document.error());
    return value_from(*document);
}

// Expects the snapshot form at the top level. A full value tagged "snapshot" is refused as an
// unknown variant, since the names allowed here are "text" and "integerMap".
std::expected<PlatformSystemSettingSnapshot, std::string> read_setting_snapshot(std::string_view text) {
    auto document = json::parse_document(text);
    if (!document) return std::unexpected(document.error());
    return snapshot_from(*document);
}

// The order of the names decides what found[0], found[1] and found[2] hold in the lambda, so the
// list and the lambda must change together.
std::expected<PlatformSystemSettingChangeRequest, std::string> read_change_request(const json::Node& node) {
    return read_record<PlatformSystemSettingChangeRequest>(
        node, "PlatformSystemSettingChangeRequest", {"settingId", "expectedValue", "desiredValue"},
        [](PlatformSystemSettingChangeRequest& record, const std::array<const Node*, 3>& found) -> std::expected<void, std::string> {
            auto id = read_text(*found[0]);
            if (!id) return std::unexpected(id.error());
            auto expected = value_from(*found[1]);
            if (!expected) return std::unexpected(expected.error());
            auto desired = value_from(*found[2]);
            if (!desired) return std::unexpected(desired.error());
            // Assigned once all three parts have been read, by position, so the order must follow
            // the struct's members.
            record = {std::move(*id), std::move(*expected), std::move(*desired)};
            return {};
        });
}

// Works like read_change_request, with one value and two booleans. The parts are checked in list
// order, so a bad value is reported before a bad flag.
std::expected<PlatformSystemSettingChangeResult, std::string> read_change_result(const json::Node& node) {
    return read_record<PlatformSystemSettingChangeResult>(
        node, "PlatformSystemSettingChangeResult", {"value", "changed", "verified"},
        [](PlatformSystemSettingChangeResult& record, const std::array<const Node*, 3>& found) -> std::expected<void, std::string> {
            auto value = value_from(*found[0]);
            if (!value) return std::unexpected(value.error());
            auto changed = read_boolean(*found[1]);
            if (!changed) return std::unexpected(changed.error());
            auto verified = read_boolean(*found[2]);
            if (!verified) return std::unexpected(verified.error());
            record = {std::move(*value), *changed, *verified};
            return {};
        });
}

std::expected<PlatformSystemSettingChangeRequest, std::string> read_change_request(std::string_view text) {
    auto document = json::parse_document(text);
    if (!document) return std::unexpected(document.error());
    // The argument is a Node, so this picks the overload above and does not call itself.
    return read_change_request(*document);
}

// Errors from parsing and errors in the record's shape come back the same way, as a plain message.
std::expected<PlatformSystemSettingChangeResult, std::string> read_change_result(std::string_view text) {
    auto document = json::parse_document(text);
    if (!document) return std::unexpected(document.error());
    return read_change_result(*document);
}

}  // namespace quillfern::core::settings
