/*
 * Asks the update service for a newer version, downloads its installer, verifies the signature and
 * starts it. check() stores an offer in held_, download() turns it into a verified file recorded
 * in downloaded_, and install() verifies that file again and launches it, so they must be called
 * in that order. mutex_ guards this state but is not held during transfers, and a busy flag keeps
 * downloads and installations from overlapping. Both kinds of request go through http_get, which
 * stops once closing_ is set.
 */
#include "app/shell/updater.hpp"

#include "app/shell/curl_handles.hpp"
#include "app/shell/identity.hpp"
#include "app/shell/minisign.hpp"
#include "app/shell/service_urls.hpp"
#include "core/shared/host_files.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/machine.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace quillfern::app::shell {
namespace {

namespace qlog = core::log;

constexpr std::size_t max_check_response_bytes = 1'048'576;
constexpr std::uint64_t max_download_bytes = max_verified_file_bytes;
constexpr std::string_view log_target = "quillfern_lib::updater";

struct HttpResult {
    long status = 0;
};

using ChunkSink = std::function<bool(std::string_view chunk, std::optional<std::uint64_t> total)>;

struct TransferState {
    CURL* handle = nullptr;
    const ChunkSink* sink = nullptr;
    const std::atomic<bool>* closing = nullptr;
};

// libcurl calls this during the transfer, also while no data arrives, and a non-zero result aborts
// it. That is how shutdown() ends a stalled request before its timeout.
int check_closing(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<TransferState*>(user)->closing->load() ? 1 : 0;
}

// Passes each piece of the body to the sink. Returning fewer bytes than libcurl delivered makes
// the transfer fail, so a sink that returns false ends the download.
size_t write_chunk(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<TransferState*>(user);
    const size_t bytes = size * count;
    curl_off_t length = -1;
    curl_easy_getinfo(state->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> total;
    if (length >= 0) total = static_cast<std::uint64_t>(length);
    return (*state->sink)(std::string_view(data, bytes), total) ? bytes : 0;
}

// Runs one blocking GET. Any HTTP status counts as success here, so callers must check it, and by
// then the sink has received the body of an error page too.
std::expected<HttpResult, std::string> http_get(const std::string& url, const std::map<std::string, std::string>& headers,
                                               std::uint32_t timeout_ms, const std::atomic<bool>& closing,
                                               const ChunkSink& sink) {
    if (closing) return std::unexpected(std::string("the application is closing"));
    const auto kind = service_url_kind(url);
    if (kind == ServiceUrlKind::Refused) return std::unexpected(std::string("the update address must use https"));
    curl::ensure_ready();
    curl::Easy handle(curl_easy_init());
    if (!handle) return std::unexpected(std::string("the HTTP client could not start"));
    curl::Slist list;
    for (const auto& [name, value] : headers) {
        auto line = name + ": " + value;
        // The append returns the head of the whole list, which from the second header on is the
        // pointer "list" already owns. It is released before reset(), which would otherwise free
        // the list still in use.
        auto* appended = curl_slist_append(list.get(), line.c_str());
        if (!appended) return std::unexpected(std::string("the HTTP client could not start"));
        (void)list.release();
        list.reset(appended);
    }
    TransferState state{handle.get(), &sink, &closing};
    // Applies to redirects as well: an https address cannot be redirected to plain http, while a
    // LoopbackHttp one may use both.
    const char* protocols = kind == ServiceUrlKind::LoopbackHttp ? "http,https" : "https";
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(handle.get(), CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(handle.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
    // Connecting gets at most 15 seconds of the overall limit: a timeout of 60,000 gives 15,000
    // here, and 5,000 gives 5,000.
    curl_easy_setopt(handle.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<std::uint32_t>(timeout_ms, 15000)));
    curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_USERAGENT, fmt::format("{}/{}", product_name, app_version).c_str());
    // libcurl does not copy this list, unlike string options, so it must live until the transfer
    // ends.
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, write_chunk);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(handle.get(), CURLOPT_XFERINFOFUNCTION, check_closing);
    curl_easy_setopt(handle.get(), CURLOPT_XFERINFODATA, &state);
    curl_easy_setopt(handle.get(), CURLOPT_NOPROGRESS, 0L);
    auto code = curl_easy_perform(handle.get());
    // Tested before the result code, because a transfer aborted by closing would otherwise be
    // reported as an unreachable service.
    if (closing) return std::unexpected(std::string("the application is closing"));
    if (code != CURLE_OK) return std::unexpected(fmt::format("the update service could not be reached: {}", curl_easy_strerror(code)));
    HttpResult result;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &result.status);
    return result;
}

// Percent-encodes everything but the unreserved characters. A version "1.2.0+5" becomes
// "1.2.0%2B5"; left alone, the plus would commonly be read as a space in a query.
std::string url_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::map<std::string, std::string> allowed_headers(const std::map<std::string, std::string>& headers) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : headers) {
        if (!is_update_header_allowed(name) || value.size() > 256) continue;
        // A line break in a value could start another header line in the request; other control
        // characters, the tab included, are dropped too.
        if (std::any_of(value.begin(), value.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) continue;
        out[name] = value;
    }
    return out;
}

// An empty pre_release marks a release. parse_version refuses a dash with nothing behind it, so a
// malformed pre-release is not taken for a release.
struct Version {
    std::uint64_t parts[3]{};
    std::string pre_release;
};

std::optional<Version> parse_version(std::string_view text) {
    if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
    // Build metadata is cut first because it may contain dashes itself: "1.2.3+a-b" must become
    // "1.2.3" and not gain the pre-release "b".
    if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    Version version;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(text.substr(dash + 1));
        if (version.pre_release.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        auto part = text.substr(0, i < 2 ? dot : std::string_view::npos);
        if (part.empty() || (i < 2 && dot == std::string_view::npos)) return std::nullopt;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), version.parts[i]);
        if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
        if (i < 2) text.remove_prefix(dot + 1);
    }
    return version;
}

// The installer's file name: the product, the version (only its plain characters) and the target.
std::string installer_file_name(std::string_view version) {
    // Slashes are dropped, so the version cannot lead the file out of the download folder:
    // "1.4.0+b/2" gives "1.4.0b2". When nothing is left, "update" stands in.
    std::string safe;
    for (unsigned char c : version)
        if (std::isalnum(c) || c == '.' || c == '-') safe.push_back(static_cast<char>(c));
    return fmt::format("{}_{}_x64-setup.exe", product_name, safe.empty() ? "update" : safe);
}

std::expected<MinisignPublicKey, std::string> verification_key(const std::string& configured) {
    if (configured.empty()) return std::unexpected(std::string("update signature verification is not configured"));
    return parse_minisign_public_key(configured);
}

std::string random_suffix() {
    std::random_device device;
    return fmt::format("{:08x}{:08x}", device(), device());
}

}  // namespace

// Gives -1, 0 or 1 when the left version is older, equal or newer, and none when either cannot be
// parsed. Parts compare as numbers, so 1.10.0 is newer than 1.9.3; build metadata is ignored, so
// 1.2.0+5 equals 1.2.0.
std::optional<int> compare_versions(std::string_view left, std::string_view right) {
    auto a = parse_version(left);
    auto b = parse_version(right);
    if (!a || !b) return std::nullopt;
    for (int i = 0; i < 3; ++i)
        if (a->parts[i] != b->parts[i]) return a->parts[i] < b->parts[i] ? -1 : 1;
    if (a->pre_release == b->pre_release) return 0;
    if (a->pre_release.empty()) return 1;  // a release is newer than its pre-releases
    if (b->pre_release.empty()) return -1;
    return a->pre_release < b->pre_release ? -1 : 1;
}

// Header names are case-insensitive, so the name is lowercased first; entries of this list must be
// lowercase or they never match.
bool is_update_header_allowed(std::string_view name) {
    auto key = core::shared::unicode::ascii_lower(name);
    for (std::string_view allowed : {"accept-language", "x-quillfern-distribution", "x-quillfern-locale",
                                     "x-quillfern-install-id", "x-quillfern-os-version", "x-quillfern-timezone"})
        if (key == allowed) return true;
    return false;
}

UpdaterConfig UpdaterConfig::from_environment(std::string current_version) {
    UpdaterConfig config;
    config.endpoint_base = update_service_base_url();
    if (const char* key = std::getenv("QUILLFERN_UPDATE_PUBKEY")) config.public_key = key;
    config.current_version = std::move(current_version);
    return config;
}

// check_url() adds its own slash, so trailing ones are removed. A base of nothing but slashes
// becomes empty, which check() reports as not configured.
Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {
    while (config_.endpoint_base.ends_with('/')) config_.endpoint_base.pop_back();
}

// Only raises the flag, without waiting. A running transfer notices it in check_closing, and later
// requests are refused.
void Updater::shutdown() { closing_ = true; }

std::string Updater::check_url() const {
    return fmt::format("{}/api/updates/latest?target={}&arch={}&current_version={}", config_.endpoint_base,
                       url_encode(config_.target), url_encode(config_.arch), url_encode(config_.current_version));
}

std::expected<std::optional<UpdateInfo>, std::string> Updater::check(const std::map<std::string, std::string>& headers,
                                                                     std::uint32_t timeout_ms) {
    {
        // The old offer goes first, so after a failed check, or one that finds no update,
        // download() has nothing to fetch.
        std::lock_guard lock(mutex_);
        held_.reset();
    }
    if (config_.endpoint_base.empty()) {
        qlog::warn(log_target, "updater_check_failed reason=endpoint_not_configured");
        return std::unexpected(std::string("the update service address is not configured"));
    }
    std::string body;
    auto response = http_get(check_url(), allowed_headers(headers), timeout_ms, closing_,
                             [&](std::string_view chunk, std::optional<std::uint64_t>) {
                                 if (body.size() + chunk.size() > max_check_response_bytes) return false;
                                 body.append(chunk);
                                 return true;
                             });
    if (!response) return std::unexpected(response.error());
    if (response->status == 204) return std::optional<UpdateInfo>{};
    if (response->status != 200)
        return std::unexpected(fmt::format("the update service answered with status {}", response->status));

    auto document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::unexpected(std::string("the update service's answer is not a JSON object"));
    auto text = [](const nlohmann::json& object, const char* key) -> std::string {
        auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    UpdateInfo info;
    info.version = text(document, "version");
    info.current_version = config_.current_version;
    info.notes = text(document, "notes");
    info.date = text(document, "pub_date");
    info.url = text(document, "url");
    info.signature = text(document, "signature");
    // An entry for this platform replaces address and signature together. If it lacks one, that
    // field becomes empty and the answer is refused below, so the two never come from different
    // places.
    if (auto platforms = document.find("platforms"); platforms != document.end() && platforms->is_object()) {
        auto entry = platforms->find(config_.target + "-" + config_.arch);
        if (entry != platforms->end() && entry->is_object()) {
            info.url = text(*entry, "url");
            info.signature = text(*entry, "signature");
        }
    }
    // A missing version arrives here as empty text and fails to parse. Equal or older versions are
    // no offer: with 2.1.0 running, 2.0.9 compares as -1.
    auto order = compare_versions(info.version, config_.current_version);
    if (!order) return std::unexpected(std::string("the update service's answer carries an invalid version"));
    if (*order <= 0) return std::optional<UpdateInfo>{};
    if (info.url.empty() || info.signature.empty())
        return std::unexpected(std::string("the update service's answer has no download for this platform"));
    std::lock_guard lock(mutex_);
    held_ = info;
    return std::optional<UpdateInfo>{info};
}

// Refuses at once instead of waiting. The caller must keep the returned Busy for the whole
// operation, since its destructor clears the flag on every way out.
std::expected<Updater::Busy, std::string> Updater::begin() {
    std::lock_guard lock(mutex_);
    if (busy_) return std::unexpected(std::string("an update download or installation is already running"));
    busy_ = true;
    return Busy(this);
}

Updater::Busy::~Busy() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    owner_->busy_ = false;
}

std::optional<std::string> Updater::downloaded_version() const {
    std::lock_guard lock(mutex_);
    if (!downloaded_) return std::nullopt;
    return downloaded_->update.version;
}

// Data goes to a part file first, so a failure before the rename leaves an earlier verified
// download in place.
std::expected<void, std::string> Updater::download(const std::map<std::string, std::string>& headers,
                                                   std::uint32_t timeout_ms,
                                                   const std::function<void(const DownloadProgress&)>& progress) {
    auto busy = begin();
    if (!busy) return std::unexpected(busy.error());
    // A copy, so a check() that runs meanwhile can replace or clear held_ without changing this
    // download.
    auto update = locked([&] { return held_; });
    if (!update) return std::unexpected(std::string("no update is available; check for updates first"));

    auto key = verification_key(config_.public_key);
    if (!key) return std::unexpected(key.error());

    if (config_.download_folder.empty()) return std::unexpected(std::string("the update folder is unavailable"));
    std::error_code ec = core::shared::host_files::create_private_directories(config_.download_folder);
    if (ec) return std::unexpected(fmt::format("the update folder cannot be created: {}", ec.message()));
    const auto part = config_.download_folder / fmt::format(".update-{}.part", random_suffix());
    const int part_fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, core::shared::host_files::private_file_mode);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(part_fd < 0 ? nullptr : ::fdopen(part_fd, "wb"), &std::fclose);
    if (!file) {
        if (part_fd >= 0) ::close(part_fd);
        return std::unexpected(std::string("the update file cannot be created"));
    }
    // Removes the part file on every return from here on. After a successful rename the name no
    // longer exists and the removal does nothing.
    struct RemovePart {
        std::filesystem::path path;
        ~RemovePart() {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    } remove_part{part};

    DownloadProgress state;
    std::uint64_t reported = 0;
    bool write_failed = false;
    progress(state);
    auto response = http_get(update->url, allowed_headers(headers), timeout_ms, closing_,
                             [&](std::string_view chunk, std::optional<std::uint64_t> total) {
                                 if (state.downloaded + chunk.size() > max_download_bytes) return false;
                                 if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
                                     write_failed = true;
                                     return false;
                                 }
                                 state.downloaded += chunk.size();
                                 state.total = total;
                                 // Reports once at least 262,144 new bytes have come: a sum of
                                 // 200,000 stays silent, the chunk that brings it to 300,000 is
                                 // reported and moves the mark there. The remainder follows after
                                 // the transfer.
                                 if (state.downloaded - reported >= 262'144) {
                                     reported = state.downloaded;
                                     progress(state);
                                 }
                                 return true;
                             });
    // Tested first because the refused chunk also makes http_get fail, and its message would blame
    // the service for a disk error.
    if (write_failed) return std::unexpected(std::string("the update file cannot be written"));
    if (!response) return std::unexpected(response.error());
    if (response->status != 200)
        return std::unexpected(fmt::format("the update download answered with status {}", response->status));
    // The stream may still buffer the end of the file, so a write error can surface only now.
    // Verification reads by path and needs all of it written.
    if (std::fflush(file.get()) != 0 || ::fsync(::fileno(file.get())) != 0)
        return std::unexpected(std::string("the update file cannot be written"));
    file.reset();
    if (reported != state.downloaded) progress(state);

    if (auto verified = verify_minisign_file(*key, update->signature, part); !verified) {
        qlog::warn(log_target, "updater_signature_rejected version={}", update->version);
        return std::unexpected(verified.error());
    }
    // The verified file takes its installer name; an earlier download of this run is replaced.
    const auto name = installer_file_name(update->version);
    std::filesystem::rename(part, config_.download_folder / name, ec);
    if (ec) return std::unexpected(fmt::format("the update file cannot be kept: {}", ec.message()));
    qlog::info(log_target, "updater_download_verified version={} bytes={}", update->version, state.downloaded);
    // Declared after busy and so released before it: the destructor of Busy locks the same mutex.
    std::lock_guard lock(mutex_);
    // Only a file under another name is removed; with an equal name the rename has already
    // replaced it, and removing it would delete the new download.
    if (downloaded_ && downloaded_->file_name != name) {
        std::error_code ignored;
        std::filesystem::remove(config_.download_folder / downloaded_->file_name, ignored);
    }
    downloaded_ = Downloaded{*update, name};
    return {};
}

// A successful start uses up the download record. If the launch fails, record and file stay, and
// install() can be tried again.
std::expected<void, std::string> Updater::install() {
    auto busy = begin();
    if (!busy) return std::unexpected(busy.error());
    auto downloaded = locked([&] { return downloaded_; });
    if (!downloaded) return std::unexpected(std::string("no update has been downloaded; download it first"));
    if (closing_) return std::unexpected(std::string("the application is closing"));

    // The file waited in the user's folder: what is handed off is checked again right before.
    auto key = verification_key(config_.public_key);
    if (!key) return std::unexpected(key.error());
    const auto file = config_.download_folder / downloaded->file_name;
    // Uses the signature kept from the download. When verification fails, file and record are both
    // dropped, so the next install() asks for a new download.
    if (auto verified = verify_minisign_file(*key, downloaded->update.signature, file); !verified) {
        qlog::warn(log_target, "updater_installer_rejected version={}", downloaded->update.version);
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        std::lock_guard lock(mutex_);
        downloaded_.reset();
        return std::unexpected(fmt::format("the downloaded update is no longer the verified file: {}", verified.error()));
    }
    const auto installer = config_.system_download_folder.join(core::filesystem::WindowsPath(downloaded->file_name));
    if (auto launched = platform::win32::shell()->launch_installer(installer, installer_parameters); !launched)
        return std::unexpected(fmt::format("the installer could not be started: {}", core::shared::io_error_text(launched.error())));
    qlog::info(log_target, "updater_installer_started version={}", downloaded->update.version);
    std::lock_guard lock(mutex_);
    downloaded_.reset();
    return {};
}

}  // namespace quillfern::app::shell
