/*
 * Decodes parsed JSON into the request records through from_json overloads, which the JSON library
 * picks by the type of the target. Decoding nests: a custom scope decodes its rules, each rule its
 * modified-time condition, and an execution request its source selections. The tagged unions first
 * resolve "mode" to an index with read_tag, then decode the members of that variant. Plain records
 * list their keys once for RecordReader and then take the values in turn.
 */
#include "core/cleanup/requests_json.hpp"

#include "core/shared/json_decode.hpp"

#include <fmt/format.h>

namespace quillfern::core::cleanup {

namespace {

namespace decode = shared::json_decode;
using decode::RecordReader;
using decode::UnknownKeys;

// Same order as the enumerators of CleanupSourceSelectionMode, since the names are matched to
// values by position.
const std::vector<std::string_view> source_mode_names = {"include", "exclude"};

// The variant index named by the "mode" tag of a tagged union.
std::size_t read_tag(const nlohmann::json& value, std::string_view union_name, const std::vector<std::string_view>& tags) {
    // Checked first because find on a non-object just returns end(), which would report a missing
    // field instead of the wrong type.
    if (!value.is_object()) decode::fail_invalid_type(value, fmt::format("internally tagged enum {}", union_name));
    const auto tag = value.find("mode");
    if (tag == value.end()) throw decode::Error("missing field `mode`");
    return decode::read_enum_index(*tag, tags);
}

}  // namespace

void from_json(const nlohmann::json& value, CustomCleanupModifiedTime& out) {
    // The position of a tag is the variant number tested below, so the list and the branches must
    // change together.
    static const std::vector<std::string_view> tags = {"any", "olderThan", "newerThan"};
    const std::size_t variant = read_tag(value, "CustomCleanupModifiedTime", tags);
    if (variant == 0) {
        out = AnyModifiedTime{};  // further keys are dropped
        return;
    }
    // Variants 1 and 2 have the same shape and share this reader; tags[variant] gives it the right
    // record name. "mode" is passed separately because it is present in the object but is not a
    // listed key, and unknown keys are rejected. For example, mode "olderThan" with days 30 gives
    // index 1 and OlderThan{30}.
    RecordReader record(value, tags[variant], {"days"}, UnknownKeys::Reject, "mode");
    std::uint64_t days = 0;
    record.field(days);
    if (variant == 1) {
        out = OlderThan{days};
    } else {
        out = NewerThan{days};
    }
}

void from_json(const nlohmann::json& value, CustomCleanupRule& out) {
    RecordReader record(value, "CustomCleanupRule",
                        {"schemaVersion", "id", "name", "roots", "namePatterns", "minimumBytes", "maximumBytes",
                         "modifiedTime", "recursive"},
                        UnknownKeys::Reject);
    // The calls name no key, so they must follow the order of the key list above; swapping two of
    // the same type, such as id and name, would still compile.
    record.field(out.schema_version);
    record.field(out.id);
    record.field(out.name);
    record.field(out.roots);
    record.field(out.name_patterns);
    record.optional_field(out.minimum_bytes);
    record.optional_field(out.maximum_bytes);
    record.field(out.modified_time);
    record.field(out.recursive);
}

void from_json(const nlohmann::json& value, CleanupScanScope& out) {
    static const std::vector<std::string_view> tags = {"standard", "selectedVolumes", "custom"};
    const std::size_t variant = read_tag(value, "CleanupScanScope", tags);
    if (variant == 0) {
        out = StandardScope{};  // further keys are dropped
    } else if (variant == 1) {
        // Filled as a local and moved at the end, so a field that throws leaves out as it was. The
        // record overloads instead write straight into out and can leave it partly filled.
        SelectedVolumesScope scope;
        RecordReader record(value, "selectedVolumes", {"volumeMountPoints"}, UnknownKeys::Reject, "mode");
        record.field(scope.volume_mount_points);
        out = std::move(scope);
    } else {
        CustomScope scope;
        RecordReader record(value, "custom", {"rules", "includeStandardRules", "scanId"}, UnknownKeys::Reject, "mode");
        record.field(scope.rules);
        record.defaulted_field(scope.include_standard_rules);
        record.optional_field(scope.scan_id);
        out = std::move(scope);
    }
}

void from_json(const nlohmann::json& value, CleanupSourceSelectionMode& out) {
    decode::read_enum(value, source_mode_names, out);
}

void from_json(const nlohmann::json& value, CleanupSourceSelection& out) {
    RecordReader record(value, "CleanupSourceSelection", {"ruleId", "mode", "paths"}, UnknownKeys::Reject);
    record.field(out.rule_id);
    record.field(out.mode);
    record.field(out.paths);
}

void from_json(const nlohmann::json& value, CleanupRequest& out) {
    RecordReader record(value, "CleanupRequest", {"ruleIds", "dryRun", "projectRoots", "sourceSelections"},
                        UnknownKeys::Skip);
    record.field(out.rule_ids);
    record.field(out.dry_run);
    // These two lists may be absent, while ruleIds and dryRun are read as required fields, so a
    // request has to say whether it is a dry run.
    record.defaulted_field(out.project_roots);
    record.defaulted_field(out.source_selections);
}

}  // namespace quillfern::core::cleanup
