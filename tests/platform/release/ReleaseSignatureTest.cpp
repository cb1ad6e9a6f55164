// The release statement and the strict base64 reader.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/release/ReleaseSignature.h"

namespace
{
using namespace Velmora::Platform;

const std::string kSha256Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(ReleaseStatementTest, FormatLineThenOneFactPerLine)
{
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
    std::vector<ReleaseFacts> bad(8, good);
    bad[0].type = "";
    bad[1].sku = "ABC\nsize=1";
    bad[2].platform = "mac\r";
    bad[3].version = std::string("2.0\0", 4);
    bad[4].sha256 = kSha256Abc.substr(1);
    bad[5].sha256[0] = 'B';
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
    EXPECT_EQ("+/+/", EncodeBase64("\xfb\xff\xbf"));
}

} // namespace
