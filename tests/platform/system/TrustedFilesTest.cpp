/*
 * Tests TrustedFiles as root on a tree whose folders, links and files differ in owner and mode.
 * OpenFolder and OpenFile must give a valid descriptor exactly when every step of the path can be
 * changed by root alone. A folder made by OpenFolder must be root's with mode 0755 whatever the
 * umask. ReplaceEntry must write a new regular file without following a link at the entry's name
 * or at its side name.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "basictools/DescriptorWrite.h"
#include "platform/system/TrustedFiles.h"
#include "tests/support/PlatformTestSupport.h"

using namespace Velmora::Platform;
using namespace Velmora::PlatformTesting;

namespace
{
// A user id other than root's, used as the owner of the files that must not be trusted.
constexpr uid_t kNobody = 65534;

// Folders and links as root and another user leave them; which can be trusted.
TEST(TrustedFiles, OnlyWhatRootAloneCanChangeIsTrusted)
{
    // Handing files to another owner with chown needs root, so without it the test is skipped.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own and hand out files";
    TempFolder top;
    const fs::path base = top.Path("base");
    fs::create_directories(base / "root" / "inner");
    fs::create_directories(base / "shared" / "roots"); // like /tmp: all may write, sticky
    ::chmod((base / "shared").c_str(), 01777);
    fs::create_directories(base / "group");
    ::chmod((base / "group").c_str(), 0775);
    fs::create_directories(base / "users");
    ::chown((base / "users").c_str(), kNobody, kNobody);
    fs::create_directory_symlink(base / "root", base / "root-link");
    fs::create_directory_symlink(base / "root", base / "shared" / "users-link");
    ::lchown((base / "shared" / "users-link").c_str(), kNobody, kNobody);
    fs::create_directory_symlink("../root/inner", base / "shared" / "relative-link");
    WriteFile(base / "root" / "program", "#!/bin/sh\n");
    WriteFile(base / "root" / "open-program", "#!/bin/sh\n");
    ::chmod((base / "root" / "open-program").c_str(), 0666);
    WriteFile(base / "users" / "program", "#!/bin/sh\n");
    OpenToAll(top.Path("."), base);

    const struct
    {
        fs::path path;
        bool trusted;
    } folders[] = {
        {base / "root" / "inner", true},
        {base / "root-link" / "inner", true},
        {base / "shared" / "roots", true},         // through a sticky folder
        {base / "shared" / "relative-link", true}, // a link of root's in it
        {base / "root" / ".." / "root", true},
        {base / "shared", false},                // written into: all can write it
        {base / "shared" / "users-link", false}, // a link the user planted
        {base / "group", false},
        {base / "users", false},
        {base / "missing", false},
        {base / "root" / "program", false},
    };
    for (const auto& c : folders)
    {
        std::string error;
        EXPECT_EQ(c.trusted, TrustedFiles::OpenFolder(c.path, false, &error).Valid()) << c.path << ": " << error;
        // The error text must be empty exactly when the open succeeds, so no failure goes without
        // a reason.
        EXPECT_EQ(c.trusted, error.empty()) << c.path << ": " << error;
    }

    const struct
    {
        fs::path path;
        bool trusted;
    } files[] = {
        {base / "root" / "program", true},
        {base / "root-link" / "program", true},
        {base / "root" / "open-program", false},
        {base / "users" / "program", false},
        {base / "shared" / "users-link" / "program", false},
        {base / "root" / "inner", false},
    };
    for (const auto& c : files)
    {
        std::string error;
        EXPECT_EQ(c.trusted, TrustedFiles::OpenFile(c.path, &error).Valid()) << c.path << ": " << error;
    }
}

TEST(TrustedFiles, MadeFoldersAreRootsAloneWhateverTheUmask)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    TempFolder top;
    const mode_t former = ::umask(0);
    std::string error;
    // umask(0) would let default modes through unmasked, so the 0755 checked below must come from
    // OpenFolder itself.
    const bool made = TrustedFiles::OpenFolder(top.Path("a") / "b" / "c", true, &error).Valid();
    ::umask(former);
    ASSERT_TRUE(made) << error;
    for (const fs::path& folder : {top.Path("a"), top.Path("a") / "b", top.Path("a") / "b" / "c"})
    {
        struct stat info = {};
        ASSERT_EQ(0, ::stat(folder.c_str(), &info));
        // The 07777 mask also checks that no setuid, setgid or sticky bit is set.
        EXPECT_EQ(0755u, info.st_mode & 07777) << folder;
        EXPECT_EQ(0u, info.st_uid) << folder;
    }
}

TEST(TrustedFiles, ReplacingAnEntryNeverWritesThroughALink)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    TempFolder top;
    const fs::path secret = top.Write("secret", "secret\n");
    ::chmod(secret.c_str(), 0600);
    fs::create_directories(top.Path("folder"));
    // Links to secret sit at both "record" and "record.partial", so writing through either name
    // would change secret.
    fs::create_symlink(secret, top.Path("folder") / "record.partial");
    fs::create_symlink(secret, top.Path("folder") / "record");
    std::string error;
    const FileDescriptor folder = TrustedFiles::OpenFolder(top.Path("folder"), false, &error);
    ASSERT_TRUE(folder.Valid()) << error;
    ASSERT_TRUE(TrustedFiles::ReplaceEntry(
        folder.Get(), "record", 0644, [](int file) { return Velmora::WriteAll(file, "new\n"); }, &error))
        << error;
    // Contents and mode of secret are unchanged, so neither link was written through.
    EXPECT_EQ("secret\n", ReadFile(secret));
    struct stat info = {};
    ::stat(secret.c_str(), &info);
    EXPECT_EQ(0600u, info.st_mode & 07777);
    EXPECT_EQ("new\n", ReadFile(top.Path("folder") / "record"));
    EXPECT_FALSE(fs::is_symlink(top.Path("folder") / "record"));
    // symlink_status does not follow links, so this checks that no partial entry of any kind is
    // left.
    EXPECT_FALSE(fs::exists(fs::symlink_status(top.Path("folder") / "record.partial")));
}
} // namespace
