#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"
#include "updatemanager/src/resources/AppendingFile.h"
#include "updatemanager/src/resources/Check.h"

using Velmora::Testing::TempFolder;
using Velmora::UpdateManager::AppendingFile;
using Velmora::UpdateManager::Check;

TEST(AppendingFile, AppendsAndKnowsItsPosition)
{
    TempFolder folder;
    const auto file = folder.Write("partial", "12345");
    AppendingFile output(file);
    EXPECT_EQ(output.tellp(), 5);
    output.write("678", 3);
    output << '9';
    EXPECT_TRUE(output.good());
    EXPECT_EQ(output.tellp(), 9);
    output.Close();
    EXPECT_EQ(Check::ComputeDigest(file, Velmora::Digest::Algorithm::kMd5),
              Check::ComputeDigest(folder.Write("whole", "123456789"), Velmora::Digest::Algorithm::kMd5));
}

TEST(AppendingFile, CreatesAMissingFileAndTruncates)
{
    TempFolder folder;
    const auto file = folder.Path("new");
    AppendingFile output(file);
    output.write("abc", 3);
    output.Truncate();
    EXPECT_EQ(output.tellp(), 0);
    output.write("de", 2);
    EXPECT_EQ(output.tellp(), 2);
    output.Close();
    EXPECT_EQ(Check::ComputeSize(file), 2u);
}

TEST(AppendingFile, AFileThatCannotBeOpenedTakesNothing)
{
    TempFolder folder;
    AppendingFile output(folder.Path("missing folder") / "file");
    output.write("abc", 3);
    EXPECT_TRUE(output.bad());
    EXPECT_EQ(output.tellp(), -1);
}

// A link is not followed and a pipe is not waited on: only a regular file takes bytes.
TEST(AppendingFile, WhatIsNotARegularFileTakesNothing)
{
    TempFolder folder;
    const auto target = folder.Write("target", "keep");
    const auto link = folder.Path("link");
    boost::filesystem::create_symlink(target, link);
    const auto pipe = folder.Path("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const auto& path : {link, pipe})
    {
        AppendingFile output(path);
        output.write("abc", 3);
        output.Truncate();
        EXPECT_TRUE(output.bad()) << path;
    }
    EXPECT_EQ(Check::ComputeSize(target), 4u);
}
