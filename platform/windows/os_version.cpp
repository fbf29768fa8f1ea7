/*
 * Reads the version numbers from the registry on each call and turns them into text, keeping
 * nothing between calls. The text form is built on the numeric one, so a version is reported only
 * when the three parts could be read together.
 */
#include "platform/windows/os_version.hpp"

#include "core/shared/unicode.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/inventory/uninstall_registry.hpp"

#include <charconv>
#include <fmt/format.h>

namespace quillfern::platform::windows {

namespace {

constexpr std::string_view current_version_key = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)";

// Parses the whole text as base 10: "22631" gives 22631, while "22631a" leaves the "a" unread and
// gives none, as do a sign, an empty text or a value beyond 32 bits.
std::optional<std::uint32_t> decimal(std::string_view text) {
    text = core::shared::unicode::trim_white_space(text);
    std::uint32_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<OsVersionNumbers> os_version_numbers() {
    // Asking for the 64-bit view keeps a 32-bit process from being redirected to the WOW6432Node
    // copy of the key.
    auto key = win32::registry()->open_key(win32::PredefinedKey::LocalMachine, current_version_key,
                                           win32::key_access::read | win32::key_access::wow64_64key);
    if (!key) return std::nullopt;
    const auto major = inventory::read_dword_value(*key, "CurrentMajorVersionNumber");
    const auto minor = inventory::read_dword_value(*key, "CurrentMinorVersionNumber");
    const auto build_text = inventory::read_string_value(*key, "CurrentBuildNumber");
    const auto build = build_text ? decimal(*build_text) : std::nullopt;
    if (!major || !minor || !build) return std::nullopt;
    return OsVersionNumbers{*major, *minor, *build};
}

std::string os_version_text() {
    const auto numbers = os_version_numbers();
    if (!numbers) return "Unknown";
    return fmt::format("{}.{}.{}", numbers->major, numbers->minor, numbers->build);
}

}  // namespace quillfern::platform::windows
