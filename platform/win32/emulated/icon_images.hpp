#pragma once
// The pictures of the emulated shell's icons: what an entry of the machine document's "icons"
// section describes, turned into straight (not premultiplied) RGBA pixels.
//
//   {"png": "<Base64 of a PNG file>"}      the picture of that PNG, at its own size
//   {"fill": "#RRGGBBAA", "size": 32}     a square of one colour (size 1 to 256, default 32)
//   {"fail": "noIcon"}                    the shell answers without an icon handle
//   {"fail": "draw"}                      the icon exists, but drawing it fails
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::win32::emulated {

struct IconImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
    bool draw_fails = false;
};

enum class IconEntryKind : std::uint8_t { Image, NoIcon, Invalid };

struct IconEntry {
    IconEntryKind kind = IconEntryKind::Invalid;
    IconImage image;
};

// Reads one icon entry; an entry that says nothing usable is Invalid.
IconEntry read_icon_entry(const nlohmann::json& entry);

// Decodes a PNG file of any colour type and bit depth into 8-bit RGBA; none when it is damaged.
std::optional<IconImage> decode_png_rgba(std::span<const std::uint8_t> png);

// Standard Base64 with padding ("=" only at the end); none for any other text.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// DrawIconEx with DI_NORMAL on a 32-bit section: the picture scaled to width x height (each
// target pixel takes the source pixel under its centre) and blended over what the section holds
// (blue, green, red, unused), alpha rounded to the nearest value.
void composite_icon(const IconImage& image, int width, int height, std::span<std::uint8_t> bgrx);

}  // namespace quillfern::platform::win32::emulated
