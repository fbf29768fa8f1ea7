#include "platform/win32/emulated/wide_exit_code.hpp"

#include "platform/win32/emulated/host_io.hpp"

#include <charconv>
#include <utility>

namespace quillfern::platform::win32::emulated {

std::optional<WideExitCodeChannel> WideExitCodeChannel::create() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base == '/' ? base : "/tmp") + "/quillfern-exit-XXXXXX";
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    std::string file = pattern + "/exit-code";
    return WideExitCodeChannel(std::move(pattern), std::move(file));
}

WideExitCodeChannel::WideExitCodeChannel(std::string folder, std::string file)
    : folder_(std::move(folder)), file_(std::move(file)) {}

WideExitCodeChannel::WideExitCodeChannel(WideExitCodeChannel&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), file_(std::exchange(other.file_, {})) {}

WideExitCodeChannel& WideExitCodeChannel::operator=(WideExitCodeChannel&& other) noexcept {
    if (this != &other) {
        remove();
        folder_ = std::exchange(other.folder_, {});
        file_ = std::exchange(other.file_, {});
    }
    return *this;
}

WideExitCodeChannel::~WideExitCodeChannel() { remove(); }

void WideExitCodeChannel::remove() {
    if (folder_.empty()) return;
    ::unlink(file_.c_str());
    ::rmdir(folder_.c_str());
    folder_.clear();
    file_.clear();
}

std::optional<std::uint32_t> WideExitCodeChannel::take() {
    if (file_.empty()) return std::nullopt;
    auto text = read_host_file(file_);
    ::unlink(file_.c_str());
    return text ? parse_wide_exit_code(*text) : std::nullopt;
}

std::optional<std::uint32_t> parse_wide_exit_code(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < -2'147'483'648LL || value > 4'294'967'295LL) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace quillfern::platform::win32::emulated
