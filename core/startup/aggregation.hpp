#pragma once
// The startup catalogue aggregation: stable item ids, group keys and fingerprints, the groups,
// per-source coverage, the summary counts, the completeness flag and the catalogue revision,
// built in one pass over what the sources collected. Keeps no state.
#include "core/startup/records.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::startup::aggregation {

// 64 lower-case hexadecimal digits: BLAKE3 over the startup-identifier domain, the label and
// each part, label and parts each after its length as a u64 little-endian. Labels in use:
// "item" (source id, provider item id), "owner", "target", "unresolved", "fingerprint" (six
// parts), "group" (the group key).
std::string derive_identifier(std::string_view label, std::span<const std::string_view> parts);

// The catalogue item id of a collected item.
std::string item_id(std::string_view source_id, std::string_view provider_item_id);

struct StartupCatalogAggregate {
    std::vector<StartupItem> items;           // by item id (stable)
    std::vector<StartupGroup> groups;         // by group key
    std::vector<StartupSourceCoverage> coverage;  // by source id
    std::string catalog_revision;
    StartupCatalogSummary summary;
    bool complete = true;
};

// Whether a collected item points to a missing target and may be removed.
bool is_removable_orphan(const PlatformStartupItem& item);

// One group from its key and members (non-empty, in item-id order).
StartupGroup build_group(std::string_view group_key, std::span<const StartupItem* const> members);

StartupCatalogAggregate build_catalog(std::vector<PlatformStartupSourceReport> reports);

}  // namespace quillfern::core::startup::aggregation
