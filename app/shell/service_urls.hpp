#pragma once
// The addresses of the maker's web services (self-update and feedback). Each is a build setting
// (CMake cache variables QUILLFERN_UPDATE_BASE_URL and QUILLFERN_FEEDBACK_BASE_URL) that the
// environment variable of the same name overrides, so that tests point it at a server of their own.
// Requests go over https; plain http is accepted only to this machine's loopback address.
#include <string>
#include <string_view>

namespace quillfern::app::shell {

inline constexpr std::string_view update_base_url_variable = "QUILLFERN_UPDATE_BASE_URL";
inline constexpr std::string_view feedback_base_url_variable = "QUILLFERN_FEEDBACK_BASE_URL";
// A file of certificates that the feedback client trusts instead of the system's store (PEM), for a
// service whose certificate a deployment's own authority signed. Certificate checks stay on.
inline constexpr std::string_view feedback_ca_file_variable = "QUILLFERN_FEEDBACK_CA_FILE";

// The base URL without trailing "/": the environment's value when the variable is set (an empty
// value means no service), else the build's.
std::string update_service_base_url();
std::string feedback_service_base_url();
// The feedback client's certificate file setting; empty when not set.
std::string feedback_service_ca_file();

enum class ServiceUrlKind {
    Refused,       // not an absolute https URL, nor http to the loopback address
    Https,         // https to any host
    LoopbackHttp,  // plain http to 127.0.0.1, [::1] or localhost (test servers)
};

// Judges the URL as the HTTP client will parse it (so that "http://127.0.0.1:1@host/" is the remote
// host it names, and refused).
ServiceUrlKind service_url_kind(std::string_view url);

}  // namespace quillfern::app::shell
