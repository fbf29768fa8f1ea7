#pragma once
// Hands URLs and paths to the system's default handler.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quillfern::app::shell {

// Accepts a URL for the system handler when its scheme (case-insensitive) is one of `schemes`,
// it has no white space or control characters, and web URLs name a host.
bool is_openable_url(std::string_view url, std::span<const std::string_view> schemes);

// Schemes the web UI may open through the opener facility.
inline constexpr std::string_view opener_url_schemes[] = {"http", "https", "mailto"};
// Schemes of links that leave the window host for the system browser.
inline constexpr std::string_view external_link_schemes[] = {"http", "https", "mailto", "tel"};

std::expected<void, std::string> open_url_with_system(std::string_view url);
std::expected<void, std::string> open_path_with_system(const std::filesystem::path& path);

}  // namespace quillfern::app::shell
