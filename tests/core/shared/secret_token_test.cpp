/*
 * Pins down the two halves of the token contract: the generator must give fresh 64-digit
 * lower-case hex text, and the comparison must accept only identical, non-empty text. The tests
 * share no state; the second builds its own token, so its cases stay the same on each run.
 */
#include "core/shared/secret_token.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace secret_token_test {

using quillfern::core::shared::generate_secret_token;
using quillfern::core::shared::token_matches;

TEST(SecretToken, IsSixtyFourLowerCaseHexDigitsAndFreshEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto token = generate_secret_token();
        ASSERT_TRUE(token);
        EXPECT_EQ(token->size(), 64u);
        EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
        // The set drops duplicates, so eight tokens leave a size of 8 only when no two are equal.
        seen.insert(*token);
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(SecretToken, MatchesOnlyTheSameTextExactly) {
    // 63 zeros and a final 'a' make 64 characters, and the letter gives the letter-case row
    // something to change.
    const std::string token = std::string(63, '0') + "a";
    struct Case {
        std::string presented;
        std::string expected;
        bool matches;
    };
    const Case cases[] = {
        {token, token, true},
        {"1" + token.substr(1), token, false},                 // differs in the first digit
        {token.substr(0, 63) + "b", token, false},            // differs in the last digit
        {std::string(63, '0') + "A", token, false},           // the case counts
        {token + "0", token, false},                          // longer
        {token.substr(0, 63), token, false},                  // a prefix
        {"", token, false},
        {"", "", false},                                      // no expected token: nothing matches
        {token, "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(token_matches(c.presented, c.expected), c.matches) << "'" << c.presented << "' vs '" << c.expected << "'";
}

}  // namespace secret_token_test
