/*
 * Supplies the base addresses of the update and feedback services and classifies URLs by whether
 * they may be requested. The address functions read the environment on each call and do not judge
 * what they find. That is the work of service_url_kind, which lets libcurl parse the URL and then
 * looks at scheme and host.
 */
#include "app/shell/service_urls.hpp"

#include "app/shell/build_settings.hpp"
#include "core/shared/unicode.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace quillfern::app::shell {
namespace {

// A variable that is set but empty still replaces the built-in address. Every trailing slash goes,
// so "base//" becomes "base" and "/" becomes empty.
std::string base_url(std::string_view variable, std::string_view built_in) {
    const char* value = std::getenv(std::string(variable).c_str());
    std::string url(value ? std::string_view(value) : built_in);
    while (url.ends_with('/')) url.pop_back();
    return url;
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Owns a string that curl_url_get allocated, so the early returns in service_url_kind free it too;
// curl_free accepts null.
struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

}  // namespace

std::string update_service_base_url() { return base_url(update_base_url_variable, build_settings::update_base_url); }

std::string feedback_service_base_url() {
    return base_url(feedback_base_url_variable, build_settings::feedback_base_url);
}

std::string feedback_service_ca_file() {
    const char* value = std::getenv(std::string(feedback_ca_file_variable).c_str());
    return value ? std::string(value) : std::string();
}

ServiceUrlKind service_url_kind(std::string_view url) {
    // A NUL inside the view would end the C string given to libcurl early, and the verdict would
    // then cover just the front part of the URL.
    if (url.empty() || url.find('\0') != std::string_view::npos) return ServiceUrlKind::Refused;
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed) return ServiceUrlKind::Refused;
    const std::string text(url);
    // Only absolute URLs; no scheme guessing.
    if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return ServiceUrlKind::Refused;
    CurlText scheme, host;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK || !scheme.text)
        return ServiceUrlKind::Refused;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK || !host.text || !*host.text)
        return ServiceUrlKind::Refused;
    const auto scheme_name = core::shared::unicode::ascii_lower(scheme.text);
    if (scheme_name == "https") return ServiceUrlKind::Https;
    if (scheme_name != "http") return ServiceUrlKind::Refused;
    const auto host_name = core::shared::unicode::ascii_lower(host.text);
    if (host_name == "127.0.0.1" || host_name == "[::1]" || host_name == "localhost") return ServiceUrlKind::LoopbackHttp;
    return ServiceUrlKind::Refused;
}

}  // namespace quillfern::app::shell
