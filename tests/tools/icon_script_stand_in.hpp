#pragma once
// The multi-call stand-in's Windows PowerShell running the application icon decode script (the
// arguments "-NoProfile", "-NonInteractive", "-Command" and a script that defines
// QuillfernShellIcon): it reads the requests [{"source", "background"}] from standard input and
// answers as the script does, one compact JSON array of {"source", "data"} with a 128 x 128 PNG
// in Base64 for every source it can draw. A .png source is decoded from the file; any other file
// gets the icon the emulated machine's shell shows for it (the document's "icons" section), with
// its alpha recovered from a drawing on black and one on white. The picture is stretched over the
// canvas and drawn over the background (transparent for null or "transparent", else "#RRGGBB" or
// "#AARRGGBB"). A source that cannot be drawn is skipped, as the script skips it.
#include "core/filesystem/file_system.hpp"
#include "core/shared/base64.hpp"
#include "platform/file_icon/png.hpp"
#include "platform/file_icon/shell_icon.hpp"
#include "platform/win32/emulated/emulated_machine.hpp"
#include "platform/win32/emulated/icon_images.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::tests::stand_in {

namespace emulated = platform::win32::emulated;
namespace fs = core::filesystem;

inline constexpr int icon_canvas = 128;

inline bool is_icon_script(std::string_view program, const std::vector<std::string>& arguments) {
    std::string lower(program);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "powershell.exe" && arguments.size() == 4 && arguments[0] == "-NoProfile" && arguments[1] == "-NonInteractive" &&
           arguments[2] == "-Command" && arguments[3].find("QuillfernShellIcon") != std::string::npos;
}

// Straight RGBA of the background; none for text the script could not read.
inline std::optional<std::array<std::uint8_t, 4>> background_colour(const nlohmann::json& background) {
    if (!background.is_string()) return std::array<std::uint8_t, 4>{0, 0, 0, 0};
    std::string text = background.get<std::string>();
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (text.empty() || lower == "transparent") return std::array<std::uint8_t, 4>{0, 0, 0, 0};
    if (text[0] != '#' || (text.size() != 7 && text.size() != 9)) return std::nullopt;
    auto byte_at = [&](std::size_t at) -> std::optional<std::uint8_t> {
        unsigned value = 0;
        for (std::size_t i = at; i < at + 2; ++i) {
            const char c = text[i];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        return static_cast<std::uint8_t>(value);
    };
    const bool argb = text.size() == 9;
    std::array<std::uint8_t, 4> rgba{0, 0, 0, 255};
    for (int i = 0; i < 3; ++i) {
        auto value = byte_at((argb ? 3 : 1) + 2 * i);
        if (!value) return std::nullopt;
        rgba[i] = *value;
    }
    if (argb) {
        auto alpha = byte_at(1);
        if (!alpha) return std::nullopt;
        rgba[3] = *alpha;
    }
    return rgba;
}

// The picture stretched over the canvas and drawn over the background (source over).
inline emulated::IconImage draw_on_canvas(const emulated::IconImage& picture, const std::array<std::uint8_t, 4>& background) {
    emulated::IconImage out{icon_canvas, icon_canvas, std::vector<std::uint8_t>(icon_canvas * icon_canvas * 4), false};
    for (int y = 0; y < icon_canvas; ++y) {
        const int sy = std::min(picture.height - 1, (y * 2 + 1) * picture.height / (2 * icon_canvas));
        for (int x = 0; x < icon_canvas; ++x) {
            const int sx = std::min(picture.width - 1, (x * 2 + 1) * picture.width / (2 * icon_canvas));
            const std::uint8_t* s = &picture.rgba[(static_cast<std::size_t>(sy) * picture.width + sx) * 4];
            std::uint8_t* d = &out.rgba[(static_cast<std::size_t>(y) * icon_canvas + x) * 4];
            const double sa = s[3] / 255.0;
            const double ba = background[3] / 255.0;
            const double oa = sa + ba * (1 - sa);
            for (int c = 0; c < 3; ++c) {
                const double value = oa == 0 ? 0 : (s[c] * sa + background[c] * ba * (1 - sa)) / oa;
                d[c] = static_cast<std::uint8_t>(std::clamp(value + 0.5, 0.0, 255.0));
            }
            d[3] = static_cast<std::uint8_t>(std::clamp(oa * 255 + 0.5, 0.0, 255.0));
        }
    }
    return out;
}

inline std::optional<std::vector<std::uint8_t>> read_whole(fs::FileSystem& files, const fs::WindowsPath& path) {
    auto handle = files.create_file(path, fs::OpenRequest::read_data());
    if (!handle) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    std::array<std::byte, 16384> chunk;
    for (;;) {
        auto read = files.read_file(*handle, chunk);
        if (!read) return std::nullopt;
        if (*read == 0) return bytes;
        const auto* first = reinterpret_cast<const std::uint8_t*>(chunk.data());
        bytes.insert(bytes.end(), first, first + *read);
    }
}

// What SHDefExtractIcon gives for the file: the shell's icon of the item, with its alpha.
inline std::optional<emulated::IconImage> shell_picture(platform::win32::Shell& shell, const std::string& source) {
    const auto icon = shell.get_file_info_icon(source, 0x80, platform::win32::shell_file_info::icon);
    if (icon.result == 0 || icon.icon == 0) return std::nullopt;
    std::vector<std::uint8_t> on_black(icon_canvas * icon_canvas * 4, 0);
    std::vector<std::uint8_t> on_white(icon_canvas * icon_canvas * 4, 255);
    const bool drawn = shell.draw_icon(icon.icon, icon_canvas, icon_canvas, on_black) && shell.draw_icon(icon.icon, icon_canvas, icon_canvas, on_white);
    shell.destroy_icon(icon.icon);
    if (!drawn) return std::nullopt;
    return emulated::IconImage{icon_canvas, icon_canvas, platform::file_icon::windows::recover_alpha(on_black, on_white), false};
}

// Runs the script on `input`; the exit code.
inline int run_icon_script(const std::string& document, const std::string& input) {
    auto machine = emulated::EmulatedMachine::load(document);
    if (!machine) {
        std::fputs("the machine document cannot be loaded\n", stderr);
        return 1;
    }
    auto& files = (*machine)->files();
    auto shell = (*machine)->machine()->shell;
    nlohmann::json requests = nlohmann::json::parse(input, nullptr, false);
    if (requests.is_discarded()) {
        std::fputs("ConvertFrom-Json : Invalid JSON primitive\n", stderr);
        return 1;
    }
    if (requests.is_object()) requests = nlohmann::json::array({requests});
    nlohmann::json results = nlohmann::json::array();
    for (const auto& item : requests) {
        if (!item.is_object() || !item.contains("source") || !item["source"].is_string()) continue;
        const std::string source = item["source"].get<std::string>();
        const auto background = background_colour(item.value("background", nlohmann::json()));
        if (!background) continue;
        std::string extension;
        if (auto dot = source.rfind('.'); dot != std::string::npos && source.find('\\', dot) == std::string::npos) extension = source.substr(dot);
        std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::optional<emulated::IconImage> picture;
        if (extension == ".png") {
            if (auto bytes = read_whole(files, fs::WindowsPath(source))) picture = emulated::decode_png_rgba(*bytes);
        } else if (extension != ".jpg" && extension != ".jpeg") {
            picture = shell_picture(*shell, source);
        }
        if (!picture || picture->width <= 0 || picture->height <= 0) continue;
        const auto canvas = draw_on_canvas(*picture, *background);
        auto png = platform::file_icon::encode_rgba_png(canvas.rgba, icon_canvas, icon_canvas);
        if (!png) continue;
        results.push_back({{"source", source}, {"data", core::shared::base64::encode(*png)}});
    }
    const std::string text = results.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

}  // namespace quillfern::tests::stand_in
