#pragma once
// What the web UI sends to drive a clean-up: the scope of a scan (standard, selected volumes or the
// user's own rules), the user's custom rules and the execution request with its source selections.
// Plain records with their field tables; decoding checks shape and type only, content limits belong
// to the code that consumes each record. Unknown members are refused except in CleanupRequest and in
// the "standard" and "any" variants, which drop them.
#include "core/applications/process_control.hpp"
#include "core/shared/record_table.hpp"
#include "core/shared/wire_enum.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillfern::core::cleanup {

// Condition of a custom rule on a file's modification time, tagged by "mode".
struct AnyModifiedTime {
    bool operator==(const AnyModifiedTime&) const = default;
};
struct OlderThan {
    std::uint64_t days = 0;
    bool operator==(const OlderThan&) const = default;
};
struct NewerThan {
    std::uint64_t days = 0;
    bool operator==(const NewerThan&) const = default;
};
using CustomCleanupModifiedTime = std::variant<AnyModifiedTime, OlderThan, NewerThan>;

constexpr auto wire_table(std::type_identity<AnyModifiedTime>) { return shared::record<AnyModifiedTime>("any"); }
constexpr auto wire_table(std::type_identity<OlderThan>) {
    return shared::record("olderThan", shared::field("days", &OlderThan::days)).refusing_unknown();
}
constexpr auto wire_table(std::type_identity<NewerThan>) {
    return shared::record("newerThan", shared::field("days", &NewerThan::days)).refusing_unknown();
}
constexpr auto wire_variant(std::type_identity<CustomCleanupModifiedTime>) {
    return shared::tagged<CustomCleanupModifiedTime>("CustomCleanupModifiedTime", "mode", "any", "olderThan", "newerThan");
}

// One user-defined rule, exactly as the web UI sent it (untrimmed, unvalidated).
struct CustomCleanupRule {
    std::uint32_t schema_version = 0;
    std::string id;
    std::string name;
    std::vector<std::string> roots;
    std::vector<std::string> name_patterns;
    std::optional<std::uint64_t> minimum_bytes;
    std::optional<std::uint64_t> maximum_bytes;
    CustomCleanupModifiedTime modified_time;
    bool recursive = false;

    bool operator==(const CustomCleanupRule&) const = default;
};

constexpr auto wire_table(std::type_identity<CustomCleanupRule>) {
    using R = CustomCleanupRule;
    using shared::field;
    return shared::record("CustomCleanupRule", field("schemaVersion", &R::schema_version), field("id", &R::id),
                          field("name", &R::name), field("roots", &R::roots), field("namePatterns", &R::name_patterns),
                          field("minimumBytes", &R::minimum_bytes), field("maximumBytes", &R::maximum_bytes),
                          field("modifiedTime", &R::modified_time), field("recursive", &R::recursive))
        .refusing_unknown();
}

// The scope of a scan (and at execution, of the scan being executed), tagged by "mode".
struct StandardScope {
    bool operator==(const StandardScope&) const = default;
};
struct SelectedVolumesScope {
    std::vector<std::string> volume_mount_points;
    bool operator==(const SelectedVolumesScope&) const = default;
};
struct CustomScope {
    std::vector<CustomCleanupRule> rules;
    bool include_standard_rules = false;   // absent: false
    std::optional<std::uint64_t> scan_id;  // the customScanId of the scan of these rules
    bool operator==(const CustomScope&) const = default;
};
using CleanupScanScope = std::variant<StandardScope, SelectedVolumesScope, CustomScope>;

constexpr auto wire_table(std::type_identity<StandardScope>) { return shared::record<StandardScope>("standard"); }
constexpr auto wire_table(std::type_identity<SelectedVolumesScope>) {
    return shared::record("selectedVolumes", shared::field("volumeMountPoints", &SelectedVolumesScope::volume_mount_points))
        .refusing_unknown();
}
constexpr auto wire_table(std::type_identity<CustomScope>) {
    using shared::field;
    return shared::record("custom", field("rules", &CustomScope::rules),
                          field("includeStandardRules", &CustomScope::include_standard_rules).defaulted(),
                          field("scanId", &CustomScope::scan_id))
        .refusing_unknown();
}
constexpr auto wire_variant(std::type_identity<CleanupScanScope>) {
    return shared::tagged<CleanupScanScope>("CleanupScanScope", "mode", "standard", "selectedVolumes", "custom");
}

enum class CleanupSourceSelectionMode : std::uint8_t { Include, Exclude };

// One rule's choice among its listed sources.
struct CleanupSourceSelection {
    std::string rule_id;
    CleanupSourceSelectionMode mode = CleanupSourceSelectionMode::Include;
    std::vector<std::string> paths;
    bool operator==(const CleanupSourceSelection&) const = default;
};

constexpr auto wire_table(std::type_identity<CleanupSourceSelection>) {
    using R = CleanupSourceSelection;
    using shared::field;
    return shared::record("CleanupSourceSelection", field("ruleId", &R::rule_id), field("mode", &R::mode),
                          field("paths", &R::paths))
        .refusing_unknown();
}

// The request of an execution: the selected rule ids in the UI's order, whether only to measure,
// the project roots of the project-artifact rules and the per-rule source selections.
struct CleanupRequest {
    std::vector<std::string> rule_ids;
    bool dry_run = false;
    std::vector<std::string> project_roots;
    std::vector<CleanupSourceSelection> source_selections;
    bool operator==(const CleanupRequest&) const = default;
};

constexpr auto wire_table(std::type_identity<CleanupRequest>) {
    using R = CleanupRequest;
    using shared::field;
    return shared::record("CleanupRequest", field("ruleIds", &R::rule_ids), field("dryRun", &R::dry_run),
                          field("projectRoots", &R::project_roots).defaulted(),
                          field("sourceSelections", &R::source_selections).defaulted());
}

// The request to close the applications that block the selected rules.
struct CleanupApplicationCloseRequest {
    std::vector<std::string> rule_ids;
    applications::ApplicationCloseMode mode = applications::ApplicationCloseMode::Graceful;
    bool operator==(const CleanupApplicationCloseRequest&) const = default;
};

constexpr auto wire_table(std::type_identity<CleanupApplicationCloseRequest>) {
    using R = CleanupApplicationCloseRequest;
    return shared::record("CleanupApplicationCloseRequest", shared::field("ruleIds", &R::rule_ids),
                          shared::field("mode", &R::mode))
        .refusing_unknown();
}

}  // namespace quillfern::core::cleanup

namespace quillfern::core::shared {
template <>
struct WireNames<cleanup::CleanupSourceSelectionMode> {
    static constexpr std::array<std::string_view, 2> names{"include", "exclude"};
};
}  // namespace quillfern::core::shared
