/*
 * Hands web and mail links, and existing local paths, to the desktop's default handler through
 * GIO. URLs must first pass is_openable_url, a check on the text alone; paths skip it and are
 * converted to file URIs. Both routes end in launch_uri, which turns a GError into message text
 * and frees it.
 */
#include "app/shell/opener.hpp"

#include "core/shared/unicode.hpp"
#include <gio/gio.h>

#include <algorithm>
#include <cctype>

namespace quillfern::app::shell {
namespace {

std::expected<void, std::string> launch_uri(const char* uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        std::string message = error ? error->message : "the system has no handler for it";
        if (error) g_error_free(error);
        return std::unexpected(message);
    }
    return {};
}

}  // namespace

bool is_openable_url(std::string_view url, std::span<const std::string_view> schemes) {
    if (url.empty() || url.size() > 4096) return false;
    // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up are not taken for negative
    // values and refused as control characters.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string scheme = core::shared::unicode::ascii_lower(url.substr(0, colon));
    if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) return false;
    auto rest = url.substr(colon + 1);
    if (scheme == "http" || scheme == "https") {
        if (!rest.starts_with("//")) return false;
        // The authority runs from after "//" to the first "/", "?" or "#": "//host/a" finds the
        // slash at 6 and takes 4 characters. With none of them the count is larger than what is
        // left, and substr takes the rest.
        auto authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        if (authority.empty() || authority.starts_with(':')) return false;
    } else if (rest.empty()) {
        return false;
    }
    return true;
}

std::expected<void, std::string> open_url_with_system(std::string_view url) {
    if (!is_openable_url(url, opener_url_schemes)) return std::unexpected(std::string("this URL cannot be opened"));
    return launch_uri(std::string(url).c_str());
}

std::expected<void, std::string> open_path_with_system(const std::filesystem::path& path) {
    std::error_code ec;
    // With the error_code overload a failed lookup does not throw; it counts as a path that does
    // not exist.
    if (!path.is_absolute() || !std::filesystem::exists(path, ec)) return std::unexpected(std::string("the path does not exist"));
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        std::string message = error ? error->message : "the path cannot be opened";
        if (error) g_error_free(error);
        return std::unexpected(message);
    }
    auto launched = launch_uri(uri);
    g_free(uri);
    return launched;
}

}  // namespace quillfern::app::shell
