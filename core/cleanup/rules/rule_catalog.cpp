/*
 * Builds the list of clean-up rules for a request, from the declarative catalogue, the custom
 * rules or both. registry_for_request calls compile_catalog, which loads the catalogue and hands
 * it to check_catalog; there each rule is checked alone before the list is checked as a whole. The
 * first failure ends the work with its message, so no partly checked catalogue comes back. Custom
 * rules take their own path and join the list last.
 */
#include "core/cleanup/rules/rule_catalog.hpp"

#include "core/cleanup/rules/custom_rules.hpp"
#include "core/cleanup/rules/scan_plan.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/digest.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

namespace quillfern::core::cleanup::rules {

namespace {

constexpr std::string_view log_target = "quillfern_core::cleanup::rules";
// Compared for equality, so a rule with schema version 2 or 4 is refused alike.
constexpr std::uint32_t catalog_schema_version = 3;

std::unexpected<std::string> rule_failure(const CleanupRule& rule, std::string_view what) {
    return std::unexpected("cleanup rule " + rule.id + " " + std::string(what));
}

// Upper case is refused, so two accepted IDs can't differ by case alone and the exact comparison
// in `seen_ids` is enough.
bool valid_id(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    });
}

bool blank(std::string_view text) { return shared::unicode::trim_white_space(text).empty(); }

}  // namespace

namespace validation {

// The caller passes one `seen_ids` set for a whole catalogue, as duplicates are found only among
// rules checked with the same set. An ID is entered before the later tests run, so a set that has
// seen a failure must not be used to check the same rule again.
std::expected<void, std::string> check_catalog_rule(const CleanupRule& rule, std::unordered_set<std::string>& seen_ids) {
    if (rule.schema_version != catalog_schema_version) return rule_failure(rule, "uses an unsupported schema version");
    if (rule.rule_version == 0) return rule_failure(rule, "must have a positive version");
    if (!valid_id(rule.id)) return rule_failure(rule, "has an invalid ID");
    if (!seen_ids.insert(rule.id).second)
        return std::unexpected("Duplicate cleanup rule ID: " + rule.id);
    if (rule.default_selected && rule.risk != SourceRisk::Safe) return rule_failure(rule, "is not safe and cannot be selected by default");
    if (rule.applicability.empty()) return rule_failure(rule, "has no applicability probe");
    // A high-impact rule that is also selected by default has already failed above, with that
    // message instead of this one.
    if (rule.risk == SourceRisk::HighImpact) return std::unexpected("high-impact cleanup rule " + rule.id + " must use a dedicated cleaner");
    if (rule.lifecycle == SourceLifecycle::Candidate || rule.lifecycle == SourceLifecycle::Disabled)
        return std::unexpected("unverified or disabled rule " + rule.id + " cannot enter the production catalog");
    if (blank(rule.evidence)) return rule_failure(rule, "has no verification evidence");
    if (blank(rule.verified_at)) return rule_failure(rule, "has no verification date");
    // Each root's comparison key once: every pair of a rule's roots is compared.
    std::vector<std::string> keys;
    keys.reserve(rule.roots.size());
    for (std::size_t r = 0; r < rule.roots.size(); ++r) {
        // Tested before the key is made, so the comparisons below deal with absolute roots only.
        if (!rule.roots[r].is_absolute()) return rule_failure(rule, "contains a non-absolute root at index " + std::to_string(r));
        keys.push_back(filesystem::path_identity::comparison_key(rule.roots[r]));
        // Looking back at earlier roots covers each pair once: with three roots the pairs are
        // (1,0), (2,0) and (2,1).
        for (std::size_t j = 0; j < r; ++j) {
            using filesystem::path_identity::key_is_within;
            // Both directions are needed, since the list has no set order and the outer folder may
            // come before or after the inner one.
            if (key_is_within(keys[r], keys[j]) || key_is_within(keys[j], keys[r]))
                return rule_failure(rule, "contains overlapping roots at indexes " + std::to_string(j) + " and " + std::to_string(r));
        }
    }
    return {};
}

}  // namespace validation

// Depends on the order of the rules as well as their metadata. Roots, risk and the default
// selection are not hashed, so a change to those alone leaves the digest as it was unless the rule
// version changes too.
std::string catalog_metadata_digest(std::span<const CleanupRule> rules) {
    const auto platform = shared::wire_name(declarative_catalog::running_platform);
    shared::Blake3Hasher hasher;
    for (const auto& rule : rules) {
        hasher.update(rule.id);
        hasher.update_u32_le(rule.schema_version);
        hasher.update_u32_le(rule.rule_version);
        hasher.update(platform);
        hasher.update(shared::wire_name(rule.category));
        hasher.update(shared::wire_name(rule.lifecycle));
        hasher.update(rule.evidence);
        hasher.update(rule.verified_at);
        hasher.update(platform);
    }
    return shared::hex_lower(hasher.finalize());
}

std::expected<CleanupRuleCatalog, std::string> check_catalog(std::vector<CleanupRule> rules) {
    std::unordered_set<std::string> seen_ids;
    for (const auto& rule : rules)
        if (auto checked = validation::check_catalog_rule(rule, seen_ids); !checked) return std::unexpected(checked.error());
    if (auto owned = scan_plan::check_catalog_ownership(rules); !owned) return std::unexpected(owned.error());
    // Taken while `rules` is still filled, because the return below moves the list away; the
    // digest itself goes only to the log.
    const auto digest = catalog_metadata_digest(rules);
    log::debug(log_target, "cleanup_rule_catalog_compiled rule_count={} schema_version={} metadata_digest={}", rules.size(),
               catalog_schema_version, digest);
    return CleanupRuleCatalog{std::move(rules)};
}

std::expected<CleanupRuleCatalog, std::string> compile_catalog(filesystem::FileSystem& files, const RootEnvironment& environment) {
    auto rules = declarative_catalog::load(files, environment);
    if (!rules) return std::unexpected(rules.error());
    return check_catalog(std::move(*rules));
}

std::expected<std::vector<CleanupRule>, shared::CoreError> registry_for_request(filesystem::FileSystem& files, const RootEnvironment& environment,
                                                                                const core::filesystem::FilesystemPort& platform,
                                                                                std::span<const CustomCleanupRule> custom_rules,
                                                                                bool include_standard_rules) {
    std::vector<CleanupRule> registry;
    // Without standard rules the catalogue is not even loaded, so a catalogue error can't stop a
    // request for custom rules alone.
    if (include_standard_rules) {
        auto catalog = compile_catalog(files, environment);
        if (!catalog) return shared::fail(shared::CoreErrorCode::OperationFailed, std::move(catalog.error()));
        registry = std::move(catalog->rules);
    }
    // Despite its name this returns the rules to append, and its error is already a CoreError, so
    // it is passed on without the wrapping the catalogue's text message needs.
    auto custom = custom::check_rule_count(files, platform, custom_rules);
    if (!custom) return std::unexpected(std::move(custom.error()));
    std::ranges::move(*custom, std::back_inserter(registry));
    return registry;
}

}  // namespace quillfern::core::cleanup::rules
