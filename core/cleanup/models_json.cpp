/*
 * Builds the JSON tree of a scan result from the inside out and turns it into text. The overload
 * for the whole result converts its lists through array_of, which calls the overload for each
 * element, and candidates do the same with their sources. Enums become their wire names and absent
 * optionals go through optional_value. Because ordered_json keeps insertion order, the order of
 * the assignments is the order of the keys in the text.
 */
#include "core/cleanup/models_json.hpp"

#include "core/shared/progress_json.hpp"

namespace quillfern::core::cleanup {

namespace {

template <typename E>
std::string name_of(E value) {
    return std::string(shared::wire_name(value));
}

// Keeps the key present with null when there is no value; convert runs only on a value that
// exists, so it never has to handle absence.
template <typename T, typename Convert>
nlohmann::ordered_json optional_value(const std::optional<T>& value, Convert convert) {
    return value ? nlohmann::ordered_json(convert(*value)) : nlohmann::ordered_json(nullptr);
}

template <typename T>
nlohmann::ordered_json array_of(const std::vector<T>& items) {
    // Starting from an explicit array makes an empty list come out as [], where a
    // default-constructed value would come out as null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

}  // namespace

nlohmann::ordered_json to_json(const CleanupSource& source) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["path"] = source.path;
    value["bytes"] = source.bytes;
    value["fileCount"] = source.file_count;
    value["modifiedAtMs"] = optional_value(source.modified_at_ms, [](std::uint64_t ms) { return ms; });
    // The template argument is spelled out because a bare template name gives optional_value
    // nothing to deduce Convert from.
    value["blockReason"] = optional_value(source.block_reason, name_of<CleanupSourceBlockReason>);
    return value;
}

nlohmann::ordered_json to_json(const CleanupCandidate& candidate) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["ruleId"] = candidate.rule_id;
    value["category"] = name_of(candidate.category);
    value["group"] = name_of(candidate.group);
    value["risk"] = name_of(candidate.risk);
    value["defaultSelected"] = candidate.default_selected;
    value["recommendedSelected"] = candidate.recommended_selected;
    value["bytes"] = candidate.bytes;
    value["fileCount"] = candidate.file_count;
    value["available"] = candidate.available;
    value["selectable"] = candidate.selectable;
    value["status"] = name_of(candidate.status);
    value["runningProcesses"] = candidate.running_processes;
    value["requiresAppClose"] = candidate.requires_app_close;
    value["sources"] = array_of(candidate.sources);
    value["sourceCount"] = candidate.source_count;
    value["sourcesTruncated"] = candidate.sources_truncated;
    value["scanElapsedMs"] = candidate.scan_elapsed_ms;
    // Here and for withheld the key itself is left out, unlike the optionals of a source, which
    // are written as null. A reader has to test for the key.
    if (candidate.projects_not_offered > 0) value["projectsNotOffered"] = candidate.projects_not_offered;
    if (candidate.withheld) {
        nlohmann::ordered_json withheld = nlohmann::ordered_json::object();
        withheld["reason"] = name_of(candidate.withheld->reason);
        withheld["repository"] = candidate.withheld->repository;
        // Set to an array before the loop, so that a withholding with no kinds of work is written
        // as [] and not as null.
        withheld["work"] = nlohmann::ordered_json::array();
        for (const auto kind : candidate.withheld->work) withheld["work"].push_back(name_of(kind));
        value["withheld"] = std::move(withheld);
    }
    return value;
}

nlohmann::ordered_json to_json(const CleanupApplicationIcon& icon) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["processName"] = icon.process_name;
    value["iconPath"] = icon.icon_path;
    return value;
}

// The totals are copied, not computed, so derive_totals has to run after the last change to the
// rules and before this call.
nlohmann::ordered_json to_json(const CleanupScanResult& result) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["schemaVersion"] = result.schema_version;
    value["customScanId"] = optional_value(result.custom_scan_id, [](std::uint64_t id) { return id; });
    value["scannedAtMs"] = result.scanned_at_ms;
    // Assigned directly, so the library must find a conversion for VolumeInfo; the overloads here
    // return their value and are called by name instead.
    value["disk"] = result.disk;
    value["rules"] = array_of(result.rules);
    value["applicationIcons"] = array_of(result.application_icons);
    value["warningCount"] = result.warning_count;
    value["safeBytes"] = result.safe_bytes;
    value["reclaimableBytes"] = result.reclaimable_bytes;
    value["applicabilityElapsedMs"] = result.applicability_elapsed_ms;
    value["applicableRuleCount"] = result.applicable_rule_count;
    value["filteredRuleCount"] = result.filtered_rule_count;
    value["inventoryApplicationCount"] = result.inventory_application_count;
    value["inventoryProcessCount"] = result.inventory_process_count;
    value["elapsedMs"] = result.elapsed_ms;
    return value;
}

std::string compact_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_text(const CleanupScanResult& result) { return compact_text(to_json(result)); }

}  // namespace quillfern::core::cleanup
