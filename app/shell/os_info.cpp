/*
 * Derives the user's locale tag from environment variables and passes on the Windows version text.
 */
#include "app/shell/os_info.hpp"

#include "platform/windows/os_version.hpp"

#include <cctype>
#include <cstdlib>

namespace quillfern::app::shell {

std::optional<std::string> os_locale() {
    const char* value = nullptr;
    // A variable that is set but empty counts as unset, and the next one is tried.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        value = std::getenv(name);
        if (value && *value) break;
        value = nullptr;
    }
    if (!value) return std::nullopt;
    std::string_view text(value);
    // Codeset and modifier are cut off before the comparison, so "C.UTF-8" becomes "C" and gives
    // no locale.
    text = text.substr(0, text.find_first_of(".@"));
    if (text.empty() || text == "C" || text == "POSIX") return std::nullopt;
    std::string tag;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '_' || c == '-') tag.push_back('-');
        else if (std::isalnum(byte)) tag.push_back(c);
        else return std::nullopt;
    }
    // "_US" would become "-US", which has no language part, so it gives no locale.
    if (tag.starts_with('-') || tag.ends_with('-')) return std::nullopt;
    return tag;
}

std::string os_version() { return platform::windows::os_version_text(); }

}  // namespace quillfern::app::shell
