#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "basictools/Digest.h"

using Velmora::Digest;

namespace
{
std::string HexOf(Digest::Algorithm algorithm, const std::string& bytes)
{
    Digest digest(algorithm);
    digest.Update(bytes.data(), bytes.size());
    return digest.HexDigest();
}
} // namespace

TEST(Digest, KnownDigests)
{
    struct Case
    {
        Digest::Algorithm algorithm;
        std::string bytes;
        std::string hex;
    };
    const Case cases[] = {
        {Digest::Algorithm::kMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {Digest::Algorithm::kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {Digest::Algorithm::kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {Digest::Algorithm::kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const Case& each : cases)
        EXPECT_EQ(HexOf(each.algorithm, each.bytes), each.hex) << each.bytes;
}

TEST(Digest, PiecesGiveTheDigestOfTheWholeAndTheDigestStartsOverAfterwards)
{
    const std::string whole = "The quick brown fox jumps over the lazy dog";
    for (const auto algorithm : {Digest::Algorithm::kMd5, Digest::Algorithm::kSha256})
    {
        Digest digest(algorithm);
        for (std::size_t at = 0; at < whole.size(); at += 5)
            digest.Update(whole.data() + at, std::min<std::size_t>(5, whole.size() - at));
        EXPECT_EQ(digest.HexDigest(), HexOf(algorithm, whole));
        digest.Update("abc", 3);
        EXPECT_EQ(digest.HexDigest(), HexOf(algorithm, "abc"));
    }
}

TEST(Digest, AMovedDigestKeepsItsBytes)
{
    Digest first(Digest::Algorithm::kSha256);
    first.Update("ab", 2);
    Digest second = std::move(first);
    second.Update("c", 1);
    EXPECT_EQ(second.GetAlgorithm(), Digest::Algorithm::kSha256);
    EXPECT_EQ(second.HexDigest(), HexOf(Digest::Algorithm::kSha256, "abc"));
}
