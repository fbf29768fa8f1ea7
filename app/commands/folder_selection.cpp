/*
 * Sorts requested folder paths into those that resolve to real directories and those that are
 * dropped, with counts and reasons. filter_directory_paths decodes and size-checks the request,
 * then hands the paths to a blocking task, where resolve_directories passes them in request order
 * to inspect_directory_entries. One InspectionState per request gathers the counters, reasons and
 * digests. Two sets of reasons run side by side: those given to reject are counted for the log,
 * those from shown_reason go into the answer.
 */
#include "app/commands/folder_selection.hpp"

#include "app/commands/arguments.hpp"
#include "app/platform_ports.hpp"
#include "core/filesystem/attributes.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/folder_refusal.hpp"
#include "core/filesystem/name_rules.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"
#include "core/filesystem/path_identity.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace quillfern::app::commands::folder_selection {

namespace {
constexpr std::string_view operation = "filter_directory_paths";
constexpr std::size_t maximum_error_digests = 3;

using core::filesystem::WindowsPath;

// Counts a dropped path in the total and under its reason, and leaves the reason in
// last_rejection, where resolve_directories picks it up for shown_reason. It must run exactly once
// per dropped path, or the total and the reasons stop matching the paths.
void reject(InspectionState& state, std::string_view reason) {
    state.result.rejected_count += 1;
    state.reasons[std::string(reason)] += 1;
    state.last_rejection = reason;
}

// The reason the screen gives for a requested folder that was dropped.
std::string shown_reason(const WindowsPath& requested, std::string_view rejection) {
    // The order decides the answer: the first two checks look at the path alone, so folder_refusal
    // is asked only about an absolute path that passed the name rules. The recorded rejection
    // counts only when folder_refusal reports nothing.
    if (core::filesystem::is_refused_path(requested)) return "invalidPath";
    if (!requested.is_absolute()) return "relativePath";
    if (auto refusal = core::filesystem::folder_refusal(*core::filesystem::file_system(), requested))
        return std::string(core::shared::core_error_reason_wire(*refusal));
    // The first spelling comes from metadata_reason, the second can only be the wire name of a
    // resolver error; both mean the same to the user.
    if (rejection == "metadataAccessDenied" || rejection == "accessDenied") return "folderAccessDenied";
    return "folderUnavailable";
}

// These names feed the log's reason counts and the access check in shown_reason; they are not sent
// in the answer.
std::string_view metadata_reason(const core::shared::IoError& error) {
    switch (error.category()) {
        case core::shared::IoCategory::NotFound: return "metadataNotFound";
        case core::shared::IoCategory::PermissionDenied: return "metadataAccessDenied";
        default: return "metadataUnavailable";
    }
}

// {"a": 1, "b": 2} / {"x", "y"}: the log forms of the reasons and digests.
std::string reasons_text(const std::map<std::string, std::uint64_t>& reasons) {
    std::string text = "{";
    for (const auto& [name, count] : reasons) {
        // Text longer than the opening brace means an entry is already written, so a separator is
        // due. An empty map gives "{}".
        if (text.size() > 1) text += ", ";
        text += fmt::format("\"{}\": {}", name, count);
    }
    return text + "}";
}

std::string digests_text(const std::set<std::string>& digests) {
    std::string text = "{";
    for (const auto& digest : digests) {
        if (text.size() > 1) text += ", ";
        text += fmt::format("\"{}\"", digest);
    }
    return text + "}";
}
}  // namespace

void to_json(nlohmann::ordered_json& out, const DirectoryPathFilterResult& result) {
    auto directories = nlohmann::ordered_json::array();
    for (const auto& entry : result.directories)
        directories.push_back(nlohmann::ordered_json{{"requestedPath", entry.requested_path}, {"path", entry.path}});
    auto rejected = nlohmann::ordered_json::array();
    for (const auto& entry : result.rejected)
        rejected.push_back(nlohmann::ordered_json{{"requestedPath", entry.requested_path}, {"reason", entry.reason}});
    // rejectedCount can exceed the length of rejected, since blank paths are counted but not
    // listed: one good, one blank and one missing folder give a count of 2 and a single rejected
    // entry.
    out = nlohmann::ordered_json{{"schemaVersion", 1},
                                 {"directories", std::move(directories)},
                                 {"rejectedCount", result.rejected_count},
                                 {"redirectedCount", result.redirected_count},
                                 {"rejected", std::move(rejected)}};
}

std::optional<DirectoryEntry> inspect_directory_entries(InspectionState& state, const std::string& requested_path) {
    const auto trimmed = core::shared::unicode::trim_white_space(requested_path);
    if (trimmed.empty()) {
        reject(state, "emptyPath");
        return std::nullopt;
    }
    const WindowsPath requested{std::string(trimmed)};
    auto resolved = platform_ports().files.resolve_directory_entry(requested);
    if (!resolved) {
        reject(state, core::shared::platform_error_kind_wire(resolved.error().kind));
        // The set merges equal digests and takes no more than three, so a long list of failing
        // paths cannot swell the log record.
        if (state.error_digests.size() < maximum_error_digests)
            state.error_digests.insert(core::log::error_digest(resolved.error().message));
        return std::nullopt;
    }
    auto metadata = core::filesystem::link_metadata(*core::filesystem::file_system(), *resolved);
    if (!metadata) {
        reject(state, metadata_reason(metadata.error()));
        return std::nullopt;
    }
    // Being a directory is not enough: a name surrogate reparse point, such as a junction or
    // symbolic link, stands for another place and is dropped under the same reason.
    if (!metadata->is_directory() ||
        core::filesystem::is_name_surrogate_reparse_point(metadata->attributes, metadata->reparse_tag)) {
        reject(state, "notDirectory");
        return std::nullopt;
    }
    // Counted only after all checks have passed, so a dropped path adds to rejected_count but not
    // to redirected_count.
    if (!core::filesystem::path_identity::paths_equal(requested, *resolved)) state.result.redirected_count += 1;
    // The first path seen for a comparison key fixes the display text, and later paths with the
    // same key reuse it. Such duplicates are not merged: each still yields its own entry.
    auto [slot, inserted] = state.display_by_key.try_emplace(core::filesystem::path_identity::comparison_key(*resolved));
    if (inserted) slot->second = core::filesystem::path_identity::display_path(*resolved);
    return DirectoryEntry{requested_path, slot->second};
}

DirectoryPathFilterResult resolve_directories(const std::vector<std::string>& paths) {
    const auto started = std::chrono::steady_clock::now();
    InspectionState state;
    for (const auto& path : paths) {
        state.last_rejection.clear();
        if (auto entry = inspect_directory_entries(state, path)) {
            state.result.directories.push_back(std::move(*entry));
            continue;
        }
        // The reason is worked out from the trimmed text, the same text that was inspected, while
        // the listed entry keeps the path as received.
        const auto trimmed = core::shared::unicode::trim_white_space(path);
        if (!trimmed.empty())
            state.result.rejected.push_back({path, shown_reason(WindowsPath{std::string(trimmed)}, state.last_rejection)});
    }
    const auto elapsed_ms =
        core::shared::elapsed_ms(started);
    core::log::info(log_target,
                    "directory_entries_resolved requested_count={} directory_count={} rejected_count={} "
                    "redirected_count={} rejection_reasons={} error_digests={} elapsed_ms={}",
                    paths.size(), state.result.directories.size(), state.result.rejected_count,
                    state.result.redirected_count, reasons_text(state.reasons), digests_text(state.error_digests),
                    elapsed_ms);
    // The result is a member of a local, not a local itself, so without the move the return would
    // copy its lists.
    return std::move(state.result);
}

// The limit is inclusive: 64 paths pass, 65 are refused. Blank and repeated paths count too, as
// nothing has been inspected yet.
std::expected<void, error::CommandError> check_request_size(std::size_t requested_count) {
    if (requested_count <= maximum_request_paths) return {};
    core::log::info(log_target, "directory_entries_rejected reason=request_limit_exceeded requested_count={} maximum_count={}",
                    requested_count, maximum_request_paths);
    error::CommandError refused{error::CommandErrorCode::InvalidInput, {}, false};
    refused.details.emplace("operation", std::string(operation));
    return std::unexpected(std::move(refused));
}

void filter_directory_paths(Invocation& invocation) {
    auto args = decode_arguments<FilterDirectoryPathsArgs>(invocation);
    if (!args) return;
    if (auto allowed = check_request_size(args->paths.size()); !allowed) return invocation.fail(std::move(allowed.error()));
    // The completion handler takes over the invocation and answers it once the work is done. From
    // here on the caller's invocation is no longer pending, so nothing after this call may answer
    // through it.
    error::run_blocking_infallible(operation, [paths = std::move(args->paths)] { return resolve_directories(paths); },
                                   [invocation = std::move(invocation)](auto outcome) mutable {
                                       answer(invocation, std::move(outcome));
                                   });
}

}  // namespace quillfern::app::commands::folder_selection
