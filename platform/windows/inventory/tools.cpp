/*
 * Searches the PATH folders for named tools and records the executable identity of the first
 * acceptable file for each name. collect_tools splits the path, builds the candidate files for
 * each folder and name, and passes the existing ones to the controlled runner's identity capture.
 * Two sets of lower-case names, found and refused, decide when a name is done and whether the
 * result is complete.
 */
#include "platform/windows/inventory/tools.hpp"

#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"
#include "platform/command/controlled.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/inventory/uninstall_registry.hpp"
#include "platform/windows/package_sources/package_files.hpp"

#include <set>

namespace quillfern::platform::windows::inventory {

namespace unicode = core::shared::unicode;
constexpr std::string_view tool_log_target = "quillfern_platform::inventory";
using core::filesystem::WindowsPath;

// All of these names carry an extension, so searching for them tries one file per folder and does
// not read PATHEXT.
const std::vector<std::string>& inventory_tool_names() {
    static const std::vector<std::string> names{"cargo.exe", "conda.exe", "docker.exe", "dotnet.exe", "go.exe",    "java.exe",
                                                "node.exe",  "npm.cmd",   "pnpm.cmd",   "python.exe", "rustc.exe", "rustup.exe"};
    return names;
}

// The text "C:\a;b";C:\c, with quotes around its first folder, gives C:\a;b and C:\c. An unclosed
// quote keeps the rest as one part, and empty text gives one empty part, since the list starts
// with one.
std::vector<std::string> split_search_path(std::string_view path) {
    std::vector<std::string> parts(1);
    bool quoted = false;
    for (char c : path) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            parts.emplace_back();
        } else {
            parts.back().push_back(c);
        }
    }
    return parts;
}

namespace {

// Looks at the last path component alone, so a dot in a folder name does not count. A leading dot
// does not count either: ".tool" has no extension, "a.tool" has one.
bool has_extension(std::string_view name) {
    const auto last = name.find_last_of("\\/");
    const auto file = last == std::string_view::npos ? name : name.substr(last + 1);
    const auto dot = file.rfind('.');
    return dot != std::string_view::npos && dot != 0;
}

}  // namespace

ToolSearch collect_tools(const std::vector<std::string>& names) {
    auto environment = win32::environment();
    auto path = environment->variable("PATH");
    // Without PATH the search cannot run, so the default result comes back with complete left
    // false.
    if (!path) return {};
    std::set<std::string> found;
    std::set<std::string> rejected;
    std::vector<std::string> extensions;
    bool extensions_read = false;
    ToolSearch search;
    // Folders form the outer loop, so an earlier folder wins for each name, and tools are listed
    // in the order they are found, not in the order of the names.
    for (const auto& directory : split_search_path(*path)) {
        for (const auto& name : names) {
            const auto key = unicode::ascii_lower(name);
            if (found.contains(key)) continue;
            std::vector<WindowsPath> candidates;
            const WindowsPath folder(directory);
            if (has_extension(name)) {
                candidates.push_back(folder.join(WindowsPath(name)));
            } else {
                if (!extensions_read) {
                    extensions_read = true;
                    auto pathext = environment->variable("PATHEXT");
                    // The usual extensions stand in only when PATHEXT is unset. If it is set but
                    // empty, the list stays empty and a name without an extension gets no
                    // candidates.
                    const std::string text = pathext ? unicode::to_utf8_lossy(*pathext) : std::string(".COM;.EXE;.BAT;.CMD");
                    std::string_view rest = text;
                    while (true) {
                        const auto cut = rest.find(';');
                        if (auto piece = rest.substr(0, cut); !piece.empty()) extensions.emplace_back(piece);
                        if (cut == std::string_view::npos) break;
                        rest.remove_prefix(cut + 1);
                    }
                }
                for (const auto& extension : extensions) candidates.push_back(folder.join(WindowsPath(name + extension)));
            }
            for (const auto& candidate : candidates) {
                if (!package_sources::files::is_file(candidate)) continue;
                auto identity = command::controlled::capture_executable_identity(candidate);
                if (identity) {
                    search.tools.push_back({name, std::move(*identity)});
                    found.insert(key);
                    // A refused copy in an earlier folder stops counting once a later folder
                    // supplies an accepted one.
                    rejected.erase(key);
                    break;
                }
                core::log::warn(tool_log_target, "tool_inventory_candidate_rejected tool_name={} reason={}", name,
                                        command::controlled::controlled_command_error_name(
                                            command::controlled::ControlledCommandError::InvalidExecutable));
                rejected.insert(key);
            }
        }
    }
    // A tool found nowhere does not make the search incomplete; only a name whose existing files
    // were all refused does.
    search.complete = rejected.empty();
    return search;
}

}  // namespace quillfern::platform::windows::inventory
