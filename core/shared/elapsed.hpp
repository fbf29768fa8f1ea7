#pragma once
// Whole milliseconds of a monotonic interval, for the stage times of logs.
#include <chrono>
#include <cstdint>

namespace quillfern::core::shared {

// Whole milliseconds since `started` (truncated; 0 if the clock went backwards).
inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

}  // namespace quillfern::core::shared
