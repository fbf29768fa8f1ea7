/*
 * Renders the shell's icon for a path or a file type into PNG bytes, and builds a byte string that
 * changes when the program associated with an extension changes. Rendering runs in a fixed order:
 * the source becomes a shell query, the returned handle is drawn over black and over white, the
 * two drawings are compared to recover alpha, and the result goes to the PNG encoder. The
 * fingerprint joins the program's path with a stamp of its file. No state is kept between calls,
 * and the first step that fails ends the work with an empty result.
 */
#include "platform/file_icon/shell_icon.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/shared/unicode.hpp"
#include "platform/file_icon/png.hpp"

#include <algorithm>

namespace quillfern::platform::file_icon::windows {

namespace fs = core::filesystem;

namespace {

constexpr std::uint32_t attribute_normal = 0x80;  // FILE_ATTRIBUTE_NORMAL

// Writes the low `bytes` bytes of the value, lowest first: 0x0102 in 4 bytes becomes 02 01 00 00.
// `bytes` must not exceed 8, or the shift would reach the width of the 64-bit value.
void append_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Releases the shell's icon when the rendering ends, however it ends.
class OwnedIcon {
public:
    OwnedIcon(win32::Shell& shell, win32::IconHandle icon) : shell_(shell), icon_(icon) {}
    ~OwnedIcon() { (void)shell_.destroy_icon(icon_); }
    // Not copyable, because two owners would destroy the same handle twice.
    OwnedIcon(const OwnedIcon&) = delete;
    OwnedIcon& operator=(const OwnedIcon&) = delete;
    win32::IconHandle get() const { return icon_; }

private:
    win32::Shell& shell_;
    win32::IconHandle icon_;
};

}  // namespace

// A generic query names an item that need not exist: with use_file_attributes the shell goes by
// the name and attributes alone, so "txt" is asked as "file.txt". A path query leaves that flag
// out, so the shell looks at the real item. The folder key is tested before the extension and wins
// if both are set.
ShellQuery shell_query(const IconSource& source) {
    const std::uint32_t generic_flags = win32::shell_file_info::icon | win32::shell_file_info::use_file_attributes;
    if (source.kind == IconSource::Kind::Path) return {source.path, attribute_normal, win32::shell_file_info::icon};
    if (source.icon_key == folder_icon_key) return {"folder", fs::file_attribute::directory, generic_flags};
    if (!source.extension) return {"file", attribute_normal, generic_flags};
    return {"file." + *source.extension, attribute_normal, generic_flags};
}

std::optional<Raster> draw_icon_bitmap(win32::Shell& shell, win32::IconHandle icon, std::uint8_t background) {
    Raster section(raster_bytes, background);
    if (!shell.draw_icon(icon, icon_size, icon_size, section)) return std::nullopt;
    return section;
}

// With opacity a, a channel drawn on white exceeds the same channel on black by 255 - a. The
// largest difference of the three channels is taken as 255 - a, and a negative difference counts
// as 0. Black 100 and white 227 give d = 127 and a = 128.
Raster recover_alpha(const Raster& on_black, const Raster& on_white) {
    const std::size_t pixels = std::min(on_black.size(), on_white.size()) / 4;
    Raster out(pixels * 4, 0);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* black = &on_black[i * 4];
        const std::uint8_t* white = &on_white[i * 4];
        unsigned d = 0;
        for (int channel = 0; channel < 3; ++channel) d = std::max(d, white[channel] >= black[channel] ? unsigned(white[channel] - black[channel]) : 0u);
        std::uint8_t* target = &out[i * 4];
        // Skipping here also keeps `a` at 1 or more, so the division below cannot be by zero.
        if (d == 255) continue;  // fully transparent: 0, 0, 0, 0
        const unsigned a = 255 - d;
        // Undoes the premultiplication, rounding to nearest by adding a / 2: 100 at a = 128 gives
        // (25500 + 64) / 128 = 199. The cap handles a channel larger than `a`, which would
        // otherwise pass 255 and wrap.
        auto straight = [a](unsigned value) { return static_cast<std::uint8_t>(std::min(255u, (value * 255 + a / 2) / a)); };
        target[0] = straight(black[2]);  // red
        target[1] = straight(black[1]);  // green
        target[2] = straight(black[0]);  // blue
        target[3] = static_cast<std::uint8_t>(a);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> render_shell_icon_png(win32::Shell& shell, const IconSource& source) {
    if (source.kind == IconSource::Kind::Path && !core::shared::unicode::is_valid_utf8(source.path)) return std::nullopt;
    const ShellQuery query = shell_query(source);
    const win32::ShellFileIcon answer = shell.get_file_info_icon(query.name, query.attributes, query.flags);
    if (answer.result == 0 || answer.icon == 0) return std::nullopt;
    // Owned from here on, so the early returns below release the handle too.
    OwnedIcon icon(shell, answer.icon);
    auto on_black = draw_icon_bitmap(shell, icon.get(), 0);
    if (!on_black) return std::nullopt;
    auto on_white = draw_icon_bitmap(shell, icon.get(), 255);
    if (!on_white) return std::nullopt;
    const Raster rgba = recover_alpha(*on_black, *on_white);
    // recover_alpha shrinks to the shorter drawing, so a short one is refused here before the
    // encoder is told the image is 64 x 64.
    if (rgba.size() != raster_bytes) return std::nullopt;
    return encode_rgba_png(rgba, icon_size, icon_size);
}

std::vector<std::uint8_t> file_stamp(fs::FileSystem& files, const fs::WindowsPath& path) {
    std::vector<std::uint8_t> out;
    auto opened = files.create_file(path, fs::OpenRequest::following_links());
    if (!opened) return out;
    auto information = files.file_information(*opened);
    if (!information) return out;
    append_le(out, information->size, 8);
    // A time with no Unix form leaves the stamp at 8 bytes, the size alone; otherwise it has 20.
    if (auto time = fs::metadata::unix_time_of_file_time(information->last_write_time)) {
        append_le(out, time->seconds, 8);
        append_le(out, time->nanoseconds, 4);
    }
    return out;
}

std::vector<std::uint8_t> association_fingerprint(win32::Shell& shell, fs::FileSystem& files, const IconSource& source) {
    std::vector<std::uint8_t> out;
    if (source.kind != IconSource::Kind::Generic || !source.extension || !source.icon_key.starts_with("ext:")) return out;
    auto executable = shell.associated_executable("." + *source.extension);
    if (!executable || executable->empty()) return out;
    out.assign(executable->begin(), executable->end());
    // An empty stamp leaves the path alone as the fingerprint, so a program that cannot be opened
    // still differs from no association.
    const auto stamp = file_stamp(files, fs::WindowsPath(*executable));
    out.insert(out.end(), stamp.begin(), stamp.end());
    return out;
}

}  // namespace quillfern::platform::file_icon::windows
