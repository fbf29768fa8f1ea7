/*
 * Keeps window geometry in a JSON file, as one object with an entry per window label, and works
 * out the size for a window restored below its minimum. Loading and saving share one capped read.
 * Loading drops unusable entries one by one, while saving rereads the file, swaps a single entry
 * and writes the whole document back atomically. The size check touches no file.
 */
#include "app/shell/window_state.hpp"

#include "app/shell/files.hpp"

#include <nlohmann/json.hpp>

namespace quillfern::app::shell {
namespace {

constexpr std::size_t max_state_file_bytes = 1'048'576;

std::expected<nlohmann::json, std::string> read_document(const std::filesystem::path& file) {
    auto content = read_file_capped(file, max_state_file_bytes);
    if (!content) {
        // A missing file counts as an empty object, so the first load and the first save both
        // work.
        if (content.error().failure == ReadFailure::NotFound) return nlohmann::json::object();
        return std::unexpected(content.error().message);
    }
    // With exceptions turned off, a syntax error yields a discarded value, tested next.
    // Non-objects are refused too, since callers index by label.
    auto document = nlohmann::json::parse(*content, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::unexpected(std::string("the window state file is damaged"));
    return document;
}

std::optional<int> int_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    auto value = it->get<std::int64_t>();
    // This bound keeps the narrowing to int lossless.
    if (value < -1'000'000 || value > 1'000'000) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

std::expected<std::map<std::string, WindowGeometry>, std::string> load_window_states(const std::filesystem::path& file) {
    auto document = read_document(file);
    if (!document) return std::unexpected(document.error());
    std::map<std::string, WindowGeometry> states;
    for (const auto& [label, entry] : document->items()) {
        if (!entry.is_object()) continue;
        auto width = int_member(entry, "width");
        auto height = int_member(entry, "height");
        if (!width || !height || *width <= 0 || *height <= 0) continue;
        WindowGeometry geometry{*width, *height, int_member(entry, "x"), int_member(entry, "y"), false};
        // A position needs both coordinates; with only x stored, x is dropped too.
        if (!geometry.x || !geometry.y) geometry.x = geometry.y = std::nullopt;
        if (auto it = entry.find("maximized"); it != entry.end() && it->is_boolean()) geometry.maximized = it->get<bool>();
        states.emplace(label, geometry);
    }
    return states;
}

std::expected<void, std::string> save_window_state(const std::filesystem::path& file, const std::string& label,
                                                   const WindowGeometry& geometry) {
    auto document = read_document(file);
    if (!document) document = nlohmann::json::object();  // a damaged file is replaced
    nlohmann::json entry{{"width", geometry.width}, {"height", geometry.height}, {"maximized", geometry.maximized}};
    // The entry is built afresh, so saving without a full position also removes previously stored
    // coordinates.
    if (geometry.x && geometry.y) {
        entry["x"] = *geometry.x;
        entry["y"] = *geometry.y;
    }
    (*document)[label] = std::move(entry);
    return write_file_atomically(file, document->dump(2));
}

std::optional<SizeRecovery> minimum_size_recovery(double scale_factor, double physical_width, double physical_height,
                                                  std::optional<int> min_width, std::optional<int> min_height) {
    // Minimums are logical pixels, so 1600 physical at scale 2 is compared as 800.
    const double width = physical_width / scale_factor;
    const double height = physical_height / scale_factor;
    const bool too_narrow = min_width && static_cast<double>(*min_width) > width;
    const bool too_low = min_height && static_cast<double>(*min_height) > height;
    if (!too_narrow && !too_low) return std::nullopt;
    // One short side is enough to move both to their minimums: 800x500 with minimums 900x400
    // targets 900x400. A side without a minimum keeps its size.
    return SizeRecovery{width, height, min_width ? static_cast<double>(*min_width) : width,
                        min_height ? static_cast<double>(*min_height) : height};
}

}  // namespace quillfern::app::shell
