/*
 * Keeps a JSON document on disk that pairs what a setting held before it was optimised with the
 * value it was given. Reading runs from load through parse_document, which checks shape, to
 * validity_problem, which checks limits; a document that fails either is moved aside and reported
 * as none. For a plan, merge_plan_entries folds the entries into the loaded document, and
 * reconcile later trims that merged list by the outcome of each entry. reconcile therefore needs
 * both the document the merge began with and the merge's result. The file is the only lasting
 * state: write replaces it whole, and reconcile removes it once no item is left.
 */
#include "core/settings/recovery.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/settings/setting_value_node.hpp"
#include "core/shared/host_files.hpp"
#include "core/shared/log.hpp"
#include "core/shared/storage_paths.hpp"

#include <array>
#include <cstdio>
#include <charconv>
#include <cerrno>
#include <fmt/format.h>
#include <set>
#include <span>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace quillfern::core::settings::recovery {

namespace {

namespace fs = std::filesystem;
using json::Node;
using shared::CoreErrorCode;

constexpr std::string_view log_target = "quillfern_core::system_settings::service";

// Builds the key list for the "unknown field" message: commas between keys and "or" before the
// last, so keys a, b and c give `a`, `b` or `c`, and a single key stands alone.
std::string key_list(std::span<const std::string_view> keys) {
    std::string text;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) text += i + 1 == keys.size() ? " or " : ", ";
        text += fmt::format("`{}`", keys[i]);
    }
    return text;
}

// The members of a strict record: by name (each once, no other key) or positional.
template <std::size_t N>
std::expected<std::array<const Node*, N>, std::string> record_members(const Node& node, std::string_view type_name,
                                                                      const std::array<std::string_view, N>& keys) {
    // Starts as all null, which is how the object branch tells a key not yet seen from a repeated
    // or missing one. The pointers lead into `node`, so the result must not outlive the parsed
    // tree.
    std::array<const Node*, N> found{};
    if (node.kind == Node::Kind::Object) {
        for (const auto& [key, member] : node.members) {
            // N is one past the last valid index and stands for "no such key" after the search.
            std::size_t index = N;
            for (std::size_t i = 0; i < N; ++i)
                if (keys[i] == key) index = i;
            if (index == N) return std::unexpected(fmt::format("unknown field `{}`, expected {}", key, key_list(keys)));
            if (found[index] != nullptr) return std::unexpected(fmt::format("duplicate field `{}`", key));
            found[index] = &member;
        }
        for (std::size_t i = 0; i < N; ++i)
            if (found[i] == nullptr) return std::unexpected(fmt::format("missing field `{}`", keys[i]));
        return found;
    }
    // The positional form takes its meaning from the order of `keys`, so reordering that array
    // changes how such documents are read, not just the error texts.
    if (node.kind == Node::Kind::Array) {
        if (node.items.size() < N)
            return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", node.items.size(), type_name, N));
        if (node.items.size() > N) return std::unexpected(fmt::format("trailing element in struct {}", type_name));
        for (std::size_t i = 0; i < N; ++i) found[i] = &node.items[i];
        return found;
    }
    return std::unexpected(fmt::format("invalid type: {}, expected struct {}", node.describe(), type_name));
}

// Reads a whole number from 0 to `max`. A number too large for the node's own integer arrives as
// text and is parsed again here; one with a minus sign falls through to the type error.
std::expected<std::uint64_t, std::string> unsigned_of(const Node& node, std::uint64_t max) {
    std::uint64_t value = 0;
    if (node.kind == Node::Kind::Integer && node.integer >= 0) {
        value = static_cast<std::uint64_t>(node.integer);
    } else if (node.kind == Node::Kind::IntegerOutOfRange && !node.text.starts_with('-')) {
        // Text past the 64-bit range, such as 18446744073709551616, makes from_chars report an
        // error instead of wrapping round.
        const auto parsed = std::from_chars(node.text.data(), node.text.data() + node.text.size(), value);
        if (parsed.ec != std::errc{}) return std::unexpected(fmt::format("invalid value: {}, expected u64", node.describe()));
    } else {
        return std::unexpected(fmt::format("invalid type: {}, expected an unsigned integer", node.describe()));
    }
    // The message can name u32 outright because a caller passing UINT64_MAX never gets here: no
    // 64-bit value exceeds that limit.
    if (value > max) return std::unexpected(fmt::format("invalid value: {}, expected u32", node.describe()));
    return value;
}

// Members come back in the order of the key list, so 0 is the id, 1 the original and 2 the
// optimised value. The first one that does not read ends the item with its own error text.
std::expected<RecoveryItem, std::string> item_from(const Node& node) {
    auto members = record_members<3>(node, "RecoveryItem", {"settingId", "originalValue", "optimizedValue"});
    if (!members) return std::unexpected(members.error());
    if ((*members)[0]->kind != Node::Kind::String)
        return std::unexpected(fmt::format("invalid type: {}, expected a string", (*members)[0]->describe()));
    auto original = read_setting_value(*(*members)[1]);
    if (!original) return std::unexpected(original.error());
    auto optimized = read_setting_value(*(*members)[2]);
    if (!optimized) return std::unexpected(optimized.error());
    return RecoveryItem{(*members)[0]->text, std::move(*original), std::move(*optimized)};
}

// Size limits by kind of value: plain text and snapshot text up to 1024 bytes, a snapshot map up
// to 1024 entries. Other kinds have no limit here and pass.
bool kind_of_value_fits(const PlatformSystemSettingValue& value) {
    if (const auto* text = value.as_text()) return text->size() <= 1024;
    if (const auto* snapshot = value.as_snapshot()) {
        if (const auto* text = std::get_if<std::string>(&snapshot->content)) return text->size() <= 1024;
        // std::get throws for a different alternative, so another kind of snapshot content would
        // need its own branch before this line.
        const auto& map = std::get<SettingIntegerMap>(snapshot->content);
        if (map.size() > 1024) return false;
        for (const auto& [key, number] : map) {
            if (key.empty() || key.size() > 256) return false;
            // A key without a number is accepted; a number that is present must fit an unsigned
            // 32-bit integer.
            if (number && (*number < 0 || *number > 4294967295)) return false;
        }
    }
    return true;
}

// Used both to choose a name when moving a document aside and to recognise such names when
// counting, so the two stay in step.
constexpr shared::host_files::KeptAsideNames kept_aside_names{quarantine_file, quarantine_stem, quarantine_extension,
                                                               max_kept_aside};

// Moves the unusable document aside under the first free kept-aside name. An earlier document kept
// aside is never replaced: it may hold the only copy of values a setting had before it was optimised.
shared::Status quarantine(const fs::path& path) {
    auto kept = shared::host_files::keep_aside(path, kept_aside_names);
    if (!kept)
        return shared::fail(CoreErrorCode::Persistence,
                            "failed to quarantine unsupported system settings recovery: " + shared::host_files::errno_text(kept.error()));
    // `*kept` is the number of the name that was free, and name() turns it back into the file name
    // for the log.
    log::warn(log_target, "system_settings_recovery_kept_aside file_name={} kept_aside_number={}", kept_aside_names.name(*kept), *kept);
    return {};
}

}  // namespace

// Tells whether a recorded item still applies to the setting as it is now. The current value must
// equal the one recorded as optimised; if something else has changed the setting since, the answer
// is no. After that only the kind of the original is judged: a missing original fits, and a
// snapshot needs the raw value to be a snapshot too.
bool matches_state(const RecoveryItem& item, const RecoveryStateView& state) {
    if (item.optimized_value != state.current_value) return false;
    const auto& original = item.original_value;
    if (original.is_missing()) return true;
    if (original.as_snapshot() != nullptr) return state.raw_value.as_snapshot() != nullptr;
    // Compares the kind of value held, not the value. An original holding text is refused when
    // neither the default nor the optimised value of the state is text.
    const auto index = original.content.index();
    return state.default_value.content.index() == index || state.optimized_value.content.index() == index;
}

// Checks structure and types only; versions, counts, ids and value sizes are left to
// validity_problem. One bad item rejects the whole document, so a caller never gets a partial
// list.
std::expected<RecoveryDocument, std::string> parse_document(std::string_view bytes) {
    auto tree = json::parse_document(bytes);
    if (!tree) return std::unexpected(tree.error());
    auto members = record_members<4>(*tree, "RecoveryDocument", {"schemaVersion", "recoveryId", "createdAtMs", "items"});
    if (!members) return std::unexpected(members.error());
    RecoveryDocument document;
    auto version = unsigned_of(*(*members)[0], 4294967295U);
    if (!version) return std::unexpected(version.error());
    document.schema_version = static_cast<std::uint32_t>(*version);
    if ((*members)[1]->kind != Node::Kind::String)
        return std::unexpected(fmt::format("invalid type: {}, expected a string", (*members)[1]->describe()));
    document.recovery_id = (*members)[1]->text;
    auto created = unsigned_of(*(*members)[2], UINT64_MAX);
    if (!created) return std::unexpected(created.error());
    document.created_at_ms = *created;
    const Node& items = *(*members)[3];
    if (items.kind != Node::Kind::Array)
        return std::unexpected(fmt::format("invalid type: {}, expected a sequence", items.describe()));
    for (const auto& node : items.items) {
        auto item = item_from(node);
        if (!item) return std::unexpected(item.error());
        document.items.push_back(std::move(*item));
    }
    return document;
}

// The keys must match the lists given to record_members exactly, because the reader refuses
// unknown and missing fields alike. A field added on one side only would make load move aside the
// documents written here.
std::string write_document(const RecoveryDocument& document) {
    std::string out;
    out.reserve(128);
    json::Writer writer(out, true);
    writer.begin_object();
    writer.key("schemaVersion");
    writer.unsigned_integer(document.schema_version);
    writer.key("recoveryId");
    writer.string(document.recovery_id);
    writer.key("createdAtMs");
    writer.unsigned_integer(document.created_at_ms);
    writer.key("items");
    writer.begin_array();
    for (const auto& item : document.items) {
        writer.begin_object();
        writer.key("settingId");
        writer.string(item.setting_id);
        writer.key("originalValue");
        write_setting_value(writer, item.original_value);
        writer.key("optimizedValue");
        write_setting_value(writer, item.optimized_value);
        writer.end_object();
    }
    writer.end_array();
    writer.end_object();
    return out;
}

// Answers the first broken rule, or none when the document is usable. Versions 1 and 2 are both
// accepted, and an empty item list passes.
std::optional<std::string> validity_problem(const RecoveryDocument& document) {
    if (document.schema_version != 1 && document.schema_version != 2) return "unsupported schema version";
    if (document.items.size() > max_items) return "too many items";
    // Holds views into the document's own strings, which stay put because the document is const
    // here.
    std::set<std::string_view> ids;
    for (const auto& item : document.items) {
        if (!ids.insert(item.setting_id).second) return "duplicate setting";
        const auto& id = item.setting_id;
        // The length is in bytes and the prefix test is case-sensitive, so "Windows.theme" is
        // refused.
        if (id.size() < 6 || id.size() > 128 || !(id.starts_with("windows.") || id.starts_with("macos.")))
            return "invalid setting id";
        if (!kind_of_value_fits(item.original_value) || !kind_of_value_fits(item.optimized_value)) return "value out of bounds";
    }
    return std::nullopt;
}

// There are three answers: the document, none when there is no file or it was unusable and has
// been moved aside, and an error when the file could not be inspected, read or moved.
shared::Result<std::optional<RecoveryDocument>> load(const shared::storage_paths::StoragePathsCell& storage) {
    auto paths = storage.get();
    if (!paths) return std::unexpected(std::move(paths.error()));
    const fs::path path = paths->get().data() / std::string(document_file);
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0) {
        const int error = errno;
        // ENOTDIR means that a parent in the path is not a folder, so no document can exist there
        // either.
        if (error == ENOENT || error == ENOTDIR) return std::nullopt;
        return shared::fail(CoreErrorCode::Persistence, "failed to inspect recovery record: " + shared::host_files::errno_text(error));
    }
    // Measured before reading, so an oversized file is never loaded into memory just to be
    // refused.
    if (static_cast<std::uint64_t>(status.st_size) > max_document_bytes) {
        log::warn(log_target, "system_settings_recovery_quarantined reason=oversized byte_count={}", status.st_size);
        // A failed move must be an error: answering none would tell the caller that there is
        // nothing to preserve, and the next write would replace the document.
        if (auto moved = quarantine(path); !moved) return std::unexpected(std::move(moved.error()));
        return std::nullopt;
    }
    auto bytes = shared::host_files::read_regular_file(path, max_document_bytes);
    // Other read errors fail the call and leave the document in place, as they say nothing about
    // its content.
    if (!bytes && !shared::host_files::is_not_a_usable_file(bytes.error()))
        return shared::fail(CoreErrorCode::Persistence, "failed to read recovery record: " + shared::host_files::errno_text(bytes.error()));
    // A link, a FIFO, a device or a folder in the document's place (or a file that grew past the
    // limit since it was measured) is as unusable as a document that does not parse.
    auto document = bytes ? parse_document(*bytes)
                          : std::expected<RecoveryDocument, std::string>(std::unexpected(
                                "the recovery record is not a regular file: " + shared::host_files::errno_text(bytes.error())));
    if (!document) {
        // The error text can quote keys from the document, so the log receives only a digest of
        // it.
        log::warn(log_target, "system_settings_recovery_quarantined reason=invalid_format error_digest={}",
                  log::error_digest(document.error()));
        if (auto moved = quarantine(path); !moved) return std::unexpected(std::move(moved.error()));
        return std::nullopt;
    }
    // The reason logged below covers every rule in validity_problem, including duplicate ids and
    // oversized values, not only the schema version. The version and item count help to tell them
    // apart.
    if (validity_problem(*document)) {
        log::warn(log_target, "system_settings_recovery_quarantined reason=unsupported_schema schema_version={} item_count={}",
                  document->schema_version, document->items.size());
        if (auto moved = quarantine(path); !moved) return std::unexpected(std::move(moved.error()));
        return std::nullopt;
    }
    return std::move(*document);
}

// Counts regular files in the data folder whose names match the kept-aside pattern. It reports no
// errors: without storage paths or a readable folder the count is 0, and an error while walking
// the folder ends it with the count so far.
std::uint32_t kept_aside_count(const shared::storage_paths::StoragePathsCell& storage) {
    auto paths = storage.get();
    if (!paths) return 0;
    std::uint32_t count = 0;
    std::error_code error;
    // symlink_status does not follow links, so a link with a matching name is not counted.
    for (fs::directory_iterator entry(paths->get().data(), error), end; !error && entry != end; entry.increment(error))
        if (kept_aside_names.number(entry->path().filename().string()) && entry->symlink_status(error).type() == fs::file_type::regular) ++count;
    return count;
}

namespace {

shared::Result<fs::path> document_path(const shared::storage_paths::StoragePathsCell& storage) {
    auto paths = storage.get();
    if (!paths) return std::unexpected(std::move(paths.error()));
    return paths->get().data() / std::string(document_file);
}

}  // namespace

// Replaces the record with exactly `items`; nothing is merged with what is on disk, so callers
// must pass the full list.
shared::Status write(const shared::storage_paths::StoragePathsCell& storage, std::string_view recovery_id,
                     const std::vector<RecoveryItem>& items, std::uint64_t operation_id) {
    using shared::host_files::errno_text;
    // The same limit applies in validity_problem, so a longer list would be written only for load
    // to move it aside. Checking first leaves the existing record untouched.
    if (items.size() > max_items) {
        log::error(log_target, "system_settings_recovery_save_rejected operation_id={} item_count={} max_item_count={}",
                   operation_id, items.size(), max_items);
        return shared::fail(CoreErrorCode::Persistence, "system settings recovery record exceeds its item limit");
    }
    auto path = document_path(storage);
    if (!path) return std::unexpected(std::move(path.error()));
    std::error_code created;
    // An existing folder is not an error here, so this is needed only for the first save but
    // harmless later.
    fs::create_directories(path->parent_path(), created);
    if (created) return shared::fail(CoreErrorCode::Persistence, "failed to create recovery directory: " + errno_text(created.value()));

    // The schema version keeps the default from RecoveryDocument. The creation time is that of
    // this write, so the rewrite done by reconcile gets a new one.
    RecoveryDocument document;
    document.recovery_id = std::string(recovery_id);
    document.created_at_ms = filesystem::metadata::now_unix_ms();
    document.items = items;
    const std::string bytes = write_document(document);

    // A temporary file that a crash left behind under the fixed name earlier versions wrote through
    // (a link in its place is left alone, never followed).
    const fs::path leftover = path->parent_path() / std::string(former_temporary_file);
    // The result of unlink is ignored on purpose: a leftover that cannot be removed does not stop
    // the save, which uses a different temporary file.
    if (struct stat status{}; ::lstat(leftover.c_str(), &status) == 0 && S_ISREG(status.st_mode)) ::unlink(leftover.c_str());
    // A temporary sibling of its own, created new: never written through a link planted in its place.
    if (auto written = shared::host_files::write_file_atomically(*path, bytes); !written) {
        using shared::host_files::WriteStep;
        const auto& failure = written.error();
        switch (failure.step) {
            case WriteStep::Create:
                return shared::fail(CoreErrorCode::Persistence,
                                    "failed to create system settings recovery temporary file: " + errno_text(failure.error));
            case WriteStep::Write:
            case WriteStep::Flush:
            case WriteStep::Close:
                return shared::fail(CoreErrorCode::Persistence,
                                    "failed to write system settings recovery temporary file: " + errno_text(failure.error));
            case WriteStep::Rename:
            default:
                return shared::fail(CoreErrorCode::Persistence, "failed to save system settings recovery: " + errno_text(failure.error));
        }
    }
    log::info(log_target, "system_settings_recovery_saved operation_id={} schema_version={} item_count={}", operation_id,
              schema_version, items.size());
    return {};
}

// Combines the previous record with the entries about to be applied. The result is sorted by
// setting id, with one item per id, because it passes through a map.
std::vector<RecoveryItem> merge_plan_entries(const std::optional<RecoveryDocument>& previous,
                                             const std::vector<SystemSettingChangeEntry>& entries) {
    std::map<std::string, RecoveryItem> merged;
    if (previous)
        for (const auto& item : previous->items) merged.insert_or_assign(item.setting_id, item);
    for (const auto& entry : entries) {
        // Entries going back to the default record nothing new. An item already present stays
        // until reconcile learns that the change succeeded.
        if (entry.target != SystemSettingTargetState::Optimized) continue;
        if (auto found = merged.find(entry.setting_id); found != merged.end()) {
            // Only the optimised value moves on; the original must stay. If the record says
            // original 1, optimised 0, and the plan now goes from 0 to 2, the item becomes
            // original 1, optimised 2. Taking the entry's expected value would lose the 1.
            found->second.optimized_value = entry.desired_value;
        } else {
            // For a setting not yet recorded, the value the plan expects to find is the one to go
            // back to.
            merged.emplace(entry.setting_id, RecoveryItem{entry.setting_id, entry.expected_value, entry.desired_value});
        }
    }
    std::vector<RecoveryItem> items;
    items.reserve(merged.size());
    for (auto& [id, item] : merged) items.push_back(std::move(item));
    return items;
}

// Settles the merged list after a plan has run, then saves it or removes the file. Answers whether
// a record is there at the end; a failure to save or remove goes to the log and not to the caller.
bool reconcile(const shared::storage_paths::StoragePathsCell& storage, const std::optional<RecoveryDocument>& previous,
               std::string_view recovery_id, std::vector<RecoveryItem> merged,
               const std::vector<SystemSettingChangeEntry>& entries,
               const std::vector<SystemSettingChangeItemOutcome>& results, const std::set<std::string>& uncertain,
               std::uint64_t operation_id) {
    using Status = SystemSettingChangeItemStatus;
    std::map<std::string, RecoveryItem> items;
    for (auto& item : merged) items.insert_or_assign(item.setting_id, std::move(item));
    // Finds the item as it was before the merge, which tells a newly added item from one that was
    // already recorded.
    const auto previous_item = [&](const std::string& id) -> const RecoveryItem* {
        if (!previous) return nullptr;
        for (const auto& item : previous->items)
            if (item.setting_id == id) return &item;
        return nullptr;
    };
    for (const auto& entry : entries) {
        // Stays null when no outcome was reported for the entry, which then counts as not
        // succeeded.
        const SystemSettingChangeItemOutcome* result = nullptr;
        for (const auto& candidate : results)
            if (candidate.setting_id == entry.setting_id) {
                result = &candidate;
                break;
            }
        const auto* earlier = previous_item(entry.setting_id);
        const bool succeeded = result != nullptr && result->verified && result->status != Status::Failed;
        // An unchanged setting with no earlier item was not altered by this plan, so the merged
        // item has nothing to undo. With an earlier item it stays, since that original value
        // predates the plan.
        const auto by_status = [&](Status status) {
            if (status == Status::Unchanged && earlier == nullptr) items.erase(entry.setting_id);
        };
        // Once the default is verified the item has served its purpose. If the change failed, the
        // item remains as the merge carried it over.
        if (entry.target == SystemSettingTargetState::Default) {
            if (succeeded) items.erase(entry.setting_id);
            continue;
        }
        if (succeeded) {
            by_status(result->status);
        } else if (uncertain.contains(entry.setting_id)) {
            // The setting may or may not have been written, so the merged item is kept for a
            // possible way back. Only a reported Unchanged without an earlier item drops it.
            if (result != nullptr) by_status(result->status);
        } else if (earlier != nullptr) {
            // A definite failure undoes the merge for this setting. With original 1, optimised 0
            // before and a failed change to 2, the item returns from 1 and 2 to 1 and 0, so
            // matches_state again compares with the 0 that was there before the plan.
            items.insert_or_assign(entry.setting_id, *earlier);
        } else {
            // The item was added by the merge for a change that did not happen, so it goes.
            items.erase(entry.setting_id);
        }
    }
    std::vector<RecoveryItem> retained;
    for (auto& [id, item] : items) retained.push_back(std::move(item));
    log::info(log_target,
              "system_settings_recovery_reconciled operation_id={} previous_count={} retained_count={} uncertain_mutation_count={}",
              operation_id, previous ? previous->items.size() : 0, retained.size(), uncertain.size());

    shared::Status outcome;
    bool available = false;
    // An empty list is never written as an empty document; the file is removed instead, and load
    // then answers none.
    if (!retained.empty()) {
        outcome = write(storage, recovery_id, retained, operation_id);
        available = outcome.has_value();
    } else if (auto path = document_path(storage); !path) {
        outcome = std::unexpected(std::move(path.error()));
    } else {
        struct stat status{};
        // A file that is already gone counts as success, and `available` stays false.
        if (::stat(path->c_str(), &status) == 0 && ::unlink(path->c_str()) != 0)
            outcome = shared::fail(CoreErrorCode::Persistence, "failed to remove recovery record: " + shared::host_files::errno_text(errno));
    }
    if (!outcome) {
        log::warn(log_target, "system_settings_recovery_reconcile_failed operation_id={} error_digest={}", operation_id,
                  log::error_digest(outcome.error().diagnostic));
        auto path = document_path(storage);
        struct stat status{};
        // The save or removal failed, but a document from an earlier save may still be in place,
        // so the answer depends on whether a regular file is found there. Its content is not
        // checked.
        return path && ::stat(path->c_str(), &status) == 0 && S_ISREG(status.st_mode);
    }
    return available;
}

}  // namespace quillfern::core::settings::recovery
