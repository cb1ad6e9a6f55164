#include "platform/system/FolderNames.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/system/FileDescriptor.h"
#include "tests/support/PlatformTestSupport.h"

namespace
{
using namespace Velmora::PlatformTesting;
using Velmora::Platform::FileDescriptor;
using Velmora::Platform::FolderNames;

// Every name, files, folders and links alike, but "." and ".."; the folder's descriptor
// stays usable and no descriptor is left open, listed or not.
TEST(FolderNames, ListsEveryEntryOnceAndKeepsNoDescriptor)
{
    TempFolder folder;
    WriteFile(folder.Path("a file"), "x");
    fs::create_directories(folder.Path("a folder"));
    fs::create_symlink("/etc/passwd", folder.Path("a link"));
    const FileDescriptor held(::open(folder.Path(".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const FileDescriptor file(::open(folder.Path("a file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.Valid() && file.Valid());
    const int next = ::dup(0);
    ::close(next);

    for (int round = 0; round < 2; ++round)
    {
        std::vector<std::string> names;
        ASSERT_TRUE(FolderNames(held.Get(), &names));
        std::sort(names.begin(), names.end());
        EXPECT_EQ((std::vector<std::string>{"a file", "a folder", "a link"}), names);
    }
    std::vector<std::string> names;
    EXPECT_FALSE(FolderNames(file.Get(), &names));
    EXPECT_FALSE(FolderNames(-1, &names));
    EXPECT_TRUE(names.empty());
    // The lowest free descriptor is the one it was before: none was kept.
    const int after = ::dup(0);
    ::close(after);
    EXPECT_EQ(next, after);
}
} // namespace
