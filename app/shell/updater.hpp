#pragma once
// Self-update: asks the update service whether a newer release exists, downloads it and checks its
// minisign signature before anything is done with the file, and later hands the verified installer
// to the system (checked once more just before).
#include "core/filesystem/windows_path.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quillfern::app::shell {

struct UpdaterConfig {
    // The update service's base URL ("https://updates.example.org"); empty when none is configured.
    std::string endpoint_base;
    // The minisign public key (see parse_minisign_public_key); empty when none is configured.
    std::string public_key;
    std::string target = "windows";
    std::string arch = "x86_64";
    std::string current_version;
    // Where verified installers wait to be installed, on this host and as the system names it.
    std::filesystem::path download_folder;
    core::filesystem::WindowsPath system_download_folder;

    // The base URL from the build setting or QUILLFERN_UPDATE_BASE_URL (see service_urls.hpp), the key
    // from QUILLFERN_UPDATE_PUBKEY.
    static UpdaterConfig from_environment(std::string current_version);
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

    // Whether an update service address is set: without one there is nothing to ask.
    bool configured() const { return !config_.endpoint_base.empty(); }

    // Nothing when no update is available. Without an update service address the check fails:
    // nothing was asked, so nothing may be reported as up to date.
    std::expected<std::optional<UpdateInfo>, std::string> check(const std::map<std::string, std::string>& headers,
                                                                std::uint32_t timeout_ms);
    // Downloads the update found by the last check and verifies its signature; the verified
    // installer is kept for `install`. A file that fails verification is deleted.
    std::expected<void, std::string> download(const std::map<std::string, std::string>& headers, std::uint32_t timeout_ms,
                                              const std::function<void(const DownloadProgress&)>& progress);
    // Verifies the downloaded installer again and hands it to the system's installer launch in the
    // configured install mode. The application is expected to end once this succeeds.
    std::expected<void, std::string> install();
    // The version whose verified installer waits to be installed.
    std::optional<std::string> downloaded_version() const;

    // Ends running transfers and refuses new ones (the application is closing).
    void shutdown();

    // Exposed for tests: the URL the check asks.
    std::string check_url() const;

private:
    struct Downloaded {
        UpdateInfo update;
        std::string file_name;
    };
    // While it lives a transfer or hand-off runs; a second one is refused meanwhile.
    class Busy {
    public:
        explicit Busy(Updater* owner) : owner_(owner) {}
        Busy(Busy&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Busy& operator=(Busy&&) = delete;
        ~Busy();

    private:
        Updater* owner_;
    };
    std::expected<Busy, std::string> begin();
    // What `read` returns, read under the updater's lock.
    template <typename Read>
    auto locked(Read&& read) const {
        std::lock_guard lock(mutex_);
        return read();
    }

    UpdaterConfig config_;
    std::atomic<bool> closing_{false};
    mutable std::mutex mutex_;
    std::optional<UpdateInfo> held_;
    std::optional<Downloaded> downloaded_;
    bool busy_ = false;
};

// The installer's command line for the configured install mode ("passive": a progress window and
// no questions).
inline constexpr std::string_view installer_parameters = "/passive";

}  // namespace quillfern::app::shell
