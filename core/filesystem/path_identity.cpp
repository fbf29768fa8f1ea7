#include "core/filesystem/path_identity.hpp"

#include "core/shared/unicode.hpp"

#include <algorithm>

namespace quillfern::core::filesystem::path_identity {

namespace {

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && shared::unicode::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string display_path(const WindowsPath& path) {
    std::string text = path.to_utf8_lossy();
    if (starts_with_ascii_ci(text, "\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
    if (text.starts_with("\\\\?\\")) return text.substr(4);
    return text;
}

std::string comparison_key(const WindowsPath& path) {
    std::string text = display_path(path);
    for (char& c : text)
        if (c == '/') c = '\\';
    std::size_t before = text.size();
    while (!text.empty() && text.back() == '\\') text.pop_back();
    if (text.size() == 2 && text[1] == ':' && before >= 3) text += '\\';
    // Names compare as the file system compares them: two names it keeps apart keep two keys.
    return shared::unicode::name_fold_key(text);
}

bool paths_equal(const WindowsPath& a, const WindowsPath& b) { return comparison_key(a) == comparison_key(b); }

bool key_is_within(std::string_view p, std::string_view r) {
    if (p == r) return true;
    if (!r.empty() && r.back() == '\\' && p.starts_with(r)) return true;
    return p.starts_with(r) && p.size() > r.size() && p[r.size()] == '\\';
}

std::optional<std::string> strip_root_key(std::string_view p, std::string_view r) {
    if (!r.empty() && r.back() == '\\') {
        if (p.starts_with(r) && p.size() > r.size()) return std::string(p.substr(r.size()));
        return std::nullopt;
    }
    if (p.starts_with(r) && p.size() > r.size() && p[r.size()] == '\\') {
        std::string_view rest = p.substr(r.size() + 1);
        if (rest.empty()) return std::nullopt;
        return std::string(rest);
    }
    return std::nullopt;
}

bool path_is_within(const WindowsPath& path, const WindowsPath& root) {
    return key_is_within(comparison_key(path), comparison_key(root));
}

bool path_is_within_any(const WindowsPath& path, std::span<const WindowsPath> roots) {
    const std::string key = comparison_key(path);
    return std::ranges::any_of(roots, [&](const WindowsPath& root) { return key_is_within(key, comparison_key(root)); });
}

bool path_holds_any(const WindowsPath& path, std::span<const WindowsPath> folders) {
    const std::string key = comparison_key(path);
    return std::ranges::any_of(folders, [&](const WindowsPath& folder) { return key_is_within(comparison_key(folder), key); });
}

std::optional<std::string> strip_root(const WindowsPath& path, const WindowsPath& root) {
    return strip_root_key(comparison_key(path), comparison_key(root));
}

std::optional<WindowsPath> relative_path_within(const WindowsPath& path, const WindowsPath& root) {
    if (!path_is_within(path, root) || paths_equal(path, root)) return std::nullopt;
    std::size_t skip = WindowsPath(display_path(root)).components().size();
    WindowsPath shown(display_path(path));
    auto parts = shown.components();
    if (parts.size() <= skip) return std::nullopt;
    std::string relative;
    for (std::size_t i = skip; i < parts.size(); ++i) {
        if (!relative.empty()) relative += '\\';
        relative += parts[i].text;
    }
    if (relative.empty()) return std::nullopt;
    return WindowsPath(std::move(relative));
}

std::optional<std::vector<PathComponent>> components_within(const WindowsPath& path, const WindowsPath& root) {
    if (paths_equal(path, root)) return std::vector<PathComponent>{};
    auto relative = relative_path_within(path, root);
    if (!relative) return std::nullopt;
    auto own = path.components();
    const std::size_t count = std::min(relative->components().size(), own.size());
    return std::vector<PathComponent>(own.end() - static_cast<std::ptrdiff_t>(count), own.end());
}

std::optional<WindowsPath> verbatim_path(const WindowsPath& path) {
    auto prefix = path.prefix();
    if (!prefix || !path.is_absolute()) return std::nullopt;
    if (prefix->is_verbatim()) return path;
    std::string text;
    switch (prefix->kind) {
        case PrefixKind::Disk: text = std::string("\\\\?\\") + *path.drive_letter() + ':'; break;
        case PrefixKind::Unc:
            text = "\\\\?\\UNC\\" + std::string(prefix->first) + '\\' + std::string(prefix->second);
            break;
        default: return std::nullopt;
    }
    bool named = false;
    for (const auto& component : path.components()) {
        switch (component.kind) {
            case ComponentKind::Normal:
                text += '\\';
                text += component.text;
                named = true;
                break;
            case ComponentKind::CurDir:
            case ComponentKind::ParentDir: return std::nullopt;
            default: break;
        }
    }
    if (!named) text += '\\';
    return WindowsPath(std::move(text));
}

}  // namespace quillfern::core::filesystem::path_identity
