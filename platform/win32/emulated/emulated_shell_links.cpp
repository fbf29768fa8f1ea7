/*
 * Loads a .lnk file through the emulated file system and answers path, argument and description
 * queries from its decoded data. The loader reads the whole file into memory, up to a size limit,
 * and parses it once. The link object it returns owns the parsed data and does not touch the file
 * again. Each query cuts its text to the capacity the caller names.
 */
#include "platform/win32/emulated/emulated_shell_links.hpp"

#include <array>
#include <vector>

namespace quillfern::platform::win32::emulated {

namespace {

namespace fs = core::filesystem;

constexpr std::uint64_t max_link_bytes = 16u * 1024 * 1024;

// The capacity includes the terminating null, as in a Windows buffer: 260 keeps at most 259 units.
// Zero is handled first because `capacity - 1` would wrap around and keep the whole text.
std::u16string cut(const std::u16string& text, std::uint32_t capacity) {
    if (capacity == 0) return {};
    return text.substr(0, capacity - 1);
}

class EmulatedShellLink final : public ShellLink {
public:
    explicit EmulatedShellLink(ShellLinkData data) : data_(std::move(data)) {}
    ComResult<std::u16string> path(std::uint32_t capacity, std::uint32_t flags) override {
        // slgp_rawpath prefers the environment form of the target. Without the flag the link-info
        // path comes first and the environment form is only the fallback.
        if (data_.environment_target && !data_.environment_target->empty()) {
            if (flags & slgp_rawpath) return cut(*data_.environment_target, capacity);
        }
        if (data_.link_info_path && !data_.link_info_path->empty()) return cut(*data_.link_info_path, capacity);
        if (data_.environment_target && !data_.environment_target->empty()) return cut(*data_.environment_target, capacity);
        return std::u16string();  // S_FALSE: no path (a link of an ID list only)
    }
    ComResult<std::u16string> arguments(std::uint32_t capacity) override { return cut(data_.arguments.value_or(u""), capacity); }
    ComResult<std::u16string> description(std::uint32_t capacity) override {
        return cut(data_.description.value_or(u""), capacity);
    }

private:
    ShellLinkData data_;
};

}  // namespace

ComResult<std::unique_ptr<ShellLink>> EmulatedShellLinks::load(const fs::WindowsPath& path, std::uint32_t) {
    if (auto code = files_->state()->faults.check("shell_link_load", path.text())) return std::unexpected(hresult_of_code(*code));
    auto handle = files_->create_file(path, fs::OpenRequest::read_data());
    if (!handle) return std::unexpected(hresult_of_code(handle.error().windows_code.value_or(31)));
    std::vector<std::byte> bytes;
    std::array<std::byte, 64 * 1024> chunk{};
    while (true) {
        auto read = files_->read_file(*handle, chunk);
        if (!read) return std::unexpected(hresult_of_code(read.error().windows_code.value_or(30)));
        if (*read == 0) break;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*read));
        // Checked after each append, so the buffer passes the limit by at most one 64 KiB chunk
        // before the load fails.
        if (bytes.size() > max_link_bytes) return std::unexpected(e_fail);
    }
    auto data = parse_shell_link(bytes);
    if (!data) return std::unexpected(e_fail);
    return std::make_unique<EmulatedShellLink>(std::move(*data));
}

}  // namespace quillfern::platform::win32::emulated
