#pragma once
// The clean-up scan result: a summary of the scan and one candidate per rule that took part, each
// with the sources found for it. Plain records; their JSON form is in models_json.hpp.
#include "core/cleanup/rules/cleanup_rule.hpp"
#include "core/cleanup/source_identity.hpp"
#include "core/history/records.hpp"
#include "core/shared/progress.hpp"
#include "core/shared/wire_enum.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::core::cleanup {

inline constexpr std::string_view scan_result_schema_version = "1.8";

using rules::RuleCategory;

// The section of the result list in which a rule is shown. Every producer sets the group named
// like the rule's category (`group_of`); "userCache" is part of the vocabulary only.
enum class CleanupGroup : std::uint8_t {
    Custom, System, UserCache, Browser, Application, Development, Project, Xcode, ApplicationOptimization, Ai, Container,
};
CleanupGroup group_of(RuleCategory category);

enum class CleanupRisk : std::uint8_t { Safe, Recoverable };
// Only the schema's safe class is "safe"; every other class is "recoverable".
CleanupRisk risk_of(rules::SourceRisk risk);

enum class CleanupCandidateStatus : std::uint8_t {
    Found, Clean, NotApplicable, RequiresClose, ReviewOnly, Limited, RequiresElevation,
};

enum class CleanupSourceBlockReason : std::uint8_t { RequiresClose, IncompleteMeasurement };

// One listed source of a candidate: the rule root or one of its direct children.
struct CleanupSource {
    std::string path;  // display form; what a later source selection refers to
    std::uint64_t bytes = 0;
    std::uint64_t file_count = 0;
    std::optional<std::uint64_t> modified_at_ms;
    std::optional<CleanupSourceBlockReason> block_reason;
    // Not part of the result's text: the entry the source was when the cleaner scanned it, which
    // the scan keeps for the execution (see scanned_sources.hpp).
    std::optional<SourceIdentity> identity;
    friend bool operator==(const CleanupSource&, const CleanupSource&) = default;
};

struct CleanupCandidate {
    std::string rule_id;
    RuleCategory category = RuleCategory::Custom;
    CleanupGroup group = CleanupGroup::Custom;
    CleanupRisk risk = CleanupRisk::Safe;
    bool default_selected = false;
    bool recommended_selected = false;
    std::uint64_t bytes = 0;
    std::uint64_t file_count = 0;
    bool available = false;  // false exactly when the status is notApplicable
    bool selectable = false;
    CleanupCandidateStatus status = CleanupCandidateStatus::Clean;
    std::vector<std::string> running_processes;
    bool requires_app_close = false;
    std::vector<CleanupSource> sources;
    std::uint64_t source_count = 0;  // sources in total, listed or not
    bool sources_truncated = false;
    std::uint64_t scan_elapsed_ms = 0;
    // A project rule's: projects found beyond the most recent ones the scan offers (written only
    // when there are any).
    std::uint64_t projects_not_offered = 0;
    // A root of the rule (a special cleaner's model or cache entry) was withheld for a repository
    // in it that holds the user's work or cannot be read (the rule may be left with other roots or
    // entries, or none): which, and why. Written only when present.
    std::optional<history::CleanupWithheld> withheld;
    friend bool operator==(const CleanupCandidate&, const CleanupCandidate&) = default;
};

struct CleanupApplicationIcon {
    std::string process_name;
    std::string icon_path;
    friend bool operator==(const CleanupApplicationIcon&, const CleanupApplicationIcon&) = default;
};

struct CleanupScanResult {
    std::string schema_version{scan_result_schema_version};
    std::optional<std::uint64_t> custom_scan_id;  // only when a custom-scan session was published
    std::uint64_t scanned_at_ms = 0;
    shared::progress::VolumeInfo disk;  // the system volume
    std::vector<CleanupCandidate> rules;
    std::vector<CleanupApplicationIcon> application_icons;
    std::uint64_t warning_count = 0;
    std::uint64_t safe_bytes = 0;
    std::uint64_t reclaimable_bytes = 0;
    std::uint64_t applicability_elapsed_ms = 0;
    std::uint64_t applicable_rule_count = 0;
    std::uint64_t filtered_rule_count = 0;
    std::uint64_t inventory_application_count = 0;
    std::uint64_t inventory_process_count = 0;
    std::uint64_t elapsed_ms = 0;
    friend bool operator==(const CleanupScanResult&, const CleanupScanResult&) = default;
};

// Sets safeBytes, reclaimableBytes, filteredRuleCount and applicableRuleCount from `rules`: only
// selectable candidates count towards the byte sums, safe ones also towards safeBytes.
void derive_totals(CleanupScanResult& result);

}  // namespace quillfern::core::cleanup

namespace quillfern::core::shared {
template <>
struct WireNames<cleanup::CleanupGroup> {
    static constexpr std::array<std::string_view, 11> names{
        "custom",  "system", "userCache", "browser", "application", "development",
        "project", "xcode",  "applicationOptimization", "ai", "container"};
};
template <>
struct WireNames<cleanup::CleanupRisk> {
    static constexpr std::array<std::string_view, 2> names{"safe", "recoverable"};
};
template <>
struct WireNames<cleanup::CleanupCandidateStatus> {
    static constexpr std::array<std::string_view, 7> names{"found",      "clean",   "notApplicable",    "requiresClose",
                                                           "reviewOnly", "limited", "requiresElevation"};
};
template <>
struct WireNames<cleanup::CleanupSourceBlockReason> {
    static constexpr std::array<std::string_view, 2> names{"requiresClose", "incompleteMeasurement"};
};
}  // namespace quillfern::core::shared
