#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"
#include "tests/support/TestData.h"
#include "updatemanager/src/resources/Check.h"

using Velmora::Testing::Md5Of;
using Velmora::Testing::Pattern;
using Velmora::Testing::Sha256Of;
using Velmora::Testing::TempFolder;
using Velmora::UpdateManager::Check;

// Check reads a file 128 KiB at a time.
constexpr std::size_t kReadSize = 128 * 1024;

TEST(Check, DigestsOfAFileOfSeveralReadsWithAPartialLastOne)
{
    TempFolder folder;
    const std::string content = Pattern(3 * kReadSize + 5);
    const auto file = folder.Write("installer.dmg", content);
    EXPECT_EQ(Check::ComputeDigest(file, Velmora::Digest::Algorithm::kMd5), Md5Of(content));
    EXPECT_EQ(Check::ComputeDigest(file, Velmora::Digest::Algorithm::kSha256), Sha256Of(content));
    EXPECT_EQ(Check::ComputeSize(file), content.size());
}

TEST(Check, DigestsOfKnownContents)
{
    using Algorithm = Velmora::Digest::Algorithm;
    const struct
    {
        Algorithm algorithm;
        std::string content;
        std::string digest;
    } table[] = {
        {Algorithm::kMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {Algorithm::kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {Algorithm::kMd5, Pattern(8192), Md5Of(Pattern(8192))},
        {Algorithm::kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {Algorithm::kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    TempFolder folder;
    for (const auto& row : table)
        EXPECT_EQ(Check::ComputeDigest(folder.Write("file", row.content), row.algorithm), row.digest)
            << row.content.size() << " bytes";
}

TEST(Check, MissingFilesAndFolders)
{
    TempFolder folder;
    EXPECT_EQ(Check::ComputeSize(folder.Path("missing")), 0u);
    EXPECT_EQ(Check::ComputeDigest(folder.Path("missing"), Velmora::Digest::Algorithm::kMd5), "");
    EXPECT_EQ(Check::ComputeDigest(folder.Path("missing"), Velmora::Digest::Algorithm::kSha256), "");
    EXPECT_EQ(Check::ComputeSize(folder.Path("")), 0u);
    EXPECT_EQ(Check::ComputeSize(folder.Write("empty", "")), 0u);
}
