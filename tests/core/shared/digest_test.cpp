/*
 * Compares the BLAKE3 wrapper with the external `b3sum` tool, and the hex, domain and error
 * digests with known or hand-built results. It needs `b3sum` on the path and a writable `/tmp`.
 */
#include "core/shared/digest.hpp"

#include "core/shared/log.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <unistd.h>
#include <memory>
#include <string>

namespace digest_test {

using namespace quillfern::core::shared;

namespace {

// The `b3sum` tool is the oracle for our wrapper.
std::string b3sum_of(const std::string& bytes) {
    // Must be a writable array, since `mkstemp` replaces the X characters in place.
    char name[] = "/tmp/qf-b3-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    // The temporary stream is flushed and closed at the end of this statement, so the tool sees
    // the whole file.
    std::ofstream(name, std::ios::binary) << bytes;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((std::string("b3sum --no-names ") + name).c_str(), "r"), pclose);
    std::array<char, 128> buffer{};
    std::string out;
    while (pipe && fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
    std::remove(name);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace

TEST(Blake3, MatchesB3sum) {
    std::string large(1 << 20, '\0');
    // The cast keeps the low byte: index 8 gives 255, index 9 gives 286 and so 30.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 + 7);
    // 1025 bytes is one more than a BLAKE3 chunk of 1024, so the input spans two chunks.
    for (const std::string& input : {std::string(), std::string("abc"), std::string(1025, 'x'), large}) {
        EXPECT_EQ(hex_lower(blake3(input)), b3sum_of(input)) << input.size();
    }
}

TEST(Blake3, IncrementalEqualsOneShot) {
    Blake3Hasher hasher;
    hasher.update("hello ").update("world");
    EXPECT_EQ(hasher.finalize(), blake3("hello world"));
}

TEST(HexLower, ZeroPaddedLowerCase) {
    const std::uint8_t bytes[] = {0x00, 0x0F, 0xAB};
    EXPECT_EQ(hex_lower(bytes), "000fab");
    EXPECT_EQ(hex_lower(std::span<const std::uint8_t>()), "");
}

TEST(DomainDigest, LengthPrefixesFields) {
    // Moving a byte from one field to the next must change the digest.
    auto a = DomainDigest("quillfern.test.v1").field("ab").field("c").hex();
    auto b = DomainDigest("quillfern.test.v1").field("a").field("bc").hex();
    EXPECT_NE(a, b);
    Blake3Hasher manual;
    // The domain goes in without a length, and each field follows its own 64-bit little-endian
    // length.
    manual.update("quillfern.test.v1").update_u64_le(2).update("ab").update_u64_le(1).update("c");
    EXPECT_EQ(a, hex_lower(manual.finalize()));
}

TEST(ErrorDigest, TruncatesToDigits) {
    auto full = quillfern::core::log::error_digest("some error");
    EXPECT_EQ(full.size(), 64u);
    EXPECT_EQ(quillfern::core::log::error_digest("some error", 12), full.substr(0, 12));
}

}  // namespace digest_test
