#include "app/shell/kv_store.hpp"

#include "app/bounded_json.hpp"
#include "app/shell/files.hpp"
#include "app/shell/identity.hpp"
#include "core/shared/host_files.hpp"
#include "core/shared/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include <sys/stat.h>

namespace quillfern::app::shell {

namespace {

constexpr std::array<std::string_view, 2> allowed_files{"settings.json", "installation.json"};

bool is_link(const std::filesystem::path& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// Something at the name that is not a plain file: a link, a folder, a FIFO, a device.
bool is_not_a_plain_file(const std::filesystem::path& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
}

}  // namespace

KeyValueStore::KeyValueStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

bool KeyValueStore::is_allowed_file(std::string_view file) {
    for (auto allowed : allowed_files)
        if (file == allowed) return true;
    return false;
}

std::expected<nlohmann::json, std::string> KeyValueStore::load(std::string_view file) const {
    if (!is_allowed_file(file)) return std::unexpected(fmt::format("store file {} is not allowed", file));
    std::lock_guard lock(mutex_);
    return load_locked(file);
}

std::expected<nlohmann::json, std::string> KeyValueStore::load_locked(std::string_view file) const {
    const auto path = folder_ / std::string(file);
    auto content = read_file_capped(path, max_store_document_bytes, LinkAtPath::ToUsersFile);
    std::string_view invalid;
    nlohmann::json document;
    if (content) {
        auto parsed = parse_bounded_json(*content);
        if (!parsed) invalid = "not_json";
        else if (!parsed->is_object()) invalid = "not_an_object";
        else document = std::move(*parsed);
    } else if (content.error().failure == ReadFailure::NotFound) {
        return nlohmann::json::object();
    } else if (content.error().failure == ReadFailure::TooLarge) {
        invalid = "too_large";
    } else if (content.error().failure == ReadFailure::NotAFile) {
        invalid = "not_a_file";
    } else {
        return std::unexpected(fmt::format("failed to read store file {}: {}", file, content.error().message));
    }
    if (invalid.empty()) return document;
    // A link the user made at the document's name is theirs: when it cannot serve, it is set aside
    // as the link it is ("settings.invalid.json"), what it leads to untouched. So is a folder or
    // any other entry that is not a file, with whatever it holds, as the other own files are.
    if (is_not_a_plain_file(path)) {
        namespace host_files = core::shared::host_files;
        const std::string stem = std::filesystem::path(std::string(file)).stem().string() + ".invalid.";
        const std::string first = stem + "json";
        const bool link = is_link(path);
        auto kept = host_files::keep_aside(path, host_files::KeptAsideNames{first, stem, ".json"});
        if (!kept)
            return std::unexpected(fmt::format("store file {} is invalid and cannot be set aside: {}", file,
                                               host_files::errno_text(kept.error())));
        core::log::warn(shell_log_target, "{} file={} reason={} kept_aside_number={}",
                        link ? "store_link_kept_aside" : "store_entry_kept_aside", file, invalid, *kept);
        return nlohmann::json::object();
    }
    // A document this store could not have written is removed, so that the UI starts again from
    // its defaults and its next save succeeds.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return std::unexpected(fmt::format("store file {} is invalid and cannot be removed: {}", file, ec.message()));
    core::log::warn(shell_log_target, "store_document_removed file={} reason={}", file, invalid);
    return nlohmann::json::object();
}

std::expected<void, std::string> KeyValueStore::save(std::string_view file, const nlohmann::json& document) {
    if (!is_allowed_file(file)) return std::unexpected(fmt::format("store file {} is not allowed", file));
    if (!document.is_object()) return std::unexpected(std::string("store data must be a JSON object"));
    // The size is checked while the text grows: an indented document can be many times its request.
    auto text = dump_capped(document, 2, max_store_document_bytes);
    if (!text) return std::unexpected(fmt::format("store file {} would be too large", file));
    std::lock_guard lock(mutex_);
    const auto path = folder_ / std::string(file);
    // A link at the name is written through only to a file that reads as a document of the store;
    // one that does not, and any other entry that is no file, is set aside first, as a load would.
    if (is_not_a_plain_file(path))
        if (auto current = load_locked(file); !current) return std::unexpected(current.error());
    auto written = write_document(path, *text);
    if (!written) return std::unexpected(fmt::format("failed to save store file {}: {}", file, written.error()));
    return {};
}

}  // namespace quillfern::app::shell
