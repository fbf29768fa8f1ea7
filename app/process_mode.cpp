#include "app/process_mode.hpp"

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

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length;
        char32_t code;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

bool helper_switch_selected(const ArgumentList& arguments, std::string_view switch_text) {
    if (arguments.size() < 2) return false;
    const auto& first = arguments[1];
    if (!is_valid_utf8(first)) return false;
    return first.size() == switch_text.size() && first == switch_text;
}

std::optional<int> run_helper_modes(const std::function<ArgumentList()>& read_command_line,
                                    std::span<const HelperMode> candidates) {
    for (const auto& mode : candidates) {
        auto outcome = mode.entry(read_command_line());
        if (outcome.handled) return outcome.exit_code;
    }
    return std::nullopt;
}

}  // namespace quillfern::app
