#pragma once
// The running-process index: one snapshot of the running processes as lookup sets, so that a
// clean-up rule or an uninstall can ask whether a program runs, by image path or by name.
#include "platform/windows/process_control.hpp"

#include <cstddef>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::windows::process_index {

struct RunningProcessIndex {
    // image_path_key of every process whose image path is known.
    std::set<std::string> image_path_keys;
    // name_lookup_keys of every process whose image path cannot be read.
    std::set<std::string> unresolved_name_keys;
    // name_lookup_keys of every process.
    std::set<std::string> name_keys;
    std::size_t process_count = 0;
};

// The lookup keys of a program name or of a path to one: the file-name part (after the last "\"
// or "/"), trimmed and in full Unicode lower case; then, when it ends in ".app", that key
// without ".app"; then, when it ends in ".exe", that key without ".exe". Never empty.
std::vector<std::string> name_lookup_keys(std::string_view name);

// The display form of the path (no "\\?\" prefix) with every "\" turned into "/", trimmed and
// in full Unicode lower case: C:\Program Files\App\App.EXE -> c:/program files/app/app.exe.
std::string image_path_key(std::string_view path);

RunningProcessIndex build_running_process_index(std::span<const process_control::ProcessRecord> processes);

// Captures the running processes and indexes them; on failure (a cancellation included) the
// failure's message. The cancellation check (when given) is asked before the capture and before
// each process.
std::expected<RunningProcessIndex, std::string> process_snapshot(const quillfern::core::shared::CancellationCheck& cancelled = {});

}  // namespace quillfern::platform::windows::process_index
