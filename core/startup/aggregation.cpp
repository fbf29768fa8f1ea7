/*
 * Turns the reports of the startup sources into one catalogue. build_catalog derives ids, group
 * keys and fingerprints from the raw collected values, fills the catalogue items, then sorts,
 * groups and counts them. These hashes share derive_identifier, where the label keeps different
 * uses apart. The revision hash is fed while the reports are read, so it depends on the order of
 * reports and items as they arrive, not on the sorted result.
 */
#include "core/startup/aggregation.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/shared/digest.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>

namespace quillfern::core::startup::aggregation {

namespace {

// Both texts are hash input: editing one changes all derived identifiers or all catalogue
// revisions.
constexpr std::string_view identifier_domain = "quillfern startup identifier v1";
constexpr std::string_view revision_domain = "quillfern startup catalog revision v1";

std::optional<std::string> display_form(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    return filesystem::path_identity::display_path(filesystem::WindowsPath(*path));
}

// The extension after the last dot of the last component, when there is one.
std::optional<std::string_view> extension_of(std::string_view path) {
    auto slash = path.find_last_of("\\/");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    // A leading dot belongs to the name, so ".lnk" has no extension, while "app." has an empty
    // one.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Only the path's side is lowered, so `wanted` must be lower case: "App.LNK" matches "lnk".
bool extension_is(const std::optional<std::string>& path, std::string_view wanted) {
    if (!path) return false;
    auto extension = extension_of(*path);
    if (!extension || extension->size() != wanted.size()) return false;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        char c = (*extension)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != wanted[i]) return false;
    }
    return true;
}

template <typename E>
void sort_unique(std::vector<E>& values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

std::string modification_bytes(const std::optional<std::uint64_t>& modified) {
    // The eight bytes are little-endian on any host: 258 (0x0102) becomes 02 01 and six zero
    // bytes. An absent time and a time of 0 both give eight zero bytes.
    std::string bytes(8, '\0');
    if (modified)
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((*modified >> (8 * i)) & 0xFF);
    return bytes;
}

}  // namespace

std::string derive_identifier(std::string_view label, std::span<const std::string_view> parts) {
    shared::Blake3Hasher hasher;
    // The domain goes in without a length because it is the same for all identifiers. The parts
    // need theirs: otherwise "ab", "c" and "a", "bc" would hash alike.
    hasher.update(identifier_domain);
    hasher.update_label(label);
    for (auto part : parts) hasher.update_label(part);
    return shared::hex_lower(hasher.finalize());
}

std::string item_id(std::string_view source_id, std::string_view provider_item_id) {
    const std::array<std::string_view, 2> parts{source_id, provider_item_id};
    return derive_identifier("item", parts);
}

bool is_removable_orphan(const PlatformStartupItem& item) {
    if (std::find(item.issues.begin(), item.issues.end(), StartupItemDiagnostic::MissingTarget) == item.issues.end())
        return false;
    const auto capability = item.control_capability;
    const bool changeable = capability == StartupControlCapability::Toggleable ||
                            capability == StartupControlCapability::ElevationRequired;
    // A missing target alone is not enough. RegistryRun also accepts RemoveOnly, whereas the
    // file-based kinds need a changeable item whose configuration file has the expected extension:
    // a StartupFolder entry at "x.lnk" qualifies, one at "x.exe" or without a configuration path
    // does not.
    switch (item.source_kind) {
    case StartupSourceKind::RegistryRun: return changeable || capability == StartupControlCapability::RemoveOnly;
    case StartupSourceKind::StartupFolder: return changeable && extension_is(item.configuration_path, "lnk");
    case StartupSourceKind::LaunchAgent:
    case StartupSourceKind::LaunchDaemon: return changeable && extension_is(item.configuration_path, "plist");
    default: return false;
    }
}

StartupGroup build_group(std::string_view group_key, std::span<const StartupItem* const> members) {
    // Guards front() below, which is undefined on an empty span.
    if (members.empty()) throw std::logic_error("a startup group is created only from a non-empty item list");
    // The member with the smallest confidence value lends the group its name, publisher, summary,
    // version and icon. The comparison is strict, so the earlier member wins a tie, and item-id
    // order makes that choice independent of the order in which sources reported.
    const StartupItem* representative = members.front();
    for (const StartupItem* member : members)
        if (member->identity_confidence < representative->identity_confidence) representative = member;

    StartupGroup group;
    const std::array<std::string_view, 1> key{group_key};
    group.group_id = derive_identifier("group", key);
    group.name = representative->owner_name ? *representative->owner_name : representative->display_name;
    group.publisher = representative->publisher;
    group.summary = representative->summary;
    group.summary_source = representative->summary_source;
    group.version = representative->version;
    group.icon_path = representative->icon_path;
    group.identity_confidence = representative->identity_confidence;

    std::size_t enabled = 0, disabled = 0, toggleable = 0, elevation = 0;
    // Starts true and is cleared by any member whose trust is not System.
    group.system_item = true;
    for (const StartupItem* member : members) {
        group.item_ids.push_back(member->item_id);
        group.source_kinds.push_back(member->source_kind);
        group.scopes.push_back(member->scope);
        group.triggers.insert(group.triggers.end(), member->triggers.begin(), member->triggers.end());
        enabled += member->configured_state == StartupConfiguredState::Enabled;
        disabled += member->configured_state == StartupConfiguredState::Disabled;
        toggleable += member->control_capability == StartupControlCapability::Toggleable;
        elevation += member->control_capability == StartupControlCapability::ElevationRequired;
        if (member->trust != StartupTrust::System) group.system_item = false;
    }
    sort_unique(group.source_kinds);
    sort_unique(group.scopes);
    sort_unique(group.triggers);

    const std::size_t n = members.size();
    // Neighbouring states count against "all" but do not make a group partial by themselves. Of
    // three members, two enabled and one disabled give PartiallyEnabled; two enabled and one
    // NotApplicable give Unknown.
    if (enabled == n) group.configured_state = StartupGroupConfiguredState::AllEnabled;
    else if (disabled == n) group.configured_state = StartupGroupConfiguredState::AllDisabled;
    else if (enabled > 0 && disabled > 0) group.configured_state = StartupGroupConfiguredState::PartiallyEnabled;
    else group.configured_state = StartupGroupConfiguredState::Unknown;

    // One manageable member among others is enough for PartiallyManageable, and so is a mix of
    // toggleable and elevated ones. Members that are RemoveOnly count as neither, so a group of
    // them is ViewOnly.
    if (toggleable == n) group.control_state = StartupGroupControlState::AllToggleable;
    else if (elevation == n) group.control_state = StartupGroupControlState::RequiresElevation;
    else if (toggleable + elevation == 0) group.control_state = StartupGroupControlState::ViewOnly;
    else group.control_state = StartupGroupControlState::PartiallyManageable;
    return group;
}

StartupCatalogAggregate build_catalog(std::vector<PlatformStartupSourceReport> reports) {
    StartupCatalogAggregate out;
    shared::Blake3Hasher revision;
    revision.update(revision_domain);

    for (auto& report : reports) {
        revision.update_label(report.source_id);
        // The count marks where this source's fingerprints end, since those are added below
        // without lengths.
        revision.update_u64_le(report.items.size());
        for (auto& collected : report.items) {
            StartupItem item;
            item.item_id = item_id(report.source_id, collected.provider_item_id);
            // Items with the same owner key share a group even across sources; failing that, the
            // same target key joins them. An item with neither is keyed by its own id, so that
            // unresolved items are not lumped together.
            if (collected.owner_identity_key) {
                const std::array<std::string_view, 1> parts{*collected.owner_identity_key};
                item.group_key = derive_identifier("owner", parts);
            } else if (!collected.target.identity_key.empty()) {
                const std::array<std::string_view, 1> parts{collected.target.identity_key};
                item.group_key = derive_identifier("target", parts);
            } else {
                const std::array<std::string_view, 1> parts{item.item_id};
                item.group_key = derive_identifier("unresolved", parts);
            }
            // Grouping by target alone is reported as Probable, whatever the source said. Items
            // with an owner key, or with neither key, keep their collected confidence.
            item.identity_confidence = !collected.owner_identity_key && !collected.target.identity_key.empty()
                                           ? StartupIdentityConfidence::Probable
                                           : collected.identity_confidence;
            const std::string configured = capitalised(shared::wire_name(collected.configured_state));
            const std::string runtime = capitalised(shared::wire_name(collected.runtime_state));
            const std::string modified = modification_bytes(collected.modified_at_ms);
            // The order of the parts is itself hashed. A new state, target key or modification
            // time changes the fingerprint; a new display name or publisher alone does not.
            const std::array<std::string_view, 6> fingerprint_parts{report.source_id, collected.provider_item_id,
                                                                    collected.target.identity_key, configured,
                                                                    runtime, modified};
            item.fingerprint = derive_identifier("fingerprint", fingerprint_parts);
            // Must run before the issues are moved out of `collected` below, because it searches
            // them for MissingTarget.
            item.removable_orphan = is_removable_orphan(collected);

            item.source_id = report.source_id;
            item.source_kind = collected.source_kind;
            item.scope = collected.scope;
            item.triggers = std::move(collected.triggers);
            item.display_name = std::move(collected.display_name);
            item.configuration_path = display_form(collected.configuration_path);
            item.target.kind = collected.target.kind;
            item.target.path = display_form(collected.target.path);
            item.target.executable_name = std::move(collected.target.executable_name);
            item.target.arguments = std::move(collected.target.arguments);
            item.owner_name = std::move(collected.owner_name);
            item.publisher = std::move(collected.publisher);
            item.summary = std::move(collected.summary);
            item.summary_source = collected.summary_source;
            item.version = std::move(collected.version);
            item.icon_path = display_form(collected.icon_path);
            item.configured_state = collected.configured_state;
            item.runtime_state = collected.runtime_state;
            item.control_capability = collected.control_capability;
            item.trust = collected.trust;
            item.modified_at_ms = collected.modified_at_ms;
            item.diagnostics = std::move(collected.issues);

            // Only the fingerprint enters the revision, so a change it does not cover, such as
            // trust, leaves the revision as it was.
            revision.update(item.fingerprint);
            out.items.push_back(std::move(item));
        }
        // The size is still right here: fields were moved out of the elements, but the vector kept
        // its length. A source without items gets an entry too.
        out.coverage.push_back(StartupSourceCoverage{report.source_id, report.required, report.status, report.reason,
                                                     report.items.size(), report.elapsed_ms});
    }

    std::stable_sort(out.items.begin(), out.items.end(),
                     [](const StartupItem& a, const StartupItem& b) { return a.item_id < b.item_id; });
    std::stable_sort(out.coverage.begin(), out.coverage.end(),
                     [](const StartupSourceCoverage& a, const StartupSourceCoverage& b) { return a.source_id < b.source_id; });

    // Keys and pointers refer into out.items, so that vector must be sorted already and must not
    // change until the groups are built. The map yields groups in key order, and the lists keep
    // the item-id order build_group expects.
    std::map<std::string_view, std::vector<const StartupItem*>> members;
    for (const auto& item : out.items) members[item.group_key].push_back(&item);
    out.groups.reserve(members.size());
    for (const auto& [key, list] : members) out.groups.push_back(build_group(key, list));

    // An optional source cannot clear the flag, however it ended, and an empty list of reports
    // counts as complete.
    out.complete = std::none_of(out.coverage.begin(), out.coverage.end(), [](const StartupSourceCoverage& entry) {
        return entry.required && entry.status != StartupCoverageStatus::Complete;
    });
    auto& summary = out.summary;
    summary.item_count = out.items.size();
    summary.group_count = out.groups.size();
    for (const auto& item : out.items) {
        summary.enabled_count += item.configured_state == StartupConfiguredState::Enabled;
        summary.disabled_count += item.configured_state == StartupConfiguredState::Disabled;
        summary.unknown_state_count += item.configured_state == StartupConfiguredState::Unknown ||
                                       item.configured_state == StartupConfiguredState::NotApplicable;
        summary.elevation_required_count += item.control_capability == StartupControlCapability::ElevationRequired;
        summary.system_item_count += item.trust == StartupTrust::System;
    }
    out.catalog_revision = shared::hex_lower(revision.finalize());
    return out;
}

}  // namespace quillfern::core::startup::aggregation
