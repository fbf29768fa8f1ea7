/*
 * Decides whether the process runs as a helper. run_helper_modes walks a table of switch and entry
 * pairs, by default the one below, and the first entry that reports handled supplies the exit
 * code; an empty result means that every candidate declined.
 */
#include "app/process_mode.hpp"

#include "core/shared/unicode.hpp"

#include <array>

namespace quillfern::app {

namespace {
constexpr std::array<HelperMode, 4> modes{{
    {startup_helper_switch, try_run_startup_helper},
    {system_settings_helper_switch, try_run_system_settings_helper},
    {system_maintenance_helper_switch, try_run_system_maintenance_helper},
    {disk_cleanup_helper_switch, try_run_disk_cleanup_helper},
}};
}  // namespace

std::span<const HelperMode> helper_modes() { return modes; }


bool helper_switch_selected(const ArgumentList& arguments, std::string_view switch_text) {
    if (arguments.size() < 2) return false;
    const auto& first = arguments[1];
    if (!core::shared::unicode::is_valid_utf8(first)) return false;
    return first.size() == switch_text.size() && first == switch_text;
}

std::optional<int> run_helper_modes(const std::function<ArgumentList()>& read_command_line,
                                    std::span<const HelperMode> candidates) {
    for (const auto& mode : candidates) {
        // The entry itself decides whether its switch was given; the row's switch_text is not
        // consulted here.
        auto outcome = mode.entry(read_command_line());
        if (outcome.handled) return outcome.exit_code;
    }
    return std::nullopt;
}

}  // namespace quillfern::app
