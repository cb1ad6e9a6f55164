/*
 * Pins down tokenize in both modes. Without whole, each character of the separators splits the
 * text, and empty tokens are dropped. With whole, the separator string splits only as a unit and
 * empty tokens survive, except before a leading separator. Tokens are appended to the caller's
 * vector.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basictools/stlutils.h"

namespace
{
using Tokens = std::vector<std::string>;

// Returns a fresh vector, so each case compares only its own tokens.
Tokens Tokenize(const std::string& text, const std::string& separators, bool whole)
{
    Tokens tokens;
    Velmora::stlutils::tokenize(text, tokens, separators, whole);
    return tokens;
}
} // namespace

TEST(TokenizeTest, Cases)
{
    struct Case
    {
        std::string text, separators;
        bool whole;
        Tokens expected;
    };
    // With whole, empty text still yields one empty token. An empty separator leaves the text as a
    // single token. In "a--b----c--", the four dashes are two separators, giving one empty token.
    const std::vector<Case> cases = {
        {"1.2.3", ".", false, {"1", "2", "3"}},
        {"..1..2.", ".", false, {"1", "2"}},
        {"", ".", false, {}},
        {"...", ".", false, {}},
        {"a b,c", " ,", false, {"a", "b", "c"}},
        {"a--b----c--", "--", true, {"a", "b", "", "c", ""}},
        {"--a", "--", true, {"a"}},
        {"", "--", true, {""}},
        {"abc", "--", true, {"abc"}},
        {"a-b", "", true, {"a-b"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Tokenize(c.text, c.separators, c.whole), c.expected) << c.text << " / " << c.separators;
}

TEST(TokenizeTest, AppendsWithoutClearing)
{
    Tokens tokens{"x"};
    Velmora::stlutils::tokenize("1.2", tokens, ".", false);
    EXPECT_EQ(tokens, (Tokens{"x", "1", "2"}));
}
