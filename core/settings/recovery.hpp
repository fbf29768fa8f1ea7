#pragma once
// The settings recovery document: the stored states settings had before they were optimised,
// kept in the data directory so that the target "default" can put them back. A document that
// cannot be used is moved aside ("system-settings-recovery.invalid.json", then numbered names),
// never deleted and never put over one moved aside earlier.
#include "core/settings/change_entry.hpp"
#include "core/settings/setting_value.hpp"
#include "core/shared/error.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::shared::storage_paths {
class StoragePathsCell;
}

namespace quillfern::core::settings::recovery {

inline constexpr std::string_view document_file = "system-settings-recovery.json";
// The fixed temporary name earlier versions wrote through; a leftover one is removed on the next write.
inline constexpr std::string_view former_temporary_file = "system-settings-recovery.json.tmp";
// Documents that could not be used are kept aside, never replaced: the first under this name, later
// ones as "system-settings-recovery.invalid.2.json", ".3.json" and so on.
inline constexpr std::string_view quarantine_file = "system-settings-recovery.invalid.json";
inline constexpr std::string_view quarantine_stem = "system-settings-recovery.invalid.";
inline constexpr std::string_view quarantine_extension = ".json";
inline constexpr std::uint32_t max_kept_aside = 10'000;
inline constexpr std::uint32_t schema_version = 2;
inline constexpr std::size_t max_items = 1024;
inline constexpr std::uint64_t max_document_bytes = 1'048'576;

struct RecoveryItem {
    std::string setting_id;
    PlatformSystemSettingValue original_value;
    PlatformSystemSettingValue optimized_value;
    bool operator==(const RecoveryItem&) const = default;
};

struct RecoveryDocument {
    std::uint32_t schema_version = recovery::schema_version;
    std::string recovery_id;
    std::uint64_t created_at_ms = 0;
    std::vector<RecoveryItem> items;
    bool operator==(const RecoveryDocument&) const = default;
};

// What a scan item offers the applicability rule.
struct RecoveryStateView {
    const PlatformSystemSettingValue& raw_value;
    const PlatformSystemSettingValue& current_value;
    const PlatformSystemSettingValue& default_value;
    const PlatformSystemSettingValue& optimized_value;
};

// The item still applies: the setting holds what the optimisation wrote, and the remembered
// value is of a kind the setting can hold.
bool matches_state(const RecoveryItem& item, const RecoveryStateView& state);

// Parsing (strict records; any layout) and writing (pretty layout).
std::expected<RecoveryDocument, std::string> parse_document(std::string_view bytes);
std::string write_document(const RecoveryDocument& document);
// The first validity rule the document breaks, if any.
std::optional<std::string> validity_problem(const RecoveryDocument& document);

// The document, or none when there is none or it was quarantined. Only a missing file counts as
// none; any other failure to inspect it is a persistence failure, so that an execution never
// overwrites remembered values it could not read.
shared::Result<std::optional<RecoveryDocument>> load(const shared::storage_paths::StoragePathsCell& storage);

// How many documents are kept aside in the data directory (plain files under the kept-aside names):
// values they hold are not offered for restoring, but they are not lost. 0 when none can be seen.
std::uint32_t kept_aside_count(const shared::storage_paths::StoragePathsCell& storage);

// Replaces the document with these items (pretty layout, through the temporary file and one
// replacing move); more than 1024 items are refused before anything is touched.
shared::Status write(const shared::storage_paths::StoragePathsCell& storage, std::string_view recovery_id,
                     const std::vector<RecoveryItem>& items, std::uint64_t operation_id);

// The previous items with the plan's optimisations merged in (the first original value of a
// setting is kept), in ascending order of setting id.
std::vector<RecoveryItem> merge_plan_entries(const std::optional<RecoveryDocument>& previous,
                                             const std::vector<SystemSettingChangeEntry>& entries);

// Keeps, reverts or drops each entry's item by its result, then writes or removes the document.
// Never fails: answers whether a recovery document remains available.
bool reconcile(const shared::storage_paths::StoragePathsCell& storage, const std::optional<RecoveryDocument>& previous,
               std::string_view recovery_id, std::vector<RecoveryItem> merged,
               const std::vector<SystemSettingChangeEntry>& entries,
               const std::vector<SystemSettingChangeItemOutcome>& results, const std::set<std::string>& uncertain,
               std::uint64_t operation_id);

}  // namespace quillfern::core::settings::recovery
