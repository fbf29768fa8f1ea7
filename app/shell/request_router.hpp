#pragma once
// What both hosts do with a request of the web UI once their transport has delivered it: the session
// token check, application commands through the bridge, shell facilities, and the answer shapes.
#include "app/bridge/bridge.hpp"
#include "app/shell/facilities.hpp"
#include "core/shared/secret_token.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfern::app::shell {

inline constexpr std::string_view token_header = "x-quillfern-token";
inline constexpr std::size_t max_command_body_bytes = 16u * 1024u * 1024u;
inline constexpr std::size_t max_facility_body_bytes = 2u * 1024u * 1024u;

struct HostResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The session token (core/shared/secret_token.hpp): 64 lower-case hex digits; throws when the
// system's secure generator fails, as the shell cannot start without one.
std::string generate_session_token();

// Constant-time comparison of a presented token with the session token.
using core::shared::token_matches;

class RequestRouter {
public:
    RequestRouter(std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ShellFacilities> facilities,
                  std::string token);

    bool authorized(std::string_view presented) const { return token_matches(presented, token_); }

    // POST /ipc/<command>. `headers` carry lower-case names; only the command's own headers are passed on.
    // `done` may be called on another thread.
    void command(std::string_view name, std::string body, const std::map<std::string, std::string>& headers,
                 std::function<void(HostResponse)> done) const;
    // POST /shell/<facility>; runs on the calling thread.
    HostResponse facility(std::string_view name, std::string_view body) const;

    static HostResponse shell_error(int status, std::string text);
    static HostResponse from_bridge(const bridge::BridgeResponse& response);

private:
    std::shared_ptr<bridge::Bridge> bridge_;
    std::shared_ptr<ShellFacilities> facilities_;
    std::string token_;
};

}  // namespace quillfern::app::shell
