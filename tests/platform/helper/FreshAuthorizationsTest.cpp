/*
 * Tests the helper's store of one-use tokens that root grants, each tied to a user, a request type
 * and an image, with a limited lifetime and a limited count. Redeem must match every part exactly
 * and use the token up whether it accepts it or not; a full store drops its oldest token. Times
 * are passed in, so expiry is checked without waiting.
 */
#include <gtest/gtest.h>

#include "platform/helper/FreshAuthorizations.h"

namespace
{
using Velmora::Helper::FreshAuthorizations;
using Clock = FreshAuthorizations::Clock;
using Velmora::HelperProtocol::RequestType;
using namespace std::chrono_literals;

const std::string kToken(FreshAuthorizations::kLength, 'a');
const std::string kOtherToken(FreshAuthorizations::kLength, 'b');
constexpr uid_t kUser = 1000;
const std::string kImage(64, 'c');

TEST(FreshAuthorizations, AcceptsAGrantedTokenOnceForItsUserRequestTypeAndImageWithinItsLifetime)
{
    // One fixed grant time; each case redeems at granted plus its offset, so kLifetime minus 1ms
    // is still accepted and kLifetime exactly is refused.
    const Clock::time_point granted = Clock::now();
    const struct
    {
        const char* what;
        std::string grantedImage;
        RequestType grantedType;
        std::string presented;
        uid_t user;
        std::string image;
        Clock::duration after;
        bool accepted;
    } cases[] = {
        {"fresh", kImage, RequestType::kInstall, kToken, kUser, kImage, 0s, true},
        {"just before it expires", kImage, RequestType::kInstall, kToken, kUser, kImage,
         FreshAuthorizations::kLifetime - 1ms, true},
        {"expired", kImage, RequestType::kInstall, kToken, kUser, kImage, FreshAuthorizations::kLifetime, false},
        {"by another user", kImage, RequestType::kInstall, kToken, kUser + 1, kImage, 1s, false},
        {"root with the user's token", kImage, RequestType::kInstall, kToken, 0, kImage, 1s, false},
        {"never granted", kImage, RequestType::kInstall, kOtherToken, kUser, kImage, 1s, false},
        {"a prefix of it", kImage, RequestType::kInstall, kToken.substr(0, 16), kUser, kImage, 1s, false},
        {"none", kImage, RequestType::kInstall, "", kUser, kImage, 1s, false},
        {"for another image", kImage, RequestType::kInstall, kToken, kUser, std::string(64, 'd'), 1s, false},
        {"granted for no image", "", RequestType::kInstall, kToken, kUser, "", 1s, false},
        {"for another kind of request", kImage, RequestType::kGrant, kToken, kUser, kImage, 1s, false},
    };
    for (const auto& c : cases)
    {
        // A new store for each case, so no case's redemption can use up a token that a later case
        // needs.
        FreshAuthorizations authorizations;
        // The grant itself is always accepted, even with an empty image; refusal comes only at
        // Redeem.
        ASSERT_TRUE(authorizations.Grant(kToken, kUser, c.grantedType, c.grantedImage, granted));
        std::string refusal;
        EXPECT_EQ(c.accepted, authorizations.Redeem(c.presented, c.user, RequestType::kInstall, c.image,
                                                    granted + c.after, &refusal))
            << c.what;
        // A refusal reason is set exactly when Redeem refuses.
        EXPECT_EQ(c.accepted, refusal.empty()) << c.what << ": " << refusal;
        // Whatever the answer, what was presented cannot be used again.
        EXPECT_FALSE(
            authorizations.Redeem(c.presented, c.user, RequestType::kInstall, c.image, granted + c.after, &refusal))
            << c.what;
    }
}

TEST(FreshAuthorizations, TakesOnlyTokensOfTheRightLengthAndKeepsTheNewestWhenFull)
{
    FreshAuthorizations authorizations;
    const Clock::time_point now = Clock::now();
    EXPECT_FALSE(authorizations.Grant(std::string(FreshAuthorizations::kLength - 1, 'a'), kUser, RequestType::kInstall,
                                      kImage, now));
    EXPECT_FALSE(authorizations.Grant(std::string(FreshAuthorizations::kLength + 1, 'a'), kUser, RequestType::kInstall,
                                      kImage, now));

    // The decimal index padded with dots to kLength: for index 7, "7" followed by kLength minus 1
    // dots, so every index gives a distinct token of valid length.
    const auto token = [](std::size_t i) {
        std::string text = std::to_string(i);
        return text + std::string(FreshAuthorizations::kLength - text.size(), '.');
    };
    // kMaxHeld + 1 grants, each 1ms later than the one before: one more than the store holds.
    for (std::size_t i = 0; i <= FreshAuthorizations::kMaxHeld; ++i)
        ASSERT_TRUE(
            authorizations.Grant(token(i), kUser, RequestType::kInstall, kImage, now + std::chrono::milliseconds(i)));
    std::string refusal;
    // Only the oldest, token 0, was dropped; the next oldest and the newest are both still
    // redeemable.
    EXPECT_FALSE(authorizations.Redeem(token(0), kUser, RequestType::kInstall, kImage, now + 1s, &refusal));
    EXPECT_TRUE(authorizations.Redeem(token(1), kUser, RequestType::kInstall, kImage, now + 1s, &refusal)) << refusal;
    EXPECT_TRUE(authorizations.Redeem(token(FreshAuthorizations::kMaxHeld), kUser, RequestType::kInstall, kImage,
                                      now + 1s, &refusal))
        << refusal;
}
} // namespace
