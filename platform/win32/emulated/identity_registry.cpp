#include "platform/win32/emulated/identity_registry.hpp"

namespace quillfern::platform::win32::emulated {

namespace {

// The sequence number of an entry born at `birth`: its seconds and nanoseconds mixed (splitmix64's
// finaliser), so that entries born apart in time differ in all 16 bits alike.
std::uint64_t sequence_of(const std::optional<HostTime>& birth) {
    if (!birth) return 0;
    std::uint64_t mixed = static_cast<std::uint64_t>(birth->seconds) * 1'000'000'000u + birth->nanoseconds;
    mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ull;
    mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebull;
    return (mixed ^ (mixed >> 31)) >> sequence_shift;
}

}  // namespace

std::uint64_t file_reference_of(const HostStat& st, std::uint64_t drive_device) {
    const std::uint64_t index = st.dev == drive_device ? st.ino : st.ino ^ (st.dev << 40);
    return (index + reserved_records) ^ (sequence_of(st.btime) << sequence_shift);
}

void IdentityRegistry::remember(char drive, std::uint64_t reference, std::string host_path) {
    std::lock_guard lock(mutex_);
    auto& paths = paths_[drive];
    if (auto found = paths.find(reference); found != paths.end()) {
        bytes_ -= found->second.capacity();
        paths.erase(found);
        --size_;
    }
    if (host_path.capacity() > bytes_limit) return;  // none is kept rather than the one it had before
    if (size_ >= limit_ || bytes_ + host_path.capacity() > bytes_limit) {
        paths_.clear();
        size_ = 0;
        bytes_ = 0;
    }
    bytes_ += host_path.capacity();  // what the path takes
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
