/*
 * Tests that ParseUser takes only 1 to 10 plain decimal digits whose value is at most 4294967294,
 * refusing signs, blanks, hex, a trailing newline and overflow.
 */
#include "platform/system/UserId.h"

#include <gtest/gtest.h>

namespace
{
using Velmora::Platform::ParseUser;

TEST(UserId, TakesDecimalDigitsOfAUserAndNothingElse)
{
    const struct
    {
        const char* text;
        bool taken;
        uid_t user;
    } cases[] = {
        {"0", true, 0},           {"1000", true, 1000},
        {"0065534", true, 65534}, {"4294967294", true, 4294967294u},
        {"4294967295", false, 0},                            // -1: no user
        {"4294967296", false, 0},                            // beyond 32 bits
        {"9999999999", false, 0}, {"00000000001", false, 0}, // more than 10 digits
        {"", false, 0},           {"-1", false, 0},
        {"+5", false, 0},         {" 5", false, 0},
        {"5\n", false, 0},        {"root", false, 0},
        {"0x10", false, 0},
    };
    for (const auto& c : cases)
    {
        // When taken, the preset 12345 must be replaced by the parsed value; on refusal the output
        // is left unchecked.
        uid_t user = 12345;
        EXPECT_EQ(c.taken, ParseUser(c.text, &user)) << c.text;
        if (c.taken)
            EXPECT_EQ(c.user, user) << c.text;
    }
}
} // namespace
