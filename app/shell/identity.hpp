#pragma once
// Who the desktop application is: product name, version, identifier, the main window's
// configuration and the content-security policy of its web view.
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::app::shell {

inline constexpr std::string_view product_name = "Quillfern";
inline constexpr std::string_view app_version = "1.0.8";
// Names the application's folders under the user's data folders and keys the single-instance guard.
inline constexpr std::string_view app_identifier = "app.quillfern.desktop";
inline constexpr std::string_view app_distribution = "installed";
// Log target of the shell's own records.
inline constexpr std::string_view shell_log_target = "quillfern_lib";

struct WindowConfig {
    std::string_view label;
    std::string_view title;
    std::string_view content;
    int width = 0;
    int height = 0;
    std::optional<int> min_width;
    std::optional<int> min_height;
};

inline constexpr std::string_view main_window_label = "main";

// The windows the application creates (there is one).
inline const WindowConfig& main_window_config() {
    static const WindowConfig config{main_window_label, product_name, "index.html", 1280, 800, 1000, 700};
    return config;
}

// The web view's content-security policy; `local_origin` is the origin the host serves the UI and its
// command channel from ("http://127.0.0.1:<port>", "quillfern://app").
std::string content_security_policy(std::string_view local_origin);

}  // namespace quillfern::app::shell
