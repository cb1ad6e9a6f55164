// The release statement, the strict base64 reader, release keys and keys files.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/release/ReleaseSignature.h"

namespace
{
using namespace Velmora::Platform;

// Lowercase hex of the SHA-256 of "abc", 64 characters, used as the valid digest in every
// statement below.
const std::string kSha256Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The statement is a version line followed by the six facts as key=value lines in a fixed order,
// each ending in a newline, including the last.
TEST(ReleaseStatementTest, FormatLineThenOneFactPerLine)
{
    // The size is 18446744073709551615, the largest 64-bit unsigned value, so it shows the size is
    // printed in full decimal without wrapping or a sign.
    EXPECT_EQ("velmora-release-statement 1\n"
              "type=soft\n"
              "sku=ABC\n"
              "platform=mac\n"
              "version=2.0.1\n"
              "size=18446744073709551615\n"
              "sha256=" +
                  kSha256Abc + "\n",
              ReleaseStatement({"soft", "ABC", "mac", "2.0.1", 18446744073709551615u, kSha256Abc}));
}

TEST(ReleaseStatementTest, FactsThatCannotBeSignedGiveNoStatement)
{
    const ReleaseFacts good{"soft", "ABC", "mac", "2.0", 10, kSha256Abc};
    // Eight copies of a valid set, each with exactly one field broken, so any non-empty result
    // points at the one check that let it through.
    std::vector<ReleaseFacts> bad(8, good);
    bad[0].type = "";
    bad[1].sku = "ABC\nsize=1";
    bad[2].platform = "mac\r";
    // An embedded NUL, built with an explicit length of 4 so the string really holds it.
    bad[3].version = std::string("2.0\0", 4);
    bad[4].sha256 = kSha256Abc.substr(1);
    // An uppercase hex digit is refused, so only lowercase hex is accepted as a digest.
    bad[5].sha256[0] = 'B';
    // A non-hex letter in the last position, after the other 63 characters pass.
    bad[6].sha256[63] = 'g';
    bad[7].version = "";
    for (const ReleaseFacts& facts : bad)
        EXPECT_EQ("", ReleaseStatement(facts)) << facts.type << "/" << facts.sku << "/" << facts.version;
}

TEST(ReleaseSignatureTest, Base64IsReadStrictly)
{
    struct Case
    {
        std::string text;
        std::optional<std::string> bytes;
    };
    // Each text is paired with its bytes, or with nullopt when it must be refused; the empty text
    // decodes to empty bytes rather than failing.
    const Case cases[] = {
        {"", std::string()},
        {"YQ==", std::string("a")},
        {"YWI=", std::string("ab")},
        {"YWJj", std::string("abc")},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"YQ=", std::nullopt},    // length
        {"YQ", std::nullopt},     // no padding
        {"Y===", std::nullopt},   // too much padding
        {"YR==", std::nullopt},   // bits beyond the byte are not zero
        {"Y Q==", std::nullopt},  // blank inside
        {" YWJj", std::nullopt},  // blank before
        {"YWJj\n", std::nullopt}, // line break after
        {"YW=j", std::nullopt},   // padding inside
        {"YWJ-", std::nullopt},   // URL-safe alphabet
        {"====", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.bytes, DecodeBase64(c.text)) << "'" << c.text << "'";
    // "+/+/" decodes to the three bytes given, so encoding them again must give back the same text
    // with the standard alphabet.
    EXPECT_EQ("+/+/", EncodeBase64("\xfb\xff\xbf"));
}

// A key and its signature of the one-byte message "r": the second Ed25519 test vector of
// RFC 8032. The first vector's key stands for a key of someone else.
const std::string kKey = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
const std::string kSignature =
    "kqAJqfDUyrhyDoILX2QlQKKye1QWUD+Ps3YiI+vbadoIWsHkPhWZbkWPNhPQ8R2MOHsurrQwKu6wDSkWErsMAA==";
const std::string kOtherKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

TEST(ReleaseSignatureTest, AKeyVerifiesOnlyItsOwnSignatureOfTheSameMessage)
{
    // value_or("") turns a decode failure into an empty signature, so the "its signature" case
    // would then fail.
    const std::string signature = DecodeBase64(kSignature).value_or("");
    std::string flipped = signature;
    // One bit in byte 10 is flipped, leaving the length at 64.
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    struct Case
    {
        const char* name;
        std::string key;
        std::string message;
        std::string signature;
        bool verified;
    };
    // Only the first case verifies; each of the others changes a single thing: the message, the
    // signature's bits or length, or the key.
    const Case cases[] = {
        {"its signature", kKey, "r", signature, true},
        {"another message", kKey, "s", signature, false},
        {"the message longer", kKey, "r\n", signature, false},
        {"a bit of the signature flipped", kKey, "r", flipped, false},
        {"the signature cut short", kKey, "r", signature.substr(0, 63), false},
        {"the signature with a byte more", kKey, "r", signature + '\0', false},
        {"no signature", kKey, "r", "", false},
        {"another key", kOtherKey, "r", signature, false},
    };
    for (const Case& c : cases)
    {
        // Every key here must parse, so a failed case points at Verifies and not at FromBase64.
        const std::optional<ReleaseKey> key = ReleaseKey::FromBase64(c.key);
        ASSERT_TRUE(key) << c.name;
        EXPECT_EQ(c.verified, key->Verifies(c.message, c.signature)) << c.name;
    }
}

TEST(ReleaseSignatureTest, AKeyIsTheStrictBase64OfExactly32Bytes)
{
    const std::optional<ReleaseKey> key = ReleaseKey::FromBase64(kKey);
    ASSERT_TRUE(key);
    // A parsed key encodes back to exactly its input text.
    EXPECT_EQ(kKey, key->ToBase64());
    // These are refused: 31 and 33 bytes, empty text, 43 characters plus "A" (44 characters with
    // no padding, so 33 bytes), a leading blank, and a 64-byte signature.
    for (const std::string& text : {EncodeBase64(std::string(31, 'k')), EncodeBase64(std::string(33, 'k')),
                                    std::string(), kKey.substr(0, 43) + "A", " " + kKey, kSignature})
        EXPECT_FALSE(ReleaseKey::FromBase64(text)) << "'" << text << "'";
}

TEST(ReleaseSignatureTest, KeysFileLinesSkipCommentsAndBlanksAndKeepTheirNumbers)
{
    const std::vector<std::pair<int, std::string>> expected = {
        {3, "first"}, {4, "second"}, {7, "third # not a comment"}};
    // Numbers count from 1 over every line, including skipped ones. Spaces, tabs and a trailing
    // carriage return are trimmed, and a line is a comment only when "#" is its first character
    // after trimming.
    EXPECT_EQ(expected, ReleaseKeyLines("# the keys\n"
                                        "\n"
                                        "  first \r\n"
                                        "\tsecond\n"
                                        "   # an indented comment\n"
                                        " \t\r\n"
                                        "third # not a comment"));
    // Empty text gives no lines.
    EXPECT_TRUE(ReleaseKeyLines("").empty());
}

} // namespace
