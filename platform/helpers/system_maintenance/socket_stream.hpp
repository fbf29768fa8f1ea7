#pragma once
// The maintenance protocol's byte streams over a loopback connection (the shared socket wrapper
// of platform/win32/loopback_sockets.hpp).
#include "platform/helpers/system_maintenance/protocol.hpp"
#include "platform/win32/loopback_sockets.hpp"

#include <chrono>
#include <functional>
#include <optional>

namespace quillfern::platform::system_maintenance_helper {

// Writes whole messages to a connection.
class SocketWriter final : public MessageWriter {
public:
    explicit SocketWriter(win32::LoopbackConnection connection) : connection_(std::move(connection)) {}
    std::expected<void, core::shared::IoError> write_all(std::span<const std::byte> bytes) override;

private:
    win32::LoopbackConnection connection_;
};

// Reads a connection without a limit in time, or up to a deadline for the whole connection (later
// reads fail with 10060, timed out, once it has passed), asking `stop` between waits (995,
// aborted, once it says so).
class SocketSource final : public ByteSource {
public:
    explicit SocketSource(win32::LoopbackConnection connection) : connection_(std::move(connection)) {}
    std::expected<std::size_t, core::shared::IoError> read_some(std::span<std::byte> buffer) override;
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
    void set_stop(std::function<bool()> stop) { stop_ = std::move(stop); }

private:
    win32::LoopbackConnection connection_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::function<bool()> stop_;
};

}  // namespace quillfern::platform::system_maintenance_helper
