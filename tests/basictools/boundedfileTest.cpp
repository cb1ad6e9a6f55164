#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "basictools/boundedfile.h"
#include "tests/support/TempFolder.h"

TEST(BoundedFileTest, WhatIsReadAndWhatIsRefused)
{
    using Velmora::BoundedRead;
    Velmora::Testing::TempFolder folder;
    folder.Write("small.json", "{}");
    folder.Write("large.json", std::string(11, ' '));
    ASSERT_EQ(mkfifo(folder.Path("pipe").c_str(), 0600), 0);
    struct Case
    {
        boost::filesystem::path path;
        BoundedRead expected;
    };
    const Case cases[] = {
        {folder.Path("small.json"), BoundedRead::kRead},
        {folder.Path("large.json"), BoundedRead::kTooLarge},
        {folder.Path("pipe"), BoundedRead::kNotARegularFile},
        {folder.Path(""), BoundedRead::kNotARegularFile},
        {folder.Path("absent.json"), BoundedRead::kCannotOpen},
        {folder.Path("small.json/below"), BoundedRead::kCannotOpen},
        {boost::filesystem::path(), BoundedRead::kCannotOpen},
    };
    for (const Case& item : cases)
    {
        std::string bytes = "stale";
        EXPECT_EQ(Velmora::ReadBoundedFile(item.path, 10, bytes), item.expected) << item.path;
        if (item.expected == BoundedRead::kRead)
        {
            EXPECT_EQ(bytes, "{}");
        }
    }
}
