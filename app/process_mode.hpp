#pragma once
// One executable, five process modes: the desktop application and four elevated helpers, chosen by
// the first command-line argument alone.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::app {

using ArgumentList = std::vector<std::string>;

// A helper entry's answer: declined (not this mode), or handled with the process exit code. `error`
// carries the failure text of a handled failure; the process never prints it.
struct HelperOutcome {
    bool handled = false;
    int exit_code = 0;
    std::string error;

    static HelperOutcome declined() { return {}; }
    static HelperOutcome succeeded() { return {true, 0, {}}; }
    static HelperOutcome failed(std::string error) { return {true, 70, std::move(error)}; }
};

using HelperEntry = HelperOutcome (*)(ArgumentList arguments);

struct HelperMode {
    std::string_view switch_text;
    HelperEntry entry;
};

inline constexpr std::string_view startup_helper_switch = "--quillfern-startup-helper-v2";
inline constexpr std::string_view system_settings_helper_switch = "--quillfern-system-settings-helper-v2";
inline constexpr std::string_view system_maintenance_helper_switch = "--quillfern-system-maintenance-helper-v1";
inline constexpr std::string_view disk_cleanup_helper_switch = "--quillfern-disk-cleanup-helper-v2";

HelperOutcome try_run_startup_helper(ArgumentList arguments);
HelperOutcome try_run_system_settings_helper(ArgumentList arguments);
HelperOutcome try_run_system_maintenance_helper(ArgumentList arguments);
HelperOutcome try_run_disk_cleanup_helper(ArgumentList arguments);

// The helpers in the order they are tried.
std::span<const HelperMode> helper_modes();

// The selection rule every helper applies: at least two elements, element 1 valid UTF-8 and equal to
// the switch byte for byte.
bool helper_switch_selected(const ArgumentList& arguments, std::string_view switch_text);


// Offers the process to each helper in order, each with a fresh copy of the command line; the exit code
// of the helper that handled it, or nothing (the desktop application starts).
std::optional<int> run_helper_modes(const std::function<ArgumentList()>& read_command_line,
                                    std::span<const HelperMode> modes = helper_modes());

}  // namespace quillfern::app
