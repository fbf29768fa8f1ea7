/*
 * Condenses process records into sets of lookup keys. process_snapshot captures the records and
 * passes them to build_running_process_index, which files each one by name and, where known, by
 * image path. A failed capture yields only its message, never a partial index.
 */
#include "platform/windows/process_index.hpp"

#include "core/applications/catalog.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/unicode.hpp"

#include <algorithm>

namespace quillfern::platform::windows::process_index {

namespace {

// Text of nothing but white space gives an empty view.
std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::vector<std::string> name_lookup_keys(std::string_view name) { return core::applications::catalog::name_lookup_keys(name); }

std::string image_path_key(std::string_view path) {
    // Both a stored path and a path to be looked up need this same conversion, or the set lookup
    // misses.
    std::string display = core::filesystem::path_identity::display_path(core::filesystem::WindowsPath(path));
    std::replace(display.begin(), display.end(), '\\', '/');
    return core::shared::unicode::to_lower_full(trim(display));
}

RunningProcessIndex build_running_process_index(std::span<const process_control::ProcessRecord> processes) {
    RunningProcessIndex index;
    index.process_count = processes.size();
    for (const auto& process : processes) {
        auto keys = name_lookup_keys(process.executable_name);
        if (process.image_path) {
            index.image_path_keys.insert(image_path_key(process.image_path->text()));
        } else {
            // Copies the keys, and has to come before the insert below, which moves the strings
            // out. These names let a caller tell "runs elsewhere" from "place unknown".
            index.unresolved_name_keys.insert(keys.begin(), keys.end());
        }
        index.name_keys.insert(std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
    }
    return index;
}

std::expected<RunningProcessIndex, std::string> process_snapshot(const quillfern::core::shared::CancellationCheck& cancelled) {
    auto processes = process_control::capture_snapshot(cancelled);
    if (!processes) return std::unexpected(std::move(processes.error().message));
    return build_running_process_index(*processes);
}

}  // namespace quillfern::platform::windows::process_index
