#include "core/history/codec.hpp"

#include "core/history/record_json.hpp"
#include "core/shared/operation/record_json.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>
#include <set>
#include <span>

namespace quillfern::core::history {

namespace op = shared::operation;
using Json = nlohmann::ordered_json;

// ---- writers ------------------------------------------------------------------------------------

namespace {

template <typename T, typename Writer>
void items_field(Json& object, std::string_view key, const std::vector<T>& items, Writer&& write) {
    op::serialize_items_field(object, key, std::span<const T>(items), std::forward<Writer>(write));
}

void strings_field(Json& object, std::string_view key, const std::vector<std::string>& texts) {
    items_field(object, key, texts, [](const std::string& text) { return Json(text); });
}

template <typename T>
void optional_field(Json& object, std::string_view key, const std::optional<T>& value) {
    if (value) object[std::string(key)] = *value;
    else object[std::string(key)] = nullptr;
}

Json file_item_json(const FileCleanupHistoryItem& item) {
    auto object = Json::object();
    object["path"] = item.path;
    op::serialize_file_cleanup_status_field(object, "status", item.status);
    return object;
}

Json file_cleanup_json(const FileCleanupOperationDetails& details) {
    auto object = Json::object();
    items_field(object, "items", details.items, file_item_json);
    object["omittedItemCount"] = details.omitted_item_count;
    return object;
}

Json cleanup_details_json(const CleanupOperationDetails& details) {
    auto object = Json::object();
    strings_field(object, "selectedRuleIds", details.selected_rule_ids);
    object["expectedBytes"] = details.expected_bytes;
    items_field(object, "actions", details.actions, cleanup_action_result_json);
    return object;
}

Json leftover_details_json(const ApplicationLeftoverOperationDetails& details) {
    auto object = Json::object();
    strings_field(object, "candidateIds", details.candidate_ids);
    object["expectedBytes"] = details.expected_bytes;
    op::serialize_leftover_history_details(object, "actions",
                                           std::span<const ApplicationLeftoverActionResult>(details.actions));
    return object;
}

Json deep_cleanup_json(const DeepCleanupOperationDetails& details) {
    auto object = Json::object();
    op::serialize_optional_details_field(object, "cleanup", details.cleanup, cleanup_details_json);
    op::serialize_optional_details_field(object, "applicationLeftovers", details.application_leftovers,
                                         leftover_details_json);
    return object;
}

Json uninstall_action_json(const ApplicationUninstallActionResult& action) {
    auto object = Json::object();
    object["componentId"] = action.component_id;
    op::serialize_enum_field(object, "kind", action.kind);
    op::serialize_enum_field(object, "status", action.status);
    op::serialize_optional_enum_field(object, "reason", action.reason);
    object["expectedBytes"] = action.expected_bytes;
    object["releasedBytes"] = action.released_bytes;
    return object;
}

Json uninstall_application_json(const ApplicationUninstallApplicationDetails& application) {
    auto object = Json::object();
    object["restartRequired"] = application.restart_required;
    object["planId"] = application.plan_id;
    object["applicationId"] = application.application_id;
    object["applicationName"] = application.application_name;
    object["applicationIdentifier"] = application.application_identifier;
    optional_field(object, "applicationVersion", application.application_version);
    optional_field(object, "applicationPublisher", application.application_publisher);
    op::serialize_application_source_kind(object, "applicationPlatform", application.application_platform);
    op::serialize_optional_enum_field(object, "installerKind", application.installer_kind);
    strings_field(object, "componentIds", application.component_ids);
    items_field(object, "actions", application.actions, uninstall_action_json);
    return object;
}

Json uninstall_json(const ApplicationUninstallOperationDetails& details) {
    auto object = Json::object();
    object["batchId"] = details.batch_id;
    items_field(object, "applications", details.applications, uninstall_application_json);
    object["restartRequired"] = details.restart_required;
    return object;
}

Json startup_item_json(const StartupHistoryItem& item) {
    auto object = Json::object();
    object["itemId"] = item.item_id;
    object["displayName"] = item.display_name;
    op::serialize_startup_state_field(object, "previousState", item.previous_state);
    op::serialize_startup_state_field(object, "desiredState", item.desired_state);
    op::serialize_enum_field(object, "status", item.status);
    optional_field(object, "failureReason", item.failure_reason);
    return object;
}

Json startup_json(const StartupManagementOperationDetails& details) {
    auto object = Json::object();
    optional_field(object, "planId", details.plan_id);
    items_field(object, "items", details.items, startup_item_json);
    return object;
}

Json setting_item_json(const SystemOptimizationHistoryItem& item) {
    auto object = Json::object();
    object["settingId"] = item.setting_id;
    op::serialize_enum_field(object, "status", item.status);
    op::serialize_optional_enum_field(object, "failureReason", item.failure_reason);
    op::serialize_optional_bool_field(object, "desiredOptimized", item.desired_optimized);
    return object;
}

Json system_optimization_json(const SystemOptimizationOperationDetails& details) {
    auto object = Json::object();
    object["planId"] = details.plan_id;
    object["restoration"] = details.restoration;
    items_field(object, "items", details.items, setting_item_json);
    return object;
}

struct PayloadWriter {
    Json operator()(const DeepCleanupOperationDetails& payload) const { return deep_cleanup_json(payload); }
    Json operator()(const FileCleanupOperationDetails& payload) const { return file_cleanup_json(payload); }
    Json operator()(const ApplicationUninstallOperationDetails& payload) const { return uninstall_json(payload); }
    Json operator()(const StartupManagementOperationDetails& payload) const { return startup_json(payload); }
    Json operator()(const SystemOptimizationOperationDetails& payload) const {
        return system_optimization_json(payload);
    }
};

}  // namespace

Json cleanup_action_result_json(const CleanupActionResult& result) {
    auto object = Json::object();
    object["ruleId"] = result.rule_id;
    op::serialize_enum_field(object, "actionKind", result.action_kind);
    op::serialize_enum_field(object, "status", result.status);
    op::serialize_optional_enum_field(object, "reasonCode", result.reason_code);
    object["bytesExpected"] = result.bytes_expected;
    object["releasedBytes"] = result.released_bytes;
    object["affectedItemCount"] = result.affected_item_count;
    object["failedItemCount"] = result.failed_item_count;
    strings_field(object, "runningProcesses", result.running_processes);
    return object;
}

Json details_json(const OperationDetails& details) {
    auto object = Json::object();
    op::serialize_enum_field(object, "type", details.category());
    object["payload"] = std::visit(PayloadWriter{}, details.payload());
    return object;
}

Json record_json(const OperationRecord& record) {
    auto object = Json::object();
    object["schemaVersion"] = record.schema_version;
    object["operationId"] = record.operation_id;
    op::serialize_enum_field(object, "category", record.category);
    object["startedAtMs"] = record.started_at_ms;
    object["finishedAtMs"] = record.finished_at_ms;
    op::serialize_enum_field(object, "outcome", record.outcome);
    object["dryRun"] = record.dry_run;
    object["selectedItemCount"] = record.selected_item_count;
    object["affectedItemCount"] = record.affected_item_count;
    object["expectedBytes"] = record.expected_bytes;
    optional_field(object, "releasedBytes", record.released_bytes);
    object["releasedBytesIsEstimate"] = record.released_bytes_is_estimate;
    object["failedItemCount"] = record.failed_item_count;
    object["details"] = details_json(record.details);
    return object;
}

Json document_json(const HistoryDocument& document) {
    auto object = Json::object();
    object["schemaVersion"] = document.schema_version;
    items_field(object, "records", document.records, record_json);
    return object;
}

// Text that is not valid UTF-8 (a path holding an unpaired surrogate) is written with U+FFFD in
// place of each bad sequence, so that one odd name never costs the whole record.
constexpr auto invalid_utf8 = Json::error_handler_t::replace;

std::expected<std::string, std::string> write_document(const HistoryDocument& document) {
    try {
        return document_json(document).dump(2, ' ', false, invalid_utf8);
    } catch (const std::exception& failure) {
        return std::unexpected(std::string(failure.what()));
    }
}

std::expected<std::string, std::string> write_records_compact(std::span<const OperationRecord> records) {
    try {
        auto array = Json::array();
        for (const auto& record : records) array.push_back(record_json(record));
        return array.dump(-1, ' ', false, invalid_utf8);
    } catch (const std::exception& failure) {
        return std::unexpected(std::string(failure.what()));
    }
}

// ---- readers ------------------------------------------------------------------------------------

namespace {

// The first refusal; caught at the top of `read_document`.
struct DecodeFailure {
    std::string message;
};

[[noreturn]] void fail(std::string message) { throw DecodeFailure{std::move(message)}; }

[[noreturn]] void fail_type(const Json& value, std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {}", op::describe_json_value(value), expected));
}

constexpr int nesting_limit = 128;

// Parses the whole text, refusing a byte-order mark, a key repeated within one object and nesting
// beyond the limit; everything else malformed is the parser's own refusal.
Json parse_strict(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) fail("expected value at line 1 column 1");
    std::vector<std::set<std::string, std::less<>>> objects;
    std::vector<bool> frame_is_object;
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                if (depth >= nesting_limit) fail("recursion limit exceeded");
                frame_is_object.push_back(event == Json::parse_event_t::object_start);
                if (frame_is_object.back()) objects.emplace_back();
                break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                if (!frame_is_object.empty()) {
                    if (frame_is_object.back()) objects.pop_back();
                    frame_is_object.pop_back();
                }
                break;
            case Json::parse_event_t::key:
                if (!objects.empty() && !objects.back().insert(parsed.get<std::string>()).second)
                    fail(fmt::format("duplicate field `{}`", parsed.get_ref<const std::string&>()));
                break;
            case Json::parse_event_t::value: break;
        }
        return true;
    };
    try {
        return Json::parse(bytes.begin(), bytes.end(), watch);
    } catch (const nlohmann::json::exception& failure) {
        fail(failure.what());
    }
}

// How enumerated values may be written where they stand (see record_json.hpp of the operation
// records): values of a payload that was buffered before its type also take {"name": {}}.
struct Mode {
    bool buffered = false;
};

enum class Presence { Required, Optional, Defaulted };

struct FieldSpec {
    std::string_view key;
    Presence presence = Presence::Required;
};

// The members of one record, from an object (by name; unknown names skipped) or from an array
// (by position). Required members are checked in declaration order.
template <std::size_t N>
class Fields {
public:
    Fields(const Json& value, std::string_view record, const std::array<FieldSpec, N>& specs) {
        if (value.is_array()) {
            if (value.size() > N) fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
            for (std::size_t i = 0; i < value.size(); ++i) found_[i] = &value[i];
            for (std::size_t i = value.size(); i < N; ++i)
                if (specs[i].presence != Presence::Defaulted)
                    fail(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record, N));
            return;
        }
        if (!value.is_object()) fail_type(value, fmt::format("struct {}", record));
        for (auto member = value.begin(); member != value.end(); ++member) {
            for (std::size_t i = 0; i < N; ++i)
                if (specs[i].key == member.key()) found_[i] = &member.value();
        }
        for (std::size_t i = 0; i < N; ++i)
            if (!found_[i] && specs[i].presence == Presence::Required)
                fail(fmt::format("missing field `{}`", specs[i].key));
    }

    const Json& required(std::size_t index) const { return *found_[index]; }
    // Absent or null.
    const Json* optional(std::size_t index) const {
        return found_[index] && !found_[index]->is_null() ? found_[index] : nullptr;
    }
    // Absent only (a present null is the value's own type error).
    const Json* defaulted(std::size_t index) const { return found_[index]; }

private:
    std::array<const Json*, N> found_{};
};

std::string text(const Json& value) {
    if (!value.is_string()) fail_type(value, "a string");
    return value.get<std::string>();
}

std::optional<std::string> optional_text(const Json* value) {
    if (!value) return std::nullopt;
    return text(*value);
}

std::uint64_t unsigned_number(const Json& value, std::uint64_t max, std::string_view width) {
    if (value.is_number_integer() && !value.is_number_unsigned())
        fail(fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), width));
    if (!value.is_number_unsigned()) fail_type(value, width);
    const auto number = value.get<std::uint64_t>();
    if (number > max) fail(fmt::format("invalid value: integer `{}`, expected {}", number, width));
    return number;
}

std::uint64_t u64(const Json& value) { return unsigned_number(value, UINT64_MAX, "u64"); }
std::uint32_t u32(const Json& value) { return static_cast<std::uint32_t>(unsigned_number(value, UINT32_MAX, "u32")); }

std::optional<std::uint64_t> optional_u64(const Json* value) {
    if (!value) return std::nullopt;
    return u64(*value);
}

bool boolean(const Json& value) {
    if (!value.is_boolean()) fail_type(value, "a boolean");
    return value.get<bool>();
}

std::optional<bool> optional_boolean(const Json* value) {
    if (!value) return std::nullopt;
    return boolean(*value);
}

template <typename E>
E enumeration(Mode mode, const Json& value) {
    static constexpr op::EnumReadTable table = op::enum_read_table<E>();
    auto ordinal =
        mode.buffered ? op::enum_ordinal_from_value(value, table) : op::enum_ordinal_from_direct_value(value, table);
    if (!ordinal) fail(std::move(ordinal.error()));
    return static_cast<E>(*ordinal);
}

template <typename E>
std::optional<E> optional_enumeration(Mode mode, const Json* value) {
    if (!value) return std::nullopt;
    return enumeration<E>(mode, *value);
}

template <typename Element>
auto sequence(const Json& value, Element&& element) {
    if (!value.is_array()) fail_type(value, "a sequence");
    std::vector<decltype(element(value))> out;
    out.reserve(value.size());
    for (const auto& item : value) out.push_back(element(item));
    return out;
}

std::vector<std::string> texts(const Json& value) { return sequence(value, text); }

// ---- payload records ----

FileCleanupHistoryItem file_item(Mode mode, const Json& value) {
    static constexpr std::array<FieldSpec, 2> specs{{{"path"}, {"status"}}};
    const Fields fields(value, "FileCleanupHistoryItem", specs);
    return {text(fields.required(0)), enumeration<FileCleanupItemStatus>(mode, fields.required(1))};
}

FileCleanupOperationDetails file_cleanup(Mode mode, const Json& value) {
    static constexpr std::array<FieldSpec, 2> specs{{{"items"}, {"omittedItemCount"}}};
    const Fields fields(value, "FileCleanupOperationDetails", specs);
    return {sequence(fields.required(0), [&](const Json& item) { return file_item(mode, item); }),
            u64(fields.required(1))};
}

CleanupActionResult cleanup_action(Mode mode, const Json& value) {
    static constexpr std::array<FieldSpec, 9> specs{{{"ruleId"},
                                                     {"actionKind"},
                                                     {"status"},
                                                     {"reasonCode", Presence::Optional},
                                                     {"bytesExpected"},
                                                     {"releasedBytes"},
                                                     {"affectedItemCount"},
                                                     {"failedItemCount"},
                                                     {"runningProcesses", Presence::Defaulted}}};
    const Fields fields(value, "CleanupActionResult", specs);
    CleanupActionResult result{
        text(fields.required(0)),
        enumeration<CleanupActionKind>(mode, fields.required(1)),
        enumeration<CleanupActionStatus>(mode, fields.required(2)),
        optional_enumeration<CleanupReasonCode>(mode, fields.optional(3)),
        u64(fields.required(4)),
        u64(fields.required(5)),
        u64(fields.required(6)),
        u64(fields.required(7)),
        {},
    };
    if (const Json* running = fields.defaulted(8)) result.running_processes = texts(*running);
    return result;
}

CleanupOperationDetails cleanup_details(Mode mode, const Json& value) {
    static constexpr std::array<FieldSpec, 3> specs{{{"selectedRuleIds"}, {"expectedBytes"}, {"actions"}}};
    const Fields fields(value, "CleanupOperationDetails", specs);
    return {texts(fields.required(0)), u64(fields.required(1)),
            sequence(fields.required(2), [&](const Json& item) { return cleanup_action(mode, item); })};
}

ApplicationLeftoverActionResult leftover_action(Mode mode, const Json& value) {
    static constexpr std::array<FieldSpec, 7> specs{{{"candidateId"},
                                                     {"applicationIdentifier"},
                                                     {"applicationName"},
                                                     {"status"},
                                                     {"reason", Presence::Optional},
                                                     {"expectedBytes"},
                                                     {"releasedBytes"}}};
    const Fields fields(value, "ApplicationLeftoverActionResult", specs);
    return {text(fields.required(0)),
            text(fields.required(1)),
            text(fields.required(2)),
            enumeration<op::ApplicationLeftoverActionStatus>(mode, fields.required(3)),
            optional_enumeration<op::ApplicationLeftoverActionReason>(mode, fields.optional(4)),
            u64(fields.required(5)),
            u64(fields.required(6))};
}

ApplicationLeftoverOperationDetails leftover_details(Mode mode, const Json& value) {
    static constexpr std::array<FieldSpec, 3> specs{{{"candidateIds"}, {"expectedBytes"}, {"actions"}}};
    const Fields fields(value, "ApplicationLeftoverOperationDetails", specs);
    return {texts(fields.required(0)), u64(fields.required(1)),
            sequence(fields.required(2), [&](const Json& item) { return leftover_action(mode, item); })};
}

DeepCleanupOperationDetails deep_cleanup(Mode mode, const Json& value) {
    static constexpr std::array<FieldSpec, 2> specs{
        {{"cleanup", Presence::Optional}, {"applicationLeftovers", Presence::Optional}}};
    const Fields fields(value, "DeepCleanupOperationDetails", specs);
    DeepCleanupOperationDetails details;
    if (const Json* cleanup = fields.optional(0)) details.cleanup = cleanup_details(mode, *cleanup);
    if (const Json* leftovers = fields.optional(1)) details.application_leftovers = leftover_details(mode, *leftovers);
    return details;
}

ApplicationUninstallActionResult uninstall_action(Mode mode, const Json& value) {
    static constexpr std::array<FieldSpec, 6> specs{{{"componentId"},
                                                     {"kind"},
                                                     {"status"},
                                                     {"reason", Presence::Optional},
                                                     {"expectedBytes"},
                                                     {"releasedBytes"}}};
    const Fields fields(value, "ApplicationUninstallActionResult", specs);
    return {text(fields.required(0)),
            enumeration<ApplicationUninstallComponentKind>(mode, fields.required(1)),
            enumeration<ApplicationUninstallActionStatus>(mode, fields.required(2)),
            optional_enumeration<ApplicationUninstallFailureReason>(mode, fields.optional(3)),
            u64(fields.required(4)),
            u64(fields.required(5))};
}

ApplicationUninstallApplicationDetails uninstall_application(Mode mode, const Json& value) {
    static constexpr std::array<FieldSpec, 11> specs{{{"restartRequired"},
                                                      {"planId"},
                                                      {"applicationId"},
                                                      {"applicationName"},
                                                      {"applicationIdentifier"},
                                                      {"applicationVersion", Presence::Optional},
                                                      {"applicationPublisher", Presence::Optional},
                                                      {"applicationPlatform"},
                                                      {"installerKind", Presence::Optional},
                                                      {"componentIds"},
                                                      {"actions"}}};
    const Fields fields(value, "ApplicationUninstallApplicationDetails", specs);
    return {boolean(fields.required(0)),
            text(fields.required(1)),
            text(fields.required(2)),
            text(fields.required(3)),
            text(fields.required(4)),
            optional_text(fields.optional(5)),
            optional_text(fields.optional(6)),
            enumeration<ApplicationSourceKind>(mode, fields.required(7)),
            optional_enumeration<ApplicationUninstallInstallerKind>(mode, fields.optional(8)),
            texts(fields.required(9)),
            sequence(fields.required(10), [&](const Json& item) { return uninstall_action(mode, item); })};
}

ApplicationUninstallOperationDetails uninstall(Mode mode, const Json& value) {
    static constexpr std::array<FieldSpec, 3> specs{{{"batchId"}, {"applications"}, {"restartRequired"}}};
    const Fields fields(value, "ApplicationUninstallOperationDetails", specs);
    return {text(fields.required(0)),
            sequence(fields.required(1), [&](const Json& item) { return uninstall_application(mode, item); }),
            boolean(fields.required(2))};
}

StartupHistoryItem startup_item(Mode mode, const Json& value) {
    static constexpr std::array<FieldSpec, 6> specs{{{"itemId"},
                                                     {"displayName"},
                                                     {"previousState"},
                                                     {"desiredState"},
                                                     {"status"},
                                                     {"failureReason", Presence::Optional}}};
    const Fields fields(value, "StartupHistoryItem", specs);
    return {text(fields.required(0)),
            text(fields.required(1)),
            enumeration<StartupHistoryState>(mode, fields.required(2)),
            enumeration<StartupHistoryState>(mode, fields.required(3)),
            enumeration<HistoryItemStatus>(mode, fields.required(4)),
            optional_text(fields.optional(5))};
}

StartupManagementOperationDetails startup(Mode mode, const Json& value) {
    static constexpr std::array<FieldSpec, 2> specs{{{"planId", Presence::Optional}, {"items"}}};
    const Fields fields(value, "StartupManagementOperationDetails", specs);
    return {optional_text(fields.optional(0)),
            sequence(fields.required(1), [&](const Json& item) { return startup_item(mode, item); })};
}

SystemOptimizationHistoryItem setting_item(Mode mode, const Json& value) {
    static constexpr std::array<FieldSpec, 4> specs{{{"settingId"},
                                                     {"status"},
                                                     {"failureReason", Presence::Optional},
                                                     {"desiredOptimized", Presence::Optional}}};
    const Fields fields(value, "SystemOptimizationHistoryItem", specs);
    return {text(fields.required(0)), enumeration<HistoryItemStatus>(mode, fields.required(1)),
            optional_enumeration<SystemSettingFailureReason>(mode, fields.optional(2)),
            optional_boolean(fields.optional(3))};
}

SystemOptimizationOperationDetails system_optimization(Mode mode, const Json& value) {
    static constexpr std::array<FieldSpec, 3> specs{{{"planId"}, {"restoration"}, {"items"}}};
    const Fields fields(value, "SystemOptimizationOperationDetails", specs);
    return {text(fields.required(0)), boolean(fields.required(1)),
            sequence(fields.required(2), [&](const Json& item) { return setting_item(mode, item); })};
}

// ---- envelope, record, document ----

OperationCategory variant_name(const Json& value) {
    if (!value.is_string()) fail_type(value, "variant identifier");
    const auto& name = value.get_ref<const std::string&>();
    auto category = shared::from_wire_name<OperationCategory>(name);
    if (!category) fail(shared::unknown_variant_message<OperationCategory>(name));
    return *category;
}

OperationDetails payload_of(OperationCategory category, Mode mode, const Json& value) {
    switch (category) {
        case OperationCategory::DeepCleanup: return deep_cleanup(mode, value);
        case OperationCategory::LargeFileCleanup: return OperationDetails::file_cleanup(true, file_cleanup(mode, value));
        case OperationCategory::DuplicateFileCleanup:
            return OperationDetails::file_cleanup(false, file_cleanup(mode, value));
        case OperationCategory::ApplicationUninstall: return uninstall(mode, value);
        case OperationCategory::StartupManagement: return startup(mode, value);
        case OperationCategory::SystemOptimization: return system_optimization(mode, value);
    }
    fail("unknown variant");
}

constexpr std::string_view details_expected = "adjacently tagged enum OperationDetails";

OperationDetails details(const Json& value) {
    if (value.is_array()) {
        if (value.size() < 2) fail(fmt::format("invalid length {}, expected {}", value.size(), details_expected));
        if (value.size() > 2) fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        return payload_of(variant_name(value[0]), Mode{}, value[1]);
    }
    if (!value.is_object()) fail_type(value, details_expected);
    const auto type = value.find("type");
    const auto payload = value.find("payload");
    if (type == value.end()) fail("missing field `type`");
    const OperationCategory category = variant_name(*type);
    if (payload == value.end()) fail("missing field `payload`");
    // A payload written before its type was held as a value until the type was known.
    const bool buffered = std::distance(value.begin(), payload) < std::distance(value.begin(), type);
    return payload_of(category, Mode{buffered}, *payload);
}

OperationRecord record(const Json& value) {
    static constexpr std::array<FieldSpec, 14> specs{{{"schemaVersion"},
                                                      {"operationId"},
                                                      {"category"},
                                                      {"startedAtMs"},
                                                      {"finishedAtMs"},
                                                      {"outcome"},
                                                      {"dryRun"},
                                                      {"selectedItemCount"},
                                                      {"affectedItemCount"},
                                                      {"expectedBytes"},
                                                      {"releasedBytes", Presence::Optional},
                                                      {"releasedBytesIsEstimate"},
                                                      {"failedItemCount"},
                                                      {"details"}}};
    const Fields fields(value, "OperationRecord", specs);
    const Mode mode;
    return {u32(fields.required(0)),
            text(fields.required(1)),
            enumeration<OperationCategory>(mode, fields.required(2)),
            u64(fields.required(3)),
            u64(fields.required(4)),
            enumeration<OperationOutcome>(mode, fields.required(5)),
            boolean(fields.required(6)),
            u64(fields.required(7)),
            u64(fields.required(8)),
            u64(fields.required(9)),
            optional_u64(fields.optional(10)),
            boolean(fields.required(11)),
            u64(fields.required(12)),
            details(fields.required(13))};
}

HistoryDocument document(const Json& value) {
    static constexpr std::array<FieldSpec, 2> specs{{{"schemaVersion"}, {"records"}}};
    if (value.is_object()) {
        for (auto member = value.begin(); member != value.end(); ++member)
            if (member.key() != "schemaVersion" && member.key() != "records")
                fail(fmt::format("unknown field `{}`, expected `schemaVersion` or `records`", member.key()));
    }
    const Fields fields(value, "HistoryDocument", specs);
    return {u32(fields.required(0)), sequence(fields.required(1), record)};
}

}  // namespace

std::expected<HistoryDocument, std::string> read_document(std::string_view bytes) {
    try {
        return document(parse_strict(bytes));
    } catch (const DecodeFailure& failure) {
        return std::unexpected(failure.message);
    } catch (const std::exception& failure) {
        return std::unexpected(std::string(failure.what()));
    }
}

}  // namespace quillfern::core::history
