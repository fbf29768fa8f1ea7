/*
 * Classifies and shortens Windows paths by their characters alone, so no file system is consulted
 * and the host's own path rules play no part. The drive-letter test is shared by the form check
 * and the absoluteness check.
 */
#include "core/shared/windows_path.hpp"

namespace quillfern::core::shared::windows_path {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool has_drive_prefix(std::string_view path) {
    return path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':';
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
    return true;
}

}  // namespace

std::string display_text(std::string_view path) {
    // Tested before the shorter prefix below, which also matches this form and would leave
    // "UNC\server\share".
    if (starts_with_ignoring_ascii_case(path, "\\\\?\\UNC\\")) return "\\\\" + std::string(path.substr(8));
    if (path.starts_with("\\\\?\\")) return std::string(path.substr(4));
    return std::string(path);
}

bool is_windows_form(std::string_view path) {
    return has_drive_prefix(path) || path.find('\\') != std::string_view::npos;
}

bool is_absolute(std::string_view path) {
    // A drive prefix settles the answer here: "C:/x" has a separator at index 2, while "C:" and
    // "C:x" do not.
    if (has_drive_prefix(path)) return path.size() >= 3 && is_separator(path[2]);
    // UNC, verbatim and device prefixes: two separators followed by a name.
    if (path.size() >= 3 && is_separator(path[0]) && is_separator(path[1])) return !is_separator(path[2]);
    return false;
}

}  // namespace quillfern::core::shared::windows_path
