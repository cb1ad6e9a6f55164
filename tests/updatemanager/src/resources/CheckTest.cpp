#include <string>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"
#include "tests/support/TestData.h"
#include "updatemanager/src/resources/Check.h"

using Velmora::Testing::Md5Of;
using Velmora::Testing::Pattern;
using Velmora::Testing::TempFolder;
using Velmora::UpdateManager::Check;

TEST(Check, ChecksumOfAFileWithAPartialLastChunk)
{
    TempFolder folder;
    const std::string content = Pattern(3 * 8192 + 5);
    const auto file = folder.Write("installer.dmg", content);
    const std::string checksum = Check::ComputeChecksum(file);
    EXPECT_EQ(checksum, Md5Of(content));
    EXPECT_EQ(checksum.size(), 32u);
    EXPECT_EQ(checksum.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(Check::ComputeSize(file), 3u * 8192 + 5);
}

TEST(Check, ChecksumOfKnownContents)
{
    TempFolder folder;
    EXPECT_EQ(Check::ComputeChecksum(folder.Write("empty", "")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Check::ComputeChecksum(folder.Write("abc", "abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Check::ComputeChecksum(folder.Write("chunk", Pattern(8192))), Md5Of(Pattern(8192)));
}

TEST(Check, MissingFilesAndFolders)
{
    TempFolder folder;
    EXPECT_EQ(Check::ComputeSize(folder.Path("missing")), 0u);
    EXPECT_EQ(Check::ComputeChecksum(folder.Path("missing")), "");
    EXPECT_EQ(Check::ComputeSize(folder.Path("")), 0u);
    EXPECT_EQ(Check::ComputeSize(folder.Write("empty", "")), 0u);
}

TEST(Check, Sha256OfKnownContents)
{
    TempFolder folder;
    EXPECT_EQ(Check::ComputeSha256(folder.Write("abc", "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Check::ComputeSha256(folder.Write("empty", "")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Check::ComputeSha256(folder.Path("missing")), "");
}
