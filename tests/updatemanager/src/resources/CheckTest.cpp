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
    const std::string checksum = Check::ComputeDigest(file, Velmora::Digest::Algorithm::kMd5);
    EXPECT_EQ(checksum, Md5Of(content));
    EXPECT_EQ(checksum.size(), 32u);
    EXPECT_EQ(checksum.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(Check::ComputeSize(file), 3u * 8192 + 5);
}

TEST(Check, ChecksumOfKnownContents)
{
    TempFolder folder;
    EXPECT_EQ(Check::ComputeDigest(folder.Write("empty", ""), Velmora::Digest::Algorithm::kMd5),
              "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Check::ComputeDigest(folder.Write("abc", "abc"), Velmora::Digest::Algorithm::kMd5),
              "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Check::ComputeDigest(folder.Write("chunk", Pattern(8192)), Velmora::Digest::Algorithm::kMd5),
              Md5Of(Pattern(8192)));
}

TEST(Check, MissingFilesAndFolders)
{
    TempFolder folder;
    EXPECT_EQ(Check::ComputeSize(folder.Path("missing")), 0u);
    EXPECT_EQ(Check::ComputeDigest(folder.Path("missing"), Velmora::Digest::Algorithm::kMd5), "");
    EXPECT_EQ(Check::ComputeSize(folder.Path("")), 0u);
    EXPECT_EQ(Check::ComputeSize(folder.Write("empty", "")), 0u);
}
