/*
 * Judges from the text alone whether a dotted host name, with an optional port, follows the first
 * eight bytes of an address. The authority is cut out first, then split into host and port, and
 * the helpers check each piece; no name is looked up.
 */
#include "core/shared/web_address.hpp"

#include <cstddef>

namespace quillfern::core::shared::web_address {

namespace {

constexpr std::string_view scheme = "https://";
constexpr std::size_t max_label_bytes = 63;
constexpr std::size_t max_host_bytes = 253;

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_label(std::string_view label) {
    if (label.empty() || label.size() > max_label_bytes || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
        if (!is_ascii_alnum(c) && c != '-') return false;
    return true;
}

bool is_port(std::string_view port) {
    // Five digits at most keep the value within 99999, so it cannot overflow. Leading zeros pass:
    // "00080" is 80.
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

}  // namespace

bool has_host_after_https_scheme(std::string_view address) {
    if (address.size() < scheme.size()) return false;
    auto rest = address.substr(scheme.size());
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;
    auto host = authority;
    // Splits at the first colon; a second one lands in the port and fails there as a non-digit.
    if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        if (!is_port(authority.substr(colon + 1))) return false;
        host = authority.substr(0, colon);
    }
    if (host.empty() || host.size() > max_host_bytes) return false;
    std::size_t labels = 0;
    for (std::size_t start = 0;;) {
        auto dot = host.find('.', start);
        // A trailing dot leaves an empty last label, so "example.com." is refused.
        if (!is_label(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) return false;
        ++labels;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // A single label such as "localhost" is not enough.
    return labels >= 2;
}

}  // namespace quillfern::core::shared::web_address
