#pragma once
// Web addresses that rule files cite as their documentation.
#include <string_view>

namespace quillfern::core::shared::web_address {

// True when the text after "https://" begins with a host name: the authority (up to the first
// "/", "?" or "#") is a dotted domain name of letters, digits and inner hyphens, optionally
// followed by ":" and a port from 1 to 65535, and carries no user name. "https://",
// "https:///x", "https://:443/" and "https://user@example.org/" have no host in this sense; the
// scheme itself is not checked here.
bool has_host_after_https_scheme(std::string_view address);

}  // namespace quillfern::core::shared::web_address
