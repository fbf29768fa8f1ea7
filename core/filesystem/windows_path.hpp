#pragma once
// The Windows path model used everywhere above the platform seam.
//
// A WindowsPath holds the path exactly as written, as WTF-8 text (see core/shared/unicode.hpp),
// and parses it the way Windows path parsers do: an optional prefix (drive "C:", UNC share
// "\\server\share", extended-length "\\?\C:", "\\?\UNC\server\share" or "\\?\name", device
// "\\.\name"), an optional root separator, then names. Outside extended-length paths "\" and "/"
// both separate, repeated separators and "." components do not count, ".." is kept as written.
// Inside an extended-length path only "\" separates and "." is a component of its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::filesystem {

enum class PrefixKind : std::uint8_t {
    Verbatim,      // \\?\name
    VerbatimUnc,   // \\?\UNC\server\share
    VerbatimDisk,  // \\?\C:
    DeviceNs,      // \\.\name
    Unc,           // \\server\share
    Disk,          // C:
};

struct PathPrefix {
    PrefixKind kind = PrefixKind::Disk;
    std::string_view text;    // the whole prefix as written
    std::string_view first;   // drive "C", server, verbatim or device name
    std::string_view second;  // share (UNC forms only)

    bool is_verbatim() const {
        return kind == PrefixKind::Verbatim || kind == PrefixKind::VerbatimUnc || kind == PrefixKind::VerbatimDisk;
    }
    bool is_drive() const { return kind == PrefixKind::Disk; }
    // Every prefix but a plain drive stands for a root of its own.
    bool has_implicit_root() const { return kind != PrefixKind::Disk; }
};

enum class ComponentKind : std::uint8_t { Prefix, RootDir, CurDir, ParentDir, Normal };

struct PathComponent {
    ComponentKind kind = ComponentKind::Normal;
    std::string_view text;  // as written; "\" for a root, even an implicit one
    std::size_t end = 0;    // offset just past the component in the path text

    bool operator==(const PathComponent& other) const { return kind == other.kind && text == other.text; }
};

class WindowsPath {
public:
    WindowsPath() = default;
    WindowsPath(std::string text) : text_(std::move(text)) {}
    WindowsPath(std::string_view text) : text_(text) {}
    WindowsPath(const char* text) : text_(text) {}

    static WindowsPath from_utf16(std::u16string_view units);

    const std::string& text() const { return text_; }
    std::u16string to_utf16() const;
    std::string to_utf8_lossy() const;  // an unpaired surrogate becomes U+FFFD
    bool empty() const { return text_.empty(); }

    std::optional<PathPrefix> prefix() const;
    bool has_root() const;
    // A prefix and a root: C:\x, \\server\share, \\?\..., \\.\...
    bool is_absolute() const;
    // The drive letter (upper case) of a drive or extended-length drive prefix.
    std::optional<char> drive_letter() const;

    // The components refer into this path's text: keep the path alive while using them.
    std::vector<PathComponent> components() const;
    // The last component when it is an ordinary name (not a prefix, root, "." or "..").
    std::optional<std::string_view> file_name() const;
    // The path without its last component; absent for a path that ends at its prefix or root.
    std::optional<WindowsPath> parent() const;
    // The path itself, its parent, the parent's parent ... up to the root (or the empty path).
    std::vector<WindowsPath> ancestors() const;
    // The same chain as the lengths of the texts (each ancestor is the path's text cut to its
    // length): one parse, and no copy of the path per ancestor.
    std::vector<std::size_t> ancestor_lengths() const;

    // Windows join rules: an absolute path or one with a prefix replaces this path; a path with
    // a root but no prefix keeps this path's prefix; anything else is appended after a separator.
    WindowsPath join(const WindowsPath& more) const;
    WindowsPath& push(const WindowsPath& more);

    bool operator==(const WindowsPath& other) const = default;  // exact text
    auto operator<=>(const WindowsPath& other) const = default;

private:
    std::string text_;
};

// True when both paths have the same components, compared exactly (letter case included).
bool same_components(const WindowsPath& a, const WindowsPath& b);

// The absolute form of `path` against the current directory `cwd` (an absolute path), the way
// Windows completes it: a relative path is joined to `cwd`; a rooted path without a drive takes
// the drive of `cwd`; a drive-relative path such as C:a.txt is completed against `cwd` when
// that is on the same drive, else against the drive's root. An absolute path is returned as is.
WindowsPath absolute_against(const WindowsPath& path, const WindowsPath& cwd);

bool is_path_separator(char c);

}  // namespace quillfern::core::filesystem
