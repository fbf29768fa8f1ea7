#pragma once
// The secret tokens that authenticate a peer on a local channel (the loopback host's session, the
// elevated helpers' channels): drawn in one place, compared in one way.
#include "core/shared/error.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace quillfern::core::shared {

inline constexpr std::size_t secret_token_bytes = 32;

// 256 random bits from the system's secure generator, as 64 lower-case hex digits; a built error
// (category Other) when the generator fails.
std::expected<std::string, IoError> generate_secret_token();

// Constant-time comparison of a presented token with the expected one (the time does not depend on
// where they differ); an empty expected token matches nothing.
bool token_matches(std::string_view presented, std::string_view expected);

}  // namespace quillfern::core::shared
