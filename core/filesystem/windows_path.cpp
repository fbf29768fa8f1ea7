#include "core/filesystem/windows_path.hpp"

#include "core/shared/unicode.hpp"

#include <algorithm>

namespace quillfern::core::filesystem {

namespace {

constexpr std::string_view root_text = "\\";

bool is_verbatim_separator(char c) { return c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Matches `pattern` at `at`, treating "/" as "\" within the first eight bytes of the path (where
// every prefix form is recognised), as Windows prefix parsers do.
bool matches_at(std::string_view path, std::size_t at, std::string_view pattern) {
    if (at + pattern.size() > path.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = path[at + i];
        if (at + i < 8 && c == '/') c = '\\';
        if (c != pattern[i]) return false;
    }
    return true;
}

// The text up to the next separator, and the rest after that separator.
std::pair<std::string_view, std::string_view> next_component(std::string_view path, bool verbatim) {
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (verbatim ? is_verbatim_separator(path[i]) : is_path_separator(path[i]))
            return {path.substr(0, i), path.substr(i + 1)};
    }
    return {path, std::string_view()};
}

std::optional<PathPrefix> parse_prefix(std::string_view path) {
    if (matches_at(path, 0, "\\\\")) {
        bool raw_has_slash = path.substr(0, 4).find('/') != std::string_view::npos;
        if (matches_at(path, 2, "?\\") && !raw_has_slash) {
            if (matches_at(path, 4, "UNC\\")) {
                auto [server, rest] = next_component(path.substr(8), true);
                auto [share, ignored] = next_component(rest, true);
                std::size_t length = 8 + server.size() + (share.empty() ? 0 : 1 + share.size());
                return PathPrefix{PrefixKind::VerbatimUnc, path.substr(0, length), server, share};
            }
            std::string_view rest = path.substr(4);
            if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':' &&
                (rest.size() == 2 || is_verbatim_separator(rest[2]))) {
                return PathPrefix{PrefixKind::VerbatimDisk, path.substr(0, 6), rest.substr(0, 1), {}};
            }
            auto [name, ignored] = next_component(rest, true);
            return PathPrefix{PrefixKind::Verbatim, path.substr(0, 4 + name.size()), name, {}};
        }
        if (matches_at(path, 2, ".\\")) {
            auto [name, ignored] = next_component(path.substr(4), false);
            return PathPrefix{PrefixKind::DeviceNs, path.substr(0, 4 + name.size()), name, {}};
        }
        auto [server, rest] = next_component(path.substr(2), false);
        auto [share, ignored] = next_component(rest, false);
        if (!server.empty() && !share.empty()) {
            std::size_t length = 2 + server.size() + 1 + share.size();
            return PathPrefix{PrefixKind::Unc, path.substr(0, length), server, share};
        }
        return std::nullopt;
    }
    if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':')
        return PathPrefix{PrefixKind::Disk, path.substr(0, 2), path.substr(0, 1), {}};
    return std::nullopt;
}

struct Layout {
    std::optional<PathPrefix> prefix;
    std::size_t prefix_length = 0;
    bool verbatim = false;
    bool physical_root = false;

    bool separator(char c) const { return verbatim ? is_verbatim_separator(c) : is_path_separator(c); }
    bool has_root() const { return physical_root || (prefix && prefix->has_implicit_root()); }
};

Layout layout_of(std::string_view text) {
    Layout layout;
    layout.prefix = parse_prefix(text);
    if (layout.prefix) {
        layout.prefix_length = layout.prefix->text.size();
        layout.verbatim = layout.prefix->is_verbatim();
    }
    layout.physical_root = layout.prefix_length < text.size() && layout.separator(text[layout.prefix_length]);
    return layout;
}

// A single name: no separator of either kind, not "." or "..", not empty.
bool is_plain_name(std::string_view text) {
    return !text.empty() && text != "." && text != ".." && text.find_first_of("\\/") == std::string_view::npos;
}

// Whether the path has two separators in a row below its prefix and root (a trailing separator
// is no empty component).
bool has_empty_component(std::string_view text, const Layout& layout) {
    const std::size_t from = layout.prefix_length + (layout.physical_root ? 1 : 0);
    for (std::size_t i = from; i + 1 < text.size(); ++i)
        if (layout.separator(text[i]) && layout.separator(text[i + 1])) return true;
    return from < text.size() && layout.separator(text[from]);
}

std::string component_text(const PathComponent& component) {
    switch (component.kind) {
        case ComponentKind::RootDir: return std::string(root_text);
        case ComponentKind::CurDir: return ".";
        case ComponentKind::ParentDir: return "..";
        default: return std::string(component.text);
    }
}

}  // namespace

bool is_path_separator(char c) { return c == '\\' || c == '/'; }

WindowsPath WindowsPath::from_utf16(std::u16string_view units) { return WindowsPath(shared::unicode::from_utf16(units)); }

std::u16string WindowsPath::to_utf16() const { return shared::unicode::to_utf16(text_); }

std::string WindowsPath::to_utf8_lossy() const { return shared::unicode::to_utf8_lossy(text_); }

std::optional<PathPrefix> WindowsPath::prefix() const { return parse_prefix(text_); }

bool WindowsPath::has_root() const { return layout_of(text_).has_root(); }

bool WindowsPath::is_absolute() const {
    Layout layout = layout_of(text_);
    return layout.prefix.has_value() && layout.has_root();
}

std::optional<char> WindowsPath::drive_letter() const {
    auto p = prefix();
    if (!p || (p->kind != PrefixKind::Disk && p->kind != PrefixKind::VerbatimDisk)) return std::nullopt;
    char letter = p->first[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    return letter;
}

std::vector<PathComponent> WindowsPath::components() const {
    std::string_view text = text_;
    Layout layout = layout_of(text);
    std::vector<PathComponent> out;
    // One allocation: at most a prefix, a root and one component per separator and one more.
    const bool verbatim = layout.verbatim;
    const auto separator = [verbatim](char c) { return c == '\\' || (!verbatim && c == '/'); };
    std::size_t separators = 0;
    for (const char c : text) separators += separator(c) ? 1 : 0;
    out.reserve(3 + separators);
    std::size_t pos = 0;
    if (layout.prefix) {
        out.push_back({ComponentKind::Prefix, layout.prefix->text, layout.prefix_length});
        pos = layout.prefix_length;
    }
    if (layout.physical_root) {
        ++pos;
        out.push_back({ComponentKind::RootDir, root_text, pos});
    } else if (layout.prefix && layout.prefix->has_implicit_root() && !layout.verbatim) {
        out.push_back({ComponentKind::RootDir, root_text, pos});
    } else if (!layout.has_root() && pos < text.size() && text[pos] == '.' &&
               (pos + 1 == text.size() || layout.separator(text[pos + 1]))) {
        ++pos;  // a leading "." of a relative path is kept
        out.push_back({ComponentKind::CurDir, text.substr(pos - 1, 1), pos});
    }
    while (pos < text.size()) {
        std::size_t end = pos;
        while (end < text.size() && !separator(text[end])) ++end;
        std::string_view segment = text.substr(pos, end - pos);
        if (segment == "..") out.push_back({ComponentKind::ParentDir, segment, end});
        else if (segment == ".") {
            if (layout.verbatim) out.push_back({ComponentKind::CurDir, segment, end});
        } else if (!segment.empty()) {
            out.push_back({ComponentKind::Normal, segment, end});
        }
        pos = end + 1;
    }
    return out;
}

std::optional<std::string_view> WindowsPath::file_name() const {
    // Most paths end in a plain name after their last separator: that name is the last component.
    const std::string_view text = text_;
    const Layout layout = layout_of(text);
    std::size_t start = text.size();
    while (start > layout.prefix_length && !layout.separator(text[start - 1])) --start;
    const std::string_view last = text.substr(start);
    if (!last.empty() && last != "." && last != "..") return last;
    auto parts = components();
    if (parts.empty() || parts.back().kind != ComponentKind::Normal) return std::nullopt;
    return parts.back().text;
}

std::optional<WindowsPath> WindowsPath::parent() const {
    // Most paths end in two plain names, one separator between them: the parent ends where the
    // one before the last ends, found from the end without taking the whole path apart.
    const std::string_view text = text_;
    const Layout layout = layout_of(text);
    const std::size_t floor = layout.prefix_length + (layout.physical_root ? 1 : 0);
    const auto plain = [](std::string_view name) { return !name.empty() && name != "." && name != ".."; };
    std::size_t start = text.size();
    while (start > floor && !layout.separator(text[start - 1])) --start;
    if (start > floor + 1 && plain(text.substr(start))) {
        const std::size_t before = start - 1;  // the separator
        std::size_t begin = before;
        while (begin > floor && !layout.separator(text[begin - 1])) --begin;
        if (plain(text.substr(begin, before - begin))) return WindowsPath(text.substr(0, before));
    }
    auto parts = components();
    if (parts.empty()) return std::nullopt;
    ComponentKind last = parts.back().kind;
    if (last == ComponentKind::Prefix || last == ComponentKind::RootDir) return std::nullopt;
    std::size_t end = parts.size() >= 2 ? parts[parts.size() - 2].end : 0;
    return WindowsPath(std::string_view(text_).substr(0, end));
}

std::vector<std::size_t> WindowsPath::ancestor_lengths() const {
    // Each parent ends where the component before the last one ends (as `parent` cuts it), down
    // to a prefix or root, which has no parent, or to the empty path.
    const auto parts = components();
    std::vector<std::size_t> out{text_.size()};
    out.reserve(parts.size() + 1);
    for (std::size_t count = parts.size(); count > 0; --count) {
        const ComponentKind last = parts[count - 1].kind;
        if (last == ComponentKind::Prefix || last == ComponentKind::RootDir) break;
        out.push_back(count >= 2 ? parts[count - 2].end : 0);
    }
    return out;
}

std::vector<WindowsPath> WindowsPath::ancestors() const {
    std::vector<WindowsPath> out;
    for (const std::size_t length : ancestor_lengths()) out.emplace_back(std::string_view(text_).substr(0, length));
    return out;
}

WindowsPath WindowsPath::join(const WindowsPath& more) const {
    WindowsPath copy = *this;
    copy.push(more);
    return copy;
}

WindowsPath& WindowsPath::push(const WindowsPath& more) {
    Layout self = layout_of(text_);
    bool need_separator = !text_.empty() && !is_path_separator(text_.back());
    if (self.prefix && self.prefix->is_drive() && self.prefix_length == text_.size()) need_separator = false;

    if (more.is_absolute() || more.prefix()) {
        text_ = more.text_;
        return *this;
    }
    if (self.verbatim && is_plain_name(more.text_) && !has_empty_component(text_, self)) {
        // One plain name below a path with no empty component: what resolving would give is the
        // path, a separator where it lacks one, and the name.
        if (need_separator) text_ += '\\';
        text_ += more.text_;
        return *this;
    }
    if (self.verbatim && !more.empty()) {
        // Extended-length paths are not normalised by Windows, so resolve "." and ".." here.
        std::vector<PathComponent> parts = components();
        std::vector<std::string> texts;
        std::vector<ComponentKind> kinds;
        for (const auto& c : parts) {
            texts.push_back(component_text(c));
            kinds.push_back(c.kind);
        }
        for (const auto& c : more.components()) {
            switch (c.kind) {
                case ComponentKind::RootDir:
                    texts.resize(1);
                    kinds.resize(1);
                    texts.emplace_back(root_text);
                    kinds.push_back(ComponentKind::RootDir);
                    break;
                case ComponentKind::CurDir: break;
                case ComponentKind::ParentDir:
                    if (!kinds.empty() && kinds.back() == ComponentKind::Normal) {
                        texts.pop_back();
                        kinds.pop_back();
                    }
                    break;
                default:
                    texts.push_back(component_text(c));
                    kinds.push_back(c.kind);
            }
        }
        std::string result;
        bool separate = false;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (separate && kinds[i] != ComponentKind::RootDir) result += '\\';
            result += texts[i];
            if (kinds[i] == ComponentKind::RootDir) separate = false;
            else if (kinds[i] == ComponentKind::Prefix) separate = !texts[i].empty() && i == 0 && !self.prefix->is_drive();
            else separate = true;
        }
        text_ = std::move(result);
        return *this;
    }
    if (more.has_root()) {
        text_.resize(self.prefix_length);
    } else if (need_separator) {
        text_ += '\\';
    }
    text_ += more.text_;
    return *this;
}

bool same_components(const WindowsPath& a, const WindowsPath& b) {
    auto left = a.components();
    auto right = b.components();
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (left[i].kind != right[i].kind) return false;
        if (left[i].kind == ComponentKind::Prefix) {
            auto p = a.prefix();
            auto q = b.prefix();
            if (p->kind != q->kind || p->first != q->first || p->second != q->second) return false;
        } else if (left[i].text != right[i].text) {
            return false;
        }
    }
    return true;
}

WindowsPath absolute_against(const WindowsPath& path, const WindowsPath& cwd) {
    if (path.is_absolute()) return path;
    if (path.empty()) return cwd;
    auto prefix = path.prefix();
    if (prefix && prefix->is_drive()) {
        std::string rest = path.text().substr(prefix->text.size());
        WindowsPath base = cwd.drive_letter() == path.drive_letter() ? cwd
                                                                      : WindowsPath(std::string(prefix->text) + "\\");
        return rest.empty() ? base : base.join(WindowsPath(rest));
    }
    return cwd.join(path);
}

}  // namespace quillfern::core::filesystem
