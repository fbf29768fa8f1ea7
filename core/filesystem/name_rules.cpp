#include "core/filesystem/name_rules.hpp"

#include "core/shared/unicode.hpp"

namespace quillfern::core::filesystem {

bool has_forbidden_name_character(std::string_view name) {
    for (const unsigned char c : name) {
        if (c < 0x20) return true;
        switch (c) {
            case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*': return true;
            default: break;
        }
    }
    return false;
}

bool is_name_too_long(std::string_view name) { return shared::unicode::utf16_length(name) > 255; }

std::optional<std::string_view> first_forbidden_name(const WindowsPath& path) {
    for (const auto& component : path.components()) {
        if (component.kind == ComponentKind::Normal &&
            (has_forbidden_name_character(component.text) || is_name_too_long(component.text)))
            return component.text;
    }
    return std::nullopt;
}

bool exceeds_longest_path(const WindowsPath& path) {
    // A UTF-8 byte never stands for more than one UTF-16 unit: most paths need no count at all.
    return path.text().size() > longest_path_units && shared::unicode::utf16_length(path.text()) > longest_path_units;
}

bool is_refused_path(const WindowsPath& path) { return exceeds_longest_path(path) || first_forbidden_name(path).has_value(); }

}  // namespace quillfern::core::filesystem
