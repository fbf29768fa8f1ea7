/*
 * Carries the maintenance protocol's bytes over a loopback connection. Writes go out through one
 * send_all; reads block in a single receive until a deadline or stop callback is set, then become
 * a loop of short timed receives.
 */
#include "platform/helpers/system_maintenance/socket_stream.hpp"

#include <algorithm>

namespace quillfern::platform::system_maintenance_helper {

namespace {

constexpr std::uint32_t wsa_timed_out = 10060;
constexpr std::uint32_t operation_aborted = 995;
constexpr auto wait_slice = std::chrono::milliseconds(100);

}  // namespace

std::expected<void, core::shared::IoError> SocketWriter::write_all(std::span<const std::byte> bytes) {
    return connection_.send_all(bytes);
}

std::expected<std::size_t, core::shared::IoError> SocketSource::read_some(std::span<std::byte> buffer) {
    if (!deadline_ && !stop_) return connection_.receive(buffer);
    // Wait in short slices so that a stop request is seen; the deadline covers the whole connection.
    for (;;) {
        if (stop_ && stop_()) return std::unexpected(core::shared::IoError::from_windows(operation_aborted));
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wait_slice);
        if (deadline_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds::zero()) return std::unexpected(core::shared::IoError::from_windows(wsa_timed_out));
            // With 30 ms left this waits 30 ms instead of the full 100, so the last slice does not
            // run past the deadline.
            wait = std::min(wait, left);
        }
        auto got = connection_.receive(buffer, wait);
        // An expired slice only means that nothing has arrived yet; data and other errors go to
        // the caller.
        if (!got && got.error().windows_code == wsa_timed_out) continue;
        return got;
    }
}

}  // namespace quillfern::platform::system_maintenance_helper
