/*
 * Turns one registry value into UTF-8 text and gives none at the first step that fails. The key is
 * opened for reading, the value is queried in a loop that learns its size before it fetches the
 * data, and the UTF-16 units are then trimmed and decoded.
 */
#include "platform/windows/package_sources/registry_text.hpp"

#include "core/shared/unicode.hpp"
#include "platform/win32/machine.hpp"

#include <cstring>

namespace quillfern::platform::windows::package_sources {

std::optional<std::string> registry_text(RegistryRoot root, std::string_view sub_key, std::string_view name) {
    auto registry = win32::registry();
    if (!registry) return std::nullopt;
    const auto predefined = root == RegistryRoot::LocalMachine ? win32::PredefinedKey::LocalMachine : win32::PredefinedKey::CurrentUser;
    auto key = registry->open_key(predefined, sub_key, win32::key_access::read);
    if (!key) return std::nullopt;
    // Ask for the size, then read; a value that grew in between is asked for again.
    std::optional<std::uint32_t> capacity;
    // The first pass has no capacity and only learns the size, which leaves at most three sized
    // reads; a value that outgrows all of them gives none.
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto value = registry->query_value(*key, name, capacity);
        if (!value) return std::nullopt;
        if (value->type != win32::registry_type::sz && value->type != win32::registry_type::expand_sz &&
            value->type != win32::registry_type::multi_sz)
            return std::nullopt;
        if (!capacity || value->status == win32::registry_error::more_data) {
            capacity = value->size;
            continue;
        }
        if (value->status != 0) return std::nullopt;
        // Whole units only: 7 bytes give 3 units, and the copy below takes 6 bytes.
        std::u16string units(value->data.size() / 2, u'\0');
        std::memcpy(units.data(), value->data.data(), units.size() * 2);
        while (!units.empty() && units.back() == u'\0') units.pop_back();
        // Trailing NULs are already gone, so a, NUL, b, NUL, NUL becomes a, line feed, b with no
        // line feed at the end.
        if (value->type == win32::registry_type::multi_sz)
            for (auto& unit : units)
                if (unit == u'\0') unit = u'\n';
        return core::shared::unicode::to_utf8_lossy(core::shared::unicode::from_utf16(units));
    }
    return std::nullopt;
}

}  // namespace quillfern::platform::windows::package_sources
