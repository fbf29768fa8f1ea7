/*
 * Lists the files in the user's and the common startup folder, and enables, disables or removes
 * one of them. For a listing, collect_items runs collect_folder per descriptor, which turns
 * directory entries into items through read_item. For a change, apply_change has find_entry list
 * the folders afresh, compares the result with the item the caller saw, then either writes the
 * approval value or lets remove_orphan delete the shortcut. Both entry points hold a COM scope
 * first, because read_item loads shortcuts through the shell.
 */
#include "platform/windows/startup/startup_folder_source.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/com.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/shell_link.hpp"
#include "platform/windows/startup/executable_metadata.hpp"
#include "platform/windows/startup/registry_source.hpp"
#include "platform/windows/startup/rules.hpp"
#include "platform/windows/startup/source_support.hpp"

#include <algorithm>
#include <cstdio>

namespace quillfern::platform::windows::startup::startup_folder {

namespace {

using namespace core::startup;
namespace fs = core::filesystem;
namespace unicode = core::shared::unicode;

constexpr std::uint32_t path_capacity = 32768;
constexpr std::uint32_t description_capacity = 1024;
constexpr std::string_view unnamed = "Unnamed startup item";

// Asks for up to 4096 bytes first and, if the value is larger, asks again with the size just
// reported: a 5000-byte value takes two queries. A null key, a missing value and a failed read all
// come back as none, so callers cannot tell them apart.
std::optional<std::vector<std::byte>> approval_value(const win32::RegistryKey* key, const std::string& name) {
    if (!key) return std::nullopt;
    auto registry = win32::registry();
    auto value = registry->query_value(*key, name, 4096);
    if (value && value->status == win32::registry_error::more_data) value = registry->query_value(*key, name, value->size);
    if (!value || value->status != 0) return std::nullopt;
    return value->data;
}

struct ShortcutFacts {
    std::string target;
    std::optional<std::string> arguments;
    std::optional<std::string> description;
};

// Reads the link's stored fields. No target, a blank target or a failed arguments call gives up
// the whole shortcut; a missing description just leaves that field empty. The path is asked for in
// raw form, which the shell returns without expanding environment variables.
std::optional<ShortcutFacts> read_shortcut(const std::string& entry_path) {
    auto link = win32::shell_links()->load(fs::WindowsPath(entry_path), 0);
    if (!link) return std::nullopt;
    auto path = (*link)->path(path_capacity, win32::slgp_rawpath);
    if (!path) return std::nullopt;
    auto arguments = (*link)->arguments(path_capacity);
    if (!arguments) return std::nullopt;
    auto target = read_wide_text(*path, path_capacity);
    if (!target) return std::nullopt;
    ShortcutFacts facts;
    facts.target = std::move(*target);
    facts.arguments = read_wide_text(*arguments, path_capacity);
    if (auto description = (*link)->description(description_capacity))
        facts.description = read_wide_text(*description, description_capacity);
    return facts;
}

}  // namespace

// The order is the order of the reports and of the search in find_entry. The array is static, so
// the descriptor pointer kept in a FoundEntry stays valid after the search returns.
const std::array<StartupFolderDescriptor, 2>& folder_descriptors() {
    static const std::array<StartupFolderDescriptor, 2> descriptors{{
        {source_id::startup_folder_user, win32::KnownFolderId::Startup, win32::PredefinedKey::CurrentUser,
         StartupControlCapability::Toggleable, StartupScope::CurrentUser},
        {source_id::startup_folder_common, win32::KnownFolderId::CommonStartup, win32::PredefinedKey::LocalMachine,
         StartupControlCapability::ElevationRequired, StartupScope::AllUsers},
    }};
    return descriptors;
}

bool is_desktop_ini(std::string_view file_name) { return unicode::ascii_iequals(file_name, "desktop.ini"); }

// Cuts the buffer at the capacity, then at the first null, so unused space after the text never
// reaches the result. With capacity 4, the units a, b, null, c, d become "ab". Blank text gives
// none.
std::optional<std::string> read_wide_text(std::u16string_view buffer, std::size_t capacity) {
    auto units = buffer.substr(0, std::min(buffer.size(), capacity));
    if (auto nul = units.find(u'\0'); nul != std::u16string_view::npos) units = units.substr(0, nul);
    std::string text = unicode::to_utf8_lossy(unicode::from_utf16(units));
    if (is_blank(text)) return std::nullopt;
    return text;
}

// The approval key is borrowed for the call and may be null; the state is then derived as if no
// approval value existed.
PlatformStartupItem read_item(const StartupFolderDescriptor& folder, const std::string& entry_path,
                              const win32::RegistryKey* approval_key) {
    PlatformStartupItem item;
    const fs::WindowsPath entry(entry_path);
    // The id is built from the entry's own path, not its target, so two shortcuts to one program
    // stay separate items. find_entry rebuilds this id to locate an item, so changing its form
    // breaks ids that callers already hold.
    item.provider_item_id = "startup-folder:" + std::string(folder.source_id) + ":" + fs::path_identity::comparison_key(entry);
    item.source_kind = StartupSourceKind::StartupFolder;
    item.scope = folder.scope;
    item.triggers = {StartupTrigger::UserLogon};
    item.control_capability = folder.control_capability;
    item.runtime_state = StartupRuntimeState::Unknown;
    item.identity_confidence = StartupIdentityConfidence::Strong;
    item.configuration_path = entry_path;

    const auto name = file_name_of(entry_path);
    // A file name may contain an unpaired surrogate, which is not valid text. Such a name is
    // replaced by the placeholder for display, and the entry is not examined as a shortcut.
    const bool name_is_text = name && !unicode::has_unpaired_surrogate(*name);
    std::string lookup_name = name_is_text ? *name : std::string(unnamed);
    if (name_is_text) {
        auto dot = name->rfind('.');
        // Drops the last extension for display: "Tool.v2.lnk" shows as "Tool.v2". A name whose
        // only dot comes first, such as ".lnk", or whose stem is blank is shown whole.
        std::string stem = dot == std::string::npos || dot == 0 ? *name : name->substr(0, dot);
        item.display_name = is_blank(stem) ? *name : stem;
    } else {
        item.display_name = std::string(unnamed);
    }

    std::string target_path = entry_path;
    std::optional<std::string> description;
    bool is_link = false;
    if (name_is_text) {
        auto dot = name->rfind('.');
        // For "Tool.lnk" the size is 8 and the dot is at 4, leaving 8 - 4 - 1 = 3 characters to
        // compare.
        is_link = dot != std::string::npos && name->size() - dot - 1 == 3 && unicode::ascii_iequals(name->substr(dot + 1), "lnk");
    }
    if (is_link) {
        // If the shortcut cannot be read, the target stays the entry itself, so the path, kind and
        // version below describe the .lnk file and the issue records why.
        if (auto shortcut = read_shortcut(entry_path)) {
            target_path = shortcut->target;
            if (shortcut->arguments) item.target.arguments = split_command_line(*shortcut->arguments);
            description = shortcut->description;
        } else {
            item.issues.push_back(StartupItemDiagnostic::UnsupportedFormat);
        }
    }
    // This issue does more than inform: remove_orphan refuses to delete an entry that lacks it.
    if (target_missing(target_path) == TargetPresence::Missing) item.issues.push_back(StartupItemDiagnostic::MissingTarget);
    // Approval values are looked up by the file name with its extension, not by the shortened
    // display name.
    item.configured_state = approval_state(approval_value(approval_key, lookup_name));

    const auto comparison = fs::path_identity::comparison_key(fs::WindowsPath(target_path));
    item.target.identity_key = "path:" + comparison;
    item.target.path = target_path;
    if (auto target_name = file_name_of(target_path); target_name && !unicode::has_unpaired_surrogate(*target_name))
        item.target.executable_name = target_name;
    item.target.kind = target_kind(target_path);
    item.owner_identity_key = item.target.identity_key;

    auto version = version_info(target_path);
    item.owner_name = version && version->product_name ? version->product_name : std::optional(item.display_name);
    if (version) {
        item.publisher = version->company_name;
        item.version = version->product_version;
    }
    // The shortcut's own description wins over the target's file description; with neither the
    // summary stays empty.
    item.summary = description ? description : (version ? version->file_description : std::nullopt);
    if (!item.summary) item.summary_source = StartupSummarySource::Unavailable;
    else if (version && (version->product_name || version->company_name || version->product_version))
        item.summary_source = StartupSummarySource::VersionInfo;
    else item.summary_source = StartupSummarySource::SourceLabel;

    if (target_file_facts(target_path).metadata_readable) item.icon_path = target_path;
    item.trust = signature_trust(target_path, comparison.starts_with(R"(c:\windows\)"));
    // The time is that of the entry in the startup folder, not of the program it points to.
    item.modified_at_ms = modified_at_ms(entry_path);
    return item;
}

PlatformStartupSourceReport collect_folder(const StartupFolderDescriptor& folder, const core::shared::CancellationCheck& cancelled) {
    const auto started = std::chrono::steady_clock::now();
    auto report = [&](std::vector<PlatformStartupItem> items, StartupCoverageStatus status, std::optional<StartupCoverageReason> reason) {
        return make_report(folder.source_id, true, std::move(items), status, reason, started);
    };
    auto location = win32::system_folders()->known_folder_path(folder.known_folder);
    if (!location) return report({}, StartupCoverageStatus::Unavailable, StartupCoverageReason::ApiUnavailable);

    std::optional<win32::RegistryKey> approval;
    // Failing to open the approval key is not a failure of the source: the items are still read,
    // with a null key.
    if (auto opened = win32::registry()->open_key(folder.approval_hive, approval_key_path, win32::key_access::read))
        approval = std::move(*opened);

    auto files = win32::files();
    auto handle = files->create_file(*location, fs::OpenRequest::read_data());
    // A failed open is folded into the listing's error, so the block below handles both. Past that
    // block the handle is known to be valid.
    core::filesystem::IoResult<std::vector<fs::FindData>> listing =
        handle ? files->list_directory(*handle) : core::filesystem::IoResult<std::vector<fs::FindData>>(std::unexpected(handle.error()));
    if (!listing) {
        // A folder that does not exist starts nothing, so it is a complete, empty result. An error
        // without a Windows code becomes 0 and ends as InvalidData.
        const auto code = listing.error().windows_code.value_or(0);
        if (code == core::shared::win32_error::file_not_found || code == core::shared::win32_error::path_not_found)
            return report({}, StartupCoverageStatus::Complete, std::nullopt);
        if (code == core::shared::win32_error::access_denied)
            return report({}, StartupCoverageStatus::Unavailable, StartupCoverageReason::AccessDenied);
        return report({}, StartupCoverageStatus::Unavailable, StartupCoverageReason::InvalidData);
    }
    // Set from unlisted entries alone. A shortcut that cannot be read does not make the folder
    // Partial; it carries its own issue instead.
    std::optional<StartupCoverageReason> first_failure;
    // Entries the listing cannot name are entries that could not be read.
    if (auto unlisted = files->unlisted_entry_count(*handle); unlisted && *unlisted > 0) first_failure = StartupCoverageReason::InvalidData;

    std::vector<PlatformStartupItem> items;
    for (const auto& entry : *listing) {
        if (cancelled && cancelled()) return report(std::move(items), StartupCoverageStatus::Cancelled, StartupCoverageReason::Cancelled);
        if (entry.name == "." || entry.name == "..") continue;
        if (is_desktop_ini(entry.name)) continue;
        if (entry.attributes & fs::file_attribute::directory) continue;
        // Name surrogates, such as symbolic links, stand for another file system object and are
        // left out of the listing.
        if (fs::is_name_surrogate_reparse_point(entry.attributes, entry.reparse_tag)) continue;
        items.push_back(read_item(folder, location->join(fs::WindowsPath(entry.name)).text(), approval ? &*approval : nullptr));
    }
    if (first_failure) return report(std::move(items), StartupCoverageStatus::Partial, first_failure);
    return report(std::move(items), StartupCoverageStatus::Complete, std::nullopt);
}

// One COM scope covers both folders. If it fails, both still get a report, so neither source
// silently disappears. Cancellation does not leave this loop; collect_folder checks it again for
// the next folder.
std::vector<PlatformStartupSourceReport> collect_items(const core::shared::CancellationCheck& cancelled) {
    std::vector<PlatformStartupSourceReport> reports;
    const win32::ComScope com(win32::com());
    for (const auto& folder : folder_descriptors()) {
        if (!com.initialised()) {
            PlatformStartupSourceReport report;
            report.source_id = std::string(folder.source_id);
            report.required = true;
            report.status = StartupCoverageStatus::Unavailable;
            report.reason = StartupCoverageReason::ApiUnavailable;
            reports.push_back(std::move(report));
            continue;
        }
        reports.push_back(collect_folder(folder, cancelled));
    }
    return reports;
}

namespace {

using core::shared::PlatformError;
using core::shared::PlatformErrorKind;

// The cast to unsigned gives eight hex digits for negative results: -2147024891 prints as
// 0x80070005, which with its terminator takes 11 of the 16 characters.
std::string hresult_text(win32::HResult result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<std::uint32_t>(result));
    return std::string("HRESULT ") + code;
}

// An entry as it stands at the time of the change, with the folder it was found in; the folder
// pointer refers to the static descriptor table and is not owned.
struct FoundEntry {
    const StartupFolderDescriptor* folder = nullptr;
    std::string path;
    PlatformStartupItem item;
};

// Searches by building the full item for the entries in turn and comparing ids, so the caller gets
// current facts and not a cached copy. A missing folder is skipped, but any other failure ends the
// search, even if the item might be in the next folder. No match means the entry has gone,
// reported as ItemChanged.
core::shared::PlatformResult<FoundEntry> find_entry(std::string_view provider_item_id) {
    auto files = win32::files();
    for (const auto& folder : folder_descriptors()) {
        auto location = win32::system_folders()->known_folder_path(folder.known_folder);
        if (!location)
            return std::unexpected(PlatformError::make(PlatformErrorKind::OperationFailed,
                                                       "resolve startup folder: " + hresult_text(location.error())));
        std::optional<win32::RegistryKey> approval;
        if (auto opened = win32::registry()->open_key(folder.approval_hive, approval_key_path, win32::key_access::read))
            approval = std::move(*opened);
        auto handle = files->create_file(*location, fs::OpenRequest::read_data());
        auto listing = handle ? files->list_directory(*handle)
                              : core::filesystem::IoResult<std::vector<fs::FindData>>(std::unexpected(handle.error()));
        if (!listing) {
            const auto code = listing.error().windows_code.value_or(0);
            if (code == core::shared::win32_error::file_not_found || code == core::shared::win32_error::path_not_found) continue;
            return std::unexpected(PlatformError::from_io("read startup folder", listing.error()));
        }
        // These filters have to stay the same as in collect_folder: an entry shown there but
        // skipped here could never be changed.
        for (const auto& entry : *listing) {
            if (entry.name == "." || entry.name == "..") continue;
            if (is_desktop_ini(entry.name)) continue;
            if (entry.attributes & fs::file_attribute::directory) continue;
            if (fs::is_name_surrogate_reparse_point(entry.attributes, entry.reparse_tag)) continue;
            auto path = location->join(fs::WindowsPath(entry.name)).text();
            auto item = read_item(folder, path, approval ? &*approval : nullptr);
            if (item.provider_item_id == provider_item_id) return FoundEntry{&folder, std::move(path), std::move(item)};
        }
    }
    return std::unexpected(PlatformError::make(PlatformErrorKind::ItemChanged, "startup folder item no longer exists"));
}

// Deletes a shortcut whose target is missing, then its approval value. The checks all come before
// the delete, which is the first step that alters anything.
PlatformStartupChangeResult remove_orphan(const FoundEntry& found) {
    auto files = win32::files();
    if (std::find(found.item.issues.begin(), found.item.issues.end(), StartupItemDiagnostic::MissingTarget) == found.item.issues.end())
        return std::unexpected(PlatformError::make(PlatformErrorKind::ItemChanged, "startup folder item is no longer orphaned"));
    auto location = win32::system_folders()->known_folder_path(found.folder->known_folder);
    if (!location)
        return std::unexpected(PlatformError::make(PlatformErrorKind::OperationFailed,
                                                   "resolve startup folder: " + hresult_text(location.error())));
    const fs::WindowsPath entry(found.path);
    // Attributes are read again right before the delete, so the checks below do not rest on the
    // earlier listing.
    auto metadata = fs::link_metadata(*files, entry);
    if (!metadata) return std::unexpected(PlatformError::from_io("inspect orphaned startup shortcut", metadata.error()));
    const auto name = file_name_of(found.path);
    // Needs at least one character before the extension: "a.lnk" passes, a bare ".lnk" does not.
    const bool is_link = name && name->size() > 4 && unicode::ascii_iequals(name->substr(name->size() - 4), ".lnk");
    const auto parent = entry.parent();
    // The entry must sit directly in the known folder, not in a subfolder, and be a plain .lnk
    // file. Loosening any of these conditions widens what this function can delete.
    if (!parent || !fs::same_components(*parent, *location) || !is_link ||
        (metadata->attributes & fs::file_attribute::directory) ||
        fs::is_name_surrogate_reparse_point(metadata->attributes, metadata->reparse_tag))
        return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidPath,
                                                   "startup shortcut is outside the removable source boundary"));
    if (auto deleted = files->delete_file(entry); !deleted)
        return std::unexpected(PlatformError::from_io("remove orphaned startup shortcut", deleted.error()));
    // The approval value goes after the file, so a failed delete leaves the state untouched. The
    // cleanup is best effort and its result is dropped; a value left behind would apply to a later
    // entry of the same name.
    if (name && !unicode::has_unpaired_surrogate(*name))
        if (auto approval = win32::registry()->open_key(found.folder->approval_hive, approval_key_path, win32::key_access::set_value))
            (void)win32::registry()->delete_value(*approval, *name);
    // Only a not-found answer proves the removal. If the file is still there or another error
    // occurs, the outcome is returned with verified false, not as an error.
    auto after = fs::link_metadata(*files, entry);
    const bool verified = !after && (after.error().windows_code == core::shared::win32_error::file_not_found ||
                                     after.error().windows_code == core::shared::win32_error::path_not_found);
    return PlatformStartupChangeOutcome{found.item.configured_state, StartupConfiguredState::NotApplicable, verified};
}

}  // namespace

// Works from a fresh lookup, never from the caller's copy, which serves for comparison alone. An
// error return from the final steps can follow key creation, so it does not prove the registry is
// untouched.
PlatformStartupChangeResult apply_change(const PlatformStartupChange& change) {
    const win32::ComScope com(win32::com());
    if (!com.initialised())
        return std::unexpected(PlatformError::make(PlatformErrorKind::OperationFailed,
                                                   "initialize startup folder COM access: " + hresult_text(com.result())));
    auto found = find_entry(change.provider_item_id);
    if (!found) return std::unexpected(std::move(found.error()));
    // The whole item is compared, so a changed target, version or modification time also stops the
    // change, not just a different enabled state.
    if (!(found->item == change.item))
        return std::unexpected(PlatformError::make(PlatformErrorKind::ItemChanged, "startup folder item changed after preflight"));
    if (change.desired_state == StartupDesiredState::Removed) return remove_orphan(*found);

    const auto capability = found->item.control_capability;
    // Items that need elevation pass this check; whether the process has the rights shows when the
    // key is opened for writing below.
    if (capability != StartupControlCapability::Toggleable && capability != StartupControlCapability::ElevationRequired)
        return std::unexpected(PlatformError::make(PlatformErrorKind::Unsupported, "startup folder item is not toggleable"));
    const auto name = file_name_of(found->path);
    if (!name || unicode::has_unpaired_surrogate(*name))
        return std::unexpected(PlatformError::make(PlatformErrorKind::ItemChanged, "startup folder item name is unavailable"));
    auto registry = win32::registry();
    // Creating the key, not just opening it, lets the change work when no approval key exists yet.
    // Read access is needed as well, for the current value and for the check at the end.
    auto approval = registry->create_key(found->folder->approval_hive, approval_key_path,
                                         win32::key_access::read | win32::key_access::set_value);
    if (!approval) return std::unexpected(PlatformError::from_io("open startup folder approval state", approval.error()));
    const auto wanted = change.desired_state == StartupDesiredState::Enabled ? StartupConfiguredState::Enabled
                                                                              : StartupConfiguredState::Disabled;
    // An item already in the wanted state is not rewritten, so its stored bytes stay as they are.
    if (found->item.configured_state != wanted) {
        // The qualified name selects the registry source's function, which takes the desired
        // state; the one in rules.hpp takes an ApprovalChange.
        auto bytes = ::quillfern::platform::windows::startup::registry::approval_bytes(approval_value(&approval->key, *name), change.desired_state);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        if (auto written = registry->set_value(approval->key, *name, win32::registry_type::binary, *bytes); !written)
            return std::unexpected(PlatformError::from_io("write startup folder approval state", written.error()));
    }
    // The new state is read back through the same key, not assumed from the write. A mismatch
    // gives a normal outcome with verified false.
    const auto reread = read_item(*found->folder, found->path, &approval->key);
    return PlatformStartupChangeOutcome{found->item.configured_state, reread.configured_state, reread.configured_state == wanted};
}

}  // namespace quillfern::platform::windows::startup::startup_folder
