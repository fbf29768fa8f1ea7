#include "platform/win32/emulated/identity_registry.hpp"

namespace quillfern::platform::win32::emulated {

std::uint64_t file_reference_of(const HostStat& st, std::uint64_t drive_device) {
    const std::uint64_t index = st.dev == drive_device ? st.ino : st.ino ^ (st.dev << 40);
    return index + reserved_records;
}

void IdentityRegistry::remember(char drive, std::uint64_t reference, std::string host_path) {
    std::lock_guard lock(mutex_);
    auto& paths = paths_[drive];
    auto found = paths.find(reference);
    if (found != paths.end()) {
        found->second = std::move(host_path);
        return;
    }
    if (size_ >= limit_) {
        paths_.clear();
        size_ = 0;
    }
    paths_[drive].emplace(reference, std::move(host_path));
    ++size_;
}

std::optional<std::string> IdentityRegistry::host_path(char drive, std::uint64_t reference) const {
    std::lock_guard lock(mutex_);
    auto paths = paths_.find(drive);
    if (paths == paths_.end()) return std::nullopt;
    auto found = paths->second.find(reference);
    if (found == paths->second.end()) return std::nullopt;
    return found->second;
}

}  // namespace quillfern::platform::win32::emulated
