/*
 * Builds the web view's policy as a single string, with the caller's origin placed at {0} in both
 * the connect-src and img-src lists.
 */
#include "app/shell/identity.hpp"

#include <fmt/format.h>

namespace quillfern::app::shell {

std::string content_security_policy(std::string_view local_origin) {
    return fmt::format(
        "default-src 'self'; connect-src 'self' ipc: {0}; font-src 'self' data:; "
        "img-src 'self' asset: {0} data: blob:; object-src 'none'; script-src 'self'; "
        "style-src 'self' 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'",
        local_origin);
}

}  // namespace quillfern::app::shell
