#pragma once
// What the web UI sends to drive a clean-up: the scope of a scan (standard, selected volumes or the
// user's own rules), the user's custom rules and the execution request with its source selections.
// Plain records; decoding checks shape and type only (requests_json.hpp), content limits belong to
// the code that consumes each record.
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

enum class CleanupSourceSelectionMode : std::uint8_t { Include, Exclude };

// One rule's choice among its listed sources.
struct CleanupSourceSelection {
    std::string rule_id;
    CleanupSourceSelectionMode mode = CleanupSourceSelectionMode::Include;
    std::vector<std::string> paths;
    bool operator==(const CleanupSourceSelection&) const = default;
};

// The request of an execution: the selected rule ids in the UI's order, whether only to measure,
// the project roots of the project-artifact rules and the per-rule source selections.
struct CleanupRequest {
    std::vector<std::string> rule_ids;
    bool dry_run = false;
    std::vector<std::string> project_roots;
    std::vector<CleanupSourceSelection> source_selections;
    bool operator==(const CleanupRequest&) const = default;
};

}  // namespace quillfern::core::cleanup

namespace quillfern::core::shared {
template <>
struct WireNames<cleanup::CleanupSourceSelectionMode> {
    static constexpr std::array<std::string_view, 2> names{"include", "exclude"};
};
}  // namespace quillfern::core::shared
