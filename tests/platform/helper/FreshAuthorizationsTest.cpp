#include <gtest/gtest.h>

#include "platform/helper/FreshAuthorizations.h"

namespace
{
using Velmora::Helper::FreshAuthorizations;
using Clock = FreshAuthorizations::Clock;
using namespace std::chrono_literals;

const std::string kToken(FreshAuthorizations::kLength, 'a');
const std::string kOtherToken(FreshAuthorizations::kLength, 'b');
constexpr uid_t kUser = 1000;

TEST(FreshAuthorizations, AcceptsAGrantedTokenOnceForItsUserWithinItsLifetime)
{
    const Clock::time_point granted = Clock::now();
    const struct
    {
        const char* what;
        std::string presented;
        uid_t user;
        Clock::duration after;
        bool accepted;
    } cases[] = {
        {"fresh", kToken, kUser, 0s, true},
        {"just before it expires", kToken, kUser, FreshAuthorizations::kLifetime - 1ms, true},
        {"expired", kToken, kUser, FreshAuthorizations::kLifetime, false},
        {"by another user", kToken, kUser + 1, 1s, false},
        {"root with the user's token", kToken, 0, 1s, false},
        {"never granted", kOtherToken, kUser, 1s, false},
        {"a prefix of it", kToken.substr(0, 16), kUser, 1s, false},
        {"none", "", kUser, 1s, false},
    };
    for (const auto& c : cases)
    {
        FreshAuthorizations authorizations;
        ASSERT_TRUE(authorizations.Grant(kToken, kUser, granted));
        std::string refusal;
        EXPECT_EQ(c.accepted, authorizations.Redeem(c.presented, c.user, granted + c.after, &refusal)) << c.what;
        EXPECT_EQ(c.accepted, refusal.empty()) << c.what << ": " << refusal;
        // Whatever the answer, what was presented cannot be used again.
        EXPECT_FALSE(authorizations.Redeem(c.presented, c.user, granted + c.after, &refusal)) << c.what;
    }
}

TEST(FreshAuthorizations, TakesOnlyTokensOfTheRightLengthAndKeepsTheNewestWhenFull)
{
    FreshAuthorizations authorizations;
    const Clock::time_point now = Clock::now();
    EXPECT_FALSE(authorizations.Grant(std::string(FreshAuthorizations::kLength - 1, 'a'), kUser, now));
    EXPECT_FALSE(authorizations.Grant(std::string(FreshAuthorizations::kLength + 1, 'a'), kUser, now));

    const auto token = [](std::size_t i) {
        std::string text = std::to_string(i);
        return text + std::string(FreshAuthorizations::kLength - text.size(), '.');
    };
    for (std::size_t i = 0; i <= FreshAuthorizations::kMaxHeld; ++i)
        ASSERT_TRUE(authorizations.Grant(token(i), kUser, now + std::chrono::milliseconds(i)));
    std::string refusal;
    EXPECT_FALSE(authorizations.Redeem(token(0), kUser, now + 1s, &refusal));
    EXPECT_TRUE(authorizations.Redeem(token(1), kUser, now + 1s, &refusal)) << refusal;
    EXPECT_TRUE(authorizations.Redeem(token(FreshAuthorizations::kMaxHeld), kUser, now + 1s, &refusal)) << refusal;
}
} // namespace
