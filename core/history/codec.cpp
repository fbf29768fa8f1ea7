/*
 * Converts history records to and from JSON, as trees or as text. Most types are left to the
 * shared record codec; only the details envelope and the clean-up step have their own wire_write
 * and wire_read here. Reading an envelope first settles the category from its tag, then reads the
 * payload as the type that belongs to it. The public text functions hand failures back as strings
 * in std::expected.
 */
#include "core/history/codec.hpp"

#include "core/history/record_json.hpp"
#include "core/shared/record_codec.hpp"

#include <fmt/format.h>

#include <iterator>

namespace quillfern::core::history {

namespace codec = shared::record_codec;
using Json = nlohmann::ordered_json;

// The details envelope is written by hand: it is tagged by `type` beside a `payload`, the large-
// and duplicate-file categories share one payload record, and a payload written before its type
// takes enumerations in their buffered form.

Json wire_write(const OperationDetails& details) {
    // ordered_json keeps the order of insertion, so the type is written ahead of the payload and
    // such an envelope is not treated as buffered when read back.
    auto object = Json::object();
    object["type"] = codec::write(details.category());
    object["payload"] = std::visit([](const auto& payload) { return codec::write(payload); }, details.payload());
    return object;
}

namespace {

// The tag must be a JSON string; the {"name": null} form accepted for other enumerations is
// refused here. The code relies on the codec's fail functions not returning, as the category is
// dereferenced right after.
OperationCategory variant_name(const Json& value) {
    if (!value.is_string()) codec::fail_type(value, "variant identifier");
    const auto& name = value.get_ref<const std::string&>();
    auto category = shared::from_wire_name<OperationCategory>(name);
    if (!category) codec::fail(shared::unknown_variant_message<OperationCategory>(name));
    return *category;
}

// A new category needs a case here, or its records are refused by the call after the switch.
OperationDetails payload_of(OperationCategory category, const codec::ReadContext& context, const Json& value) {
    switch (category) {
        case OperationCategory::DeepCleanup: return codec::read<DeepCleanupOperationDetails>(value, context);
        case OperationCategory::LargeFileCleanup:
        case OperationCategory::DuplicateFileCleanup:
            // The payload alone cannot tell large files from duplicates, so the category is passed
            // on as a flag.
            return OperationDetails::file_cleanup(category == OperationCategory::LargeFileCleanup,
                                                  codec::read<FileCleanupOperationDetails>(value, context));
        case OperationCategory::ApplicationUninstall:
            return codec::read<ApplicationUninstallOperationDetails>(value, context);
        case OperationCategory::StartupManagement:
            return codec::read<StartupManagementOperationDetails>(value, context);
        case OperationCategory::SystemOptimization:
            return codec::read<SystemOptimizationOperationDetails>(value, context);
    }
    codec::fail("unknown variant");
}

constexpr std::string_view details_expected = "adjacently tagged enum OperationDetails";

}  // namespace

OperationDetails wire_read(std::type_identity<OperationDetails>, const Json& value, const codec::ReadContext&) {
    // The array form is [type, payload] with exactly two elements. The type comes first by
    // position, so the payload is read with the default context.
    if (value.is_array()) {
        if (value.size() < 2) codec::fail(fmt::format("invalid length {}, expected {}", value.size(), details_expected));
        if (value.size() > 2)
            codec::fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        return payload_of(variant_name(value[0]), {}, value[1]);
    }
    if (!value.is_object()) codec::fail_type(value, details_expected);
    const auto type = value.find("type");
    const auto payload = value.find("payload");
    // The order of the checks decides which refusal is reported: {} names `type`, and an unknown
    // type is reported even when the payload is missing too.
    if (type == value.end()) codec::fail("missing field `type`");
    const OperationCategory category = variant_name(*type);
    if (payload == value.end()) codec::fail("missing field `payload`");
    // A payload written before its type was held as a value until the type was known.
    const bool buffered = std::distance(value.begin(), payload) < std::distance(value.begin(), type);
    // {"payload": ..., "type": ...} puts the payload at 0 and the type at 1, so it is read as
    // buffered. This needs ordered_json: a JSON object sorted by key would put the payload first
    // every time.
    return payload_of(category, {buffered ? codec::EnumForm::Buffered : codec::EnumForm::InPlace}, *payload);
}

// A clean-up step is read by its table; it is written by its table, but without `ruleNames` while
// it names none of the user's rules.
CleanupOperationDetails wire_read(std::type_identity<CleanupOperationDetails>, const Json& value,
                                  const codec::ReadContext& context) {
    // The caller's context is passed on, so the enumeration form chosen for the payload still
    // holds inside this step.
    return codec::read_record<CleanupOperationDetails>(value, context);
}

Json wire_write(const CleanupOperationDetails& details) {
    auto object = codec::write_record(details);
    // Erasing by key leaves the other members in their order.
    if (details.rule_names.empty()) object.erase("ruleNames");
    return object;
}

// These four return the JSON tree itself, before any layout is applied.
Json cleanup_action_result_json(const CleanupActionResult& result) { return codec::write(result); }
Json details_json(const OperationDetails& details) { return codec::write(details); }
Json record_json(const OperationRecord& record) { return codec::write(record); }
Json document_json(const HistoryDocument& document) { return codec::write(document); }

std::expected<std::string, std::string> write_document(const HistoryDocument& document) {
    return codec::to_text(document, codec::Layout::File);
}

// The array is built here rather than by to_text, so exceptions are caught here and become the
// error text. One record that fails means no text at all, and an empty span gives [].
std::expected<std::string, std::string> write_records_compact(std::span<const OperationRecord> records) {
    try {
        auto array = Json::array();
        for (const auto& record : records) array.push_back(codec::write(record));
        return codec::dump(array, codec::Layout::Compact);
    } catch (const std::exception& failure) {
        return std::unexpected(std::string(failure.what()));
    }
}

// The type argument alone decides what the text must hold: a whole document here, a single record
// below.
std::expected<HistoryDocument, std::string> read_document(std::string_view bytes) {
    return codec::from_text<HistoryDocument>(bytes);
}

std::expected<OperationRecord, std::string> read_record(std::string_view bytes) {
    return codec::from_text<OperationRecord>(bytes);
}

}  // namespace quillfern::core::history
