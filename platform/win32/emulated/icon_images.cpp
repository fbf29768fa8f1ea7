/*
 * Turns JSON icon entries into RGBA pictures and blends such pictures into 32-bit pixel buffers.
 * read_icon_entry picks the source of the picture: a Base64 PNG goes through decode_png_rgba, a
 * colour string through fill_image, and a failure entry becomes a marker result. Both decoders
 * answer with an empty optional on bad input, which read_icon_entry turns into an Invalid entry.
 * composite_icon works on a finished picture and does not look at draw_fails, so its caller has to
 * check that flag. No state is kept between calls.
 */
#include "platform/win32/emulated/icon_images.hpp"

#include "core/shared/base64.hpp"

#include <nlohmann/json.hpp>
#include <png.h>

#include <algorithm>
#include <cstring>

namespace quillfern::platform::win32::emulated {

namespace {

constexpr int largest_fill = 256;
constexpr int default_fill = 32;

// Reads two[0] and two[1] unchecked, so the caller must pass at least two characters; "1f" gives 1
// * 16 + 15 = 31.
std::optional<std::uint8_t> hex_byte(std::string_view two) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const int high = digit(two[0]);
    const int low = digit(two[1]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<std::uint8_t>(high * 16 + low);
}

// The entry must have a "fill" member, since at() throws without one; read_icon_entry checks this
// first.
std::optional<IconImage> fill_image(const nlohmann::json& entry) {
    const auto& colour = entry.at("fill");
    if (!colour.is_string()) return std::nullopt;
    const std::string text = colour.get<std::string>();
    if (text.size() != 9 || text[0] != '#') return std::nullopt;
    std::uint8_t rgba[4];
    for (int i = 0; i < 4; ++i) {
        // The length check above keeps this in range: the last pair, i = 3, takes characters 7 and
        // 8.
        auto value = hex_byte(std::string_view(text).substr(1 + 2 * i, 2));
        if (!value) return std::nullopt;
        rgba[i] = *value;
    }
    int size = default_fill;
    if (auto found = entry.find("size"); found != entry.end()) {
        if (!found->is_number_integer()) return std::nullopt;
        size = found->get<int>();
        if (size < 1 || size > largest_fill) return std::nullopt;
    }
    IconImage image{size, size, {}, false};
    image.rgba.reserve(static_cast<std::size_t>(size) * size * 4);
    for (int i = 0; i < size * size; ++i) image.rgba.insert(image.rgba.end(), rgba, rgba + 4);
    return image;
}

}  // namespace

IconEntry read_icon_entry(const nlohmann::json& entry) {
    if (!entry.is_object()) return {};
    if (auto fail = entry.find("fail"); fail != entry.end()) {
        if (*fail == "noIcon") return {IconEntryKind::NoIcon, {}};
        if (*fail == "draw") return {IconEntryKind::Image, IconImage{1, 1, {0, 0, 0, 0}, true}};
        return {};
    }
    std::optional<IconImage> image;
    // A "png" string wins over "fill", and a damaged one makes the entry Invalid rather than
    // falling back to the colour.
    if (auto png = entry.find("png"); png != entry.end() && png->is_string()) {
        if (auto bytes = core::shared::base64::decode(png->get_ref<const std::string&>())) image = decode_png_rgba(*bytes);
    } else if (entry.contains("fill")) {
        image = fill_image(entry);
    }
    if (!image) return {};
    return {IconEntryKind::Image, std::move(*image)};
}

std::optional<IconImage> decode_png_rgba(std::span<const std::uint8_t> png) {
    png_image image;
    // libpng's simplified API needs the structure zeroed and its version set before reading
    // begins.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    // Checked before the pixels are allocated, which caps the buffer at 4096 * 4096 * 4 bytes (64
    // MiB). Leaving here skips the finishing read, so the decoder's state has to be freed by hand.
    if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
        png_image_free(&image);
        return std::nullopt;
    }
    IconImage out{static_cast<int>(image.width), static_cast<int>(image.height), {}, false};
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) { return core::shared::base64::decode(text); }

void composite_icon(const IconImage& image, int width, int height, std::span<std::uint8_t> bgrx) {
    if (image.width <= 0 || image.height <= 0 || width <= 0 || height <= 0) return;
    if (bgrx.size() < static_cast<std::size_t>(width) * height * 4) return;
    for (int y = 0; y < height; ++y) {
        // Doubling keeps the half-pixel centre in whole numbers: scaling 2 rows to 4, y = 1 gives
        // 3 * 2 / 8 = 0 and y = 2 gives 5 * 2 / 8 = 1.
        const int sy = std::min(image.height - 1, static_cast<int>((static_cast<long>(y) * 2 + 1) * image.height / (2L * height)));
        for (int x = 0; x < width; ++x) {
            const int sx = std::min(image.width - 1, static_cast<int>((static_cast<long>(x) * 2 + 1) * image.width / (2L * width)));
            const std::uint8_t* source = &image.rgba[(static_cast<std::size_t>(sy) * image.width + sx) * 4];
            std::uint8_t* target = &bgrx[(static_cast<std::size_t>(y) * width + x) * 4];
            const unsigned alpha = source[3];
            // Blue, green, red of the section against red, green, blue of the picture.
            for (int channel = 0; channel < 3; ++channel) {
                const unsigned over = source[2 - channel];
                const unsigned under = target[channel];
                // Adding 127 makes the division round: 10 at alpha 200 over 0 gives 2127 / 255 =
                // 8, where plain truncation gives 7. Alpha 0 leaves the target value unchanged.
                target[channel] = static_cast<std::uint8_t>((over * alpha + under * (255 - alpha) + 127) / 255);
            }
        }
    }
}

}  // namespace quillfern::platform::win32::emulated
