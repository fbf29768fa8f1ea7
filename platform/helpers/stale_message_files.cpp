/*
 * Finds message files in a folder by name, decides for each whether it is abandoned, and deletes
 * those that are. A name is parsed into helper, nonce and kind; helper and nonce together identify
 * an exchange. Requests are handled before responses, because a request that cannot be opened for
 * deletion marks its exchange as live, and that mark then protects the response. Failures are not
 * reported to the caller: what cannot be checked or removed is counted as kept, and a folder that
 * cannot be opened or listed gives zero counts.
 */
#include "platform/helpers/stale_message_files.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/shared/log.hpp"
#include "platform/win32/file_creation.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/system_folders.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace quillfern::platform::helpers {

namespace fs = core::filesystem;
namespace log = core::log;

namespace {

constexpr std::string_view log_target = "quillfern_platform::helper_messages";
// The one open error that shows somebody is holding the file; other errors say nothing about the
// exchange.
constexpr std::uint32_t error_sharing_violation = 32;

// No prefix in the table may begin with another one: the parser decides on the first that matches
// and does not try the rest.
struct HelperPrefix {
    std::string_view helper;
    std::string_view prefix;
};
// The message file names of the helpers that exchange files (the others talk over loopback).
constexpr HelperPrefix helper_prefixes[] = {
    {"startup", "quillfern-startup-"},
    {"system_settings", "quillfern-system-settings-"},
};
constexpr std::string_view request_suffix = ".request.json";
constexpr std::string_view response_suffix = ".response.json";
constexpr std::size_t nonce_length = 32;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The entry `name` of the open folder, opened for removal without following a link; sharing
// everything, so that the open fails with 32 while someone holds it without sharing delete.
fs::IoResult<fs::FileHandle> open_for_removal(fs::FileSystem& files, const fs::FileHandle& folder, std::string_view name) {
    fs::OpenRequest request;
    // Asking for delete access is what makes the open collide with a holder that does not share
    // delete. The same right is used later to delete through this handle.
    request.desired_access = fs::access_right::delete_access | fs::access_right::read_attributes;
    request.share_mode = fs::share_mode::all;
    request.disposition = fs::CreationDisposition::OpenExisting;
    request.flags = fs::file_flag::backup_semantics | fs::file_flag::open_reparse_point;
    return files.create_file_at(folder, name, request);
}

// InUse and Kept both leave the file in place, but only InUse extends the protection to the other
// file of the exchange.
enum class Verdict { Removed, Kept, InUse };

Verdict sweep_entry(fs::FileSystem& files, win32::FileCreation& creation, const fs::FileHandle& folder, std::string_view name,
                    std::uint64_t sweep_began) {
    auto handle = open_for_removal(files, folder, name);
    if (!handle) return handle.error().windows_code == error_sharing_violation ? Verdict::InUse : Verdict::Kept;
    auto info = files.file_information(*handle);
    // The comparison includes equality, so a file written at the very instant the sweep began is
    // kept. Unreadable metadata also keeps the file.
    if (!info || info->is_directory() || info->is_reparse_point() || info->last_write_time >= sweep_began) return Verdict::Kept;
    auto owner_only = creation.is_owner_only(*handle);
    // A failed ownership query counts the same as a negative answer.
    if (!owner_only || !*owner_only) return Verdict::Kept;
    return files.delete_by_handle(*handle) ? Verdict::Removed : Verdict::Kept;
}

}  // namespace

// The views in the result point into `name`, which must outlive them. For example,
// "quillfern-startup-" followed by 32 digits and ".request.json" leaves a rest of 45 characters;
// taking off the 13 of the suffix gives the 32-character nonce.
std::optional<MessageFileName> parse_message_file_name(std::string_view name) {
    for (const auto& [helper, prefix] : helper_prefixes) {
        if (!name.starts_with(prefix)) continue;
        auto rest = name.substr(prefix.size());
        const bool request = rest.ends_with(request_suffix);
        if (!request && !rest.ends_with(response_suffix)) return std::nullopt;
        // This cannot underflow, because the rest is known to end with the suffix being
        // subtracted.
        const auto nonce = rest.substr(0, rest.size() - (request ? request_suffix : response_suffix).size());
        if (nonce.size() != nonce_length) return std::nullopt;
        for (char c : nonce)
            if (!is_hex_digit(c)) return std::nullopt;
        return MessageFileName{helper, nonce, request};
    }
    return std::nullopt;
}

StaleMessageSweep remove_stale_message_files(const fs::WindowsPath& directory) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Taken before the folder is listed, so a file created while the sweep runs has a later write
    // time and is kept.
    const std::uint64_t sweep_began = fs::metadata::file_time_of_unix_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    StaleMessageSweep sweep;
    auto files = win32::files();
    auto creation = win32::file_creation();
    fs::OpenRequest folder_request;
    folder_request.share_mode = fs::share_mode::all;
    folder_request.flags = fs::file_flag::backup_semantics;
    auto folder = files->create_file(directory, folder_request);
    if (!folder) return sweep;
    auto entries = files->list_directory(*folder);
    if (!entries) return sweep;

    // Requests first: an exchange whose request is still held keeps its response too.
    struct Candidate {
        std::string name;
        // The helper is part of the key, so equal nonces of two different helpers do not protect
        // each other's files. Both parts are copied, since the parsed views do not own their text.
        std::string exchange;  // helper and nonce
        bool request;
    };
    std::vector<Candidate> candidates;
    for (const auto& entry : *entries)
        if (auto parsed = parse_message_file_name(entry.name))
            candidates.push_back({entry.name, std::string(parsed->helper) + ":" + std::string(parsed->nonce), parsed->request});
    // The listing order is not relied on: a response met before its request would be judged while
    // its exchange was not yet known to be live.
    std::stable_partition(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.request; });
    std::set<std::string> live_exchanges;
    for (const auto& candidate : candidates) {
        // Nobody need be holding the response itself, so opening it could succeed although the
        // exchange is live; it is therefore kept without being tried.
        if (!candidate.request && live_exchanges.contains(candidate.exchange)) {
            ++sweep.kept_count;
            continue;
        }
        switch (sweep_entry(*files, *creation, *folder, candidate.name, sweep_began)) {
            case Verdict::Removed: ++sweep.removed_count; break;
            case Verdict::InUse: live_exchanges.insert(candidate.exchange); [[fallthrough]];
            case Verdict::Kept: ++sweep.kept_count; break;
        }
    }
    if (!candidates.empty())
        log::info(log_target, "helper_message_files_swept removed_count={} kept_count={}", sweep.removed_count, sweep.kept_count);
    return sweep;
}

StaleMessageSweep remove_stale_message_files() {
    auto temp = win32::system_folders()->temp_path();
    // A relative path would be resolved against the current directory and sweep some other folder.
    if (!temp || !temp->is_absolute()) return {};
    return remove_stale_message_files(*temp);
}

}  // namespace quillfern::platform::helpers
