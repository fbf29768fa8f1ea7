#pragma once
// The web UI's key-value documents: whole JSON objects kept in named files of the application's
// data folder. Only the documents the UI is known to use may be named.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace quillfern::app::shell {

inline constexpr std::size_t max_store_document_bytes = 1'048'576;

class KeyValueStore {
public:
    explicit KeyValueStore(std::filesystem::path folder);

    // The whole document; an empty object when the file does not exist yet, and also when it holds
    // no JSON object (or more than a document may hold): such a file is removed first. A link the
    // user put at the name to keep the document elsewhere is read through when it leads to a regular
    // file of theirs; one that cannot serve is set aside ("settings.invalid.json"), never removed.
    std::expected<nlohmann::json, std::string> load(std::string_view file) const;
    // Replaces the document atomically; `document` must be an object. A link at the name that leads
    // to a document of the store is written through and stays.
    std::expected<void, std::string> save(std::string_view file, const nlohmann::json& document);

    static bool is_allowed_file(std::string_view file);

private:
    std::expected<nlohmann::json, std::string> load_locked(std::string_view file) const;

    std::filesystem::path folder_;
    mutable std::mutex mutex_;
};

}  // namespace quillfern::app::shell
