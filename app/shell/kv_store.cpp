#include "app/shell/kv_store.hpp"

#include "app/bounded_json.hpp"
#include "app/shell/files.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

namespace quillfern::app::shell {

namespace {
constexpr std::array<std::string_view, 2> allowed_files{"settings.json", "installation.json"};
}

KeyValueStore::KeyValueStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

bool KeyValueStore::is_allowed_file(std::string_view file) {
    for (auto allowed : allowed_files)
        if (file == allowed) return true;
    return false;
}

std::expected<nlohmann::json, std::string> KeyValueStore::load(std::string_view file) const {
    if (!is_allowed_file(file)) return std::unexpected(fmt::format("store file {} is not allowed", file));
    std::lock_guard lock(mutex_);
    auto content = read_file_capped(folder_ / std::string(file), max_store_document_bytes);
    if (!content) {
        if (content.error().failure == ReadFailure::NotFound) return nlohmann::json::object();
        return std::unexpected(fmt::format("failed to read store file {}: {}", file, content.error().message));
    }
    auto document = parse_bounded_json(*content);
    if (!document || !document->is_object())
        return std::unexpected(fmt::format("store file {} does not hold a JSON object", file));
    return std::move(*document);
}

std::expected<void, std::string> KeyValueStore::save(std::string_view file, const nlohmann::json& document) {
    if (!is_allowed_file(file)) return std::unexpected(fmt::format("store file {} is not allowed", file));
    if (!document.is_object()) return std::unexpected(std::string("store data must be a JSON object"));
    // The size is checked while the text grows: an indented document can be many times its request.
    auto text = dump_capped(document, 2, max_store_document_bytes);
    if (!text) return std::unexpected(fmt::format("store file {} would be too large", file));
    std::lock_guard lock(mutex_);
    auto written = write_file_atomically(folder_ / std::string(file), *text);
    if (!written) return std::unexpected(fmt::format("failed to save store file {}: {}", file, written.error()));
    return {};
}

}  // namespace quillfern::app::shell
