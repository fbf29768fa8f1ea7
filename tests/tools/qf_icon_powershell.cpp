// Stand-in for Windows PowerShell running the application icon decode script, installed by tests
// as C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe of an emulated machine.
//
// It expects the arguments "-NoProfile", "-NonInteractive", "-Command" and a script, reads the
// requests [{"source", "background"}] from standard input and answers as the script does: one
// compact JSON array of {"source", "data"} with a 128 x 128 PNG in Base64 for every source it can
// draw. A .png source is decoded from the file itself; any other file (it must exist) gets the
// shell icon the machine document describes for it ("icons": "items" by path, else "types" by
// extension, else "file"). Each picture is stretched over the canvas, drawn over the background
// (transparent for null or "transparent", else "#RRGGBB" or "#AARRGGBB").
//
// The document's "iconScript" section overrides the run: {"exitCode": n, "stderr": "text",
// "stdout": "text printed instead of the results", "delayMs": n}. Every run appends its standard
// input as one line to "<document>.icon-script-calls", so tests can count the runs.
#include "core/shared/base64.hpp"

#include <nlohmann/json.hpp>
#include <png.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

constexpr int canvas = 128;

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::optional<std::string> read_file(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<Image> decode_png(const std::string& bytes) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    Image out{static_cast<int>(image.width), static_cast<int>(image.height), std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
    return out;
}

std::optional<std::string> encode_png(const Image& image) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr)) return std::nullopt;
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) return std::nullopt;
    out.resize(size);
    return out;
}

std::optional<std::uint8_t> hex_byte(const std::string& text, std::size_t at) {
    char* end = nullptr;
    const std::string two = text.substr(at, 2);
    long value = std::strtol(two.c_str(), &end, 16);
    if (two.size() != 2 || *end != '\0') return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

// Straight RGBA of the background; none for a colour it cannot read.
std::optional<std::array<std::uint8_t, 4>> background_colour(const json& background) {
    if (!background.is_string()) return std::array<std::uint8_t, 4>{0, 0, 0, 0};
    const std::string text = background.get<std::string>();
    if (text.empty() || lower(text) == "transparent") return std::array<std::uint8_t, 4>{0, 0, 0, 0};
    if (text[0] != '#' || (text.size() != 7 && text.size() != 9)) return std::nullopt;
    const bool argb = text.size() == 9;
    std::array<std::uint8_t, 4> rgba{0, 0, 0, 255};
    const std::size_t first = argb ? 3 : 1;
    for (int i = 0; i < 3; ++i) {
        auto value = hex_byte(text, first + 2 * i);
        if (!value) return std::nullopt;
        rgba[i] = *value;
    }
    if (argb) {
        auto alpha = hex_byte(text, 1);
        if (!alpha) return std::nullopt;
        rgba[3] = *alpha;
    }
    return rgba;
}

// The picture stretched over the canvas and drawn over the background (source over).
Image draw(const Image& picture, const std::array<std::uint8_t, 4>& background) {
    Image out{canvas, canvas, std::vector<std::uint8_t>(canvas * canvas * 4)};
    for (int y = 0; y < canvas; ++y) {
        const int sy = std::min(picture.height - 1, (y * 2 + 1) * picture.height / (2 * canvas));
        for (int x = 0; x < canvas; ++x) {
            const int sx = std::min(picture.width - 1, (x * 2 + 1) * picture.width / (2 * canvas));
            const std::uint8_t* s = &picture.rgba[(static_cast<std::size_t>(sy) * picture.width + sx) * 4];
            std::uint8_t* d = &out.rgba[(static_cast<std::size_t>(y) * canvas + x) * 4];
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

class Machine {
public:
    explicit Machine(json document) : document_(std::move(document)) {}

    // The host path of a Windows path on a drive of the document (names matched ignoring case).
    std::optional<stdfs::path> host_path(const std::string& windows) const {
        if (windows.size() < 2 || windows[1] != ':') return std::nullopt;
        const std::string letter(1, static_cast<char>(std::toupper(static_cast<unsigned char>(windows[0]))));
        const auto& drives = document_.value("drives", json::object());
        if (!drives.contains(letter) || !drives[letter].contains("root")) return std::nullopt;
        stdfs::path current = drives[letter]["root"].get<std::string>();
        std::stringstream rest(windows.substr(2));
        std::string name;
        while (std::getline(rest, name, '\\')) {
            if (name.empty()) continue;
            stdfs::path exact = current / name;
            if (stdfs::exists(exact)) {
                current = exact;
                continue;
            }
            std::optional<stdfs::path> match;
            std::error_code ignored;
            for (const auto& entry : stdfs::directory_iterator(current, ignored))
                if (lower(entry.path().filename().string()) == lower(name)) match = entry.path();
            if (!match) return std::nullopt;
            current = *match;
        }
        return current;
    }

    // The shell icon of an existing file, as the document describes it.
    std::optional<Image> shell_icon(const std::string& windows) const {
        const json icons = document_.value("icons", json::object());
        const json* entry = nullptr;
        if (icons.contains("items"))
            for (auto it = icons["items"].begin(); it != icons["items"].end(); ++it)
                if (lower(it.key()) == lower(windows)) entry = &*it;
        const auto dot = windows.rfind('.');
        const auto slash = windows.rfind('\\');
        if (!entry && dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) && icons.contains("types")) {
            const std::string extension = lower(windows.substr(dot));
            for (auto it = icons["types"].begin(); it != icons["types"].end(); ++it)
                if (lower(it.key()) == extension) entry = &*it;
        }
        if (!entry && icons.contains("file")) entry = &icons["file"];
        if (!entry || !entry->is_object()) return std::nullopt;
        if (entry->contains("png")) {
            auto bytes = quillfern::core::shared::base64::decode((*entry)["png"].get<std::string>());
            if (!bytes) return std::nullopt;
            return decode_png(std::string(bytes->begin(), bytes->end()));
        }
        if (entry->contains("fill")) {
            const std::string colour = (*entry)["fill"].get<std::string>();
            const int size = entry->value("size", 32);
            Image image{size, size, {}};
            for (int i = 0; i < size * size; ++i)
                for (int c = 0; c < 4; ++c) image.rgba.push_back(hex_byte(colour, 1 + 2 * c).value_or(0));
            return image;
        }
        return std::nullopt;
    }

private:
    json document_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string input((std::istreambuf_iterator<char>(std::cin)), {});
    const char* document_path = std::getenv("QUILLFERN_EMULATED_MACHINE");
    json document = json::object();
    if (document_path) {
        if (auto text = read_file(document_path)) document = json::parse(*text, nullptr, false);
        if (!document.is_object()) document = json::object();
        std::ofstream calls(std::string(document_path) + ".icon-script-calls", std::ios::app);
        calls << input << '\n';
    }
    if (argc != 5 || std::string(argv[1]) != "-NoProfile" || std::string(argv[2]) != "-NonInteractive" ||
        std::string(argv[3]) != "-Command" || std::string(argv[4]).find("QuillfernShellIcon") == std::string::npos) {
        std::fprintf(stderr, "unexpected arguments\n");
        return 2;
    }
    const json behaviour = document.value("iconScript", json::object());
    if (behaviour.contains("delayMs")) std::this_thread::sleep_for(std::chrono::milliseconds(behaviour["delayMs"].get<long>()));
    if (behaviour.contains("stderr")) std::fputs(behaviour["stderr"].get<std::string>().c_str(), stderr);
    if (behaviour.contains("stdout")) {
        std::fputs(behaviour["stdout"].get<std::string>().c_str(), stdout);
        return behaviour.value("exitCode", 0);
    }
    if (behaviour.value("exitCode", 0) != 0) return behaviour["exitCode"].get<int>();

    const Machine machine(document);
    json requests = json::parse(input, nullptr, false);
    json results = json::array();
    if (requests.is_object()) requests = json::array({requests});
    if (requests.is_array()) {
        for (const auto& item : requests) {
            if (!item.is_object() || !item.contains("source") || !item["source"].is_string()) continue;
            const std::string source = item["source"].get<std::string>();
            auto background = background_colour(item.value("background", json()));
            auto host = machine.host_path(source);
            if (!background || !host || !stdfs::is_regular_file(*host)) continue;
            std::optional<Image> picture;
            const std::string extension = lower(host->extension().string());
            if (extension == ".png") {
                if (auto bytes = read_file(*host)) picture = decode_png(*bytes);
            } else if (extension != ".jpg" && extension != ".jpeg") {
                picture = machine.shell_icon(source);
            }
            if (!picture || picture->width <= 0 || picture->height <= 0) continue;
            auto png = encode_png(draw(*picture, *background));
            if (!png) continue;
            results.push_back({{"source", source}, {"data", quillfern::core::shared::base64::encode(*png)}});
        }
    }
    std::fputs(results.dump().c_str(), stdout);
    std::fputs("\n", stdout);
    return 0;
}
