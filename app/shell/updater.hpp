#pragma once
// Self-update: asks the update service whether a newer release exists, downloads it and checks its
// minisign signature before anything is done with the file.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quillfern::app::shell {

struct UpdaterConfig {
    // The update service's base URL ("https://updates.example.org"); empty when none is configured.
    std::string endpoint_base;
    // The minisign public key (see parse_minisign_public_key); empty when none is configured.
    std::string public_key;
    std::string target = "windows";
    std::string arch = "x86_64";
    std::string current_version;
    std::filesystem::path download_folder;

    // The base URL from the build setting or QUILLFERN_UPDATE_BASE_URL (see service_urls.hpp), the key
    // from QUILLFERN_UPDATE_PUBKEY.
    static UpdaterConfig from_environment(std::string current_version, std::filesystem::path download_folder);
};

struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::string notes;
    std::string date;
    std::string url;
    std::string signature;
};

struct DownloadProgress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
};

// -1, 0 or 1; versions are "major.minor.patch" with an optional "v" prefix and "-pre-release".
// Nothing when either is not such a version.
std::optional<int> compare_versions(std::string_view left, std::string_view right);

// The request headers the web UI may send to the update service (names compared in lower case).
bool is_update_header_allowed(std::string_view name);

class Updater {
public:
    explicit Updater(UpdaterConfig config);

    // Nothing when no update is available (or no update service is configured).
    std::expected<std::optional<UpdateInfo>, std::string> check(const std::map<std::string, std::string>& headers,
                                                                std::uint32_t timeout_ms);
    // Downloads the update found by the last check and verifies its signature; then hands it to the
    // installer.
    std::expected<void, std::string> download_and_install(const std::map<std::string, std::string>& headers,
                                                          std::uint32_t timeout_ms,
                                                          const std::function<void(const DownloadProgress&)>& progress);

    // Ends running transfers and refuses new ones (the application is closing).
    void shutdown();

    // Exposed for tests: the URL the check asks.
    std::string check_url() const;

private:
    UpdaterConfig config_;
    std::atomic<bool> closing_{false};
    std::mutex mutex_;
    std::optional<UpdateInfo> held_;
    bool busy_ = false;
};

}  // namespace quillfern::app::shell
