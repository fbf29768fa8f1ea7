#pragma once
// Verification of minisign signatures (Ed25519; the pre-hashed "ED" form and the legacy "Ed" form),
// used to check downloaded updates before anything is done with them.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillfern::app::shell {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// Accepts the public key file's text ("untrusted comment: ...\nRW..."), the Base64 text of that file,
// or the bare key line.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

// The most a signed file may hold (the largest update download).
inline constexpr std::uint64_t max_verified_file_bytes = 1'073'741'824;

// `signature` is the signature file's text or the Base64 text of that file. Checks the key id, the
// signature of the file's content and the global signature over the trusted comment.
std::expected<void, std::string> verify_minisign_file(const MinisignPublicKey& key, std::string_view signature,
                                                      const std::filesystem::path& file);

std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace quillfern::app::shell
