/*
 * Checks that RemoveCurrentDirSegments drops every "." segment from a path, and that
 * GetDyLibFullPath, called from this test, resolves to the same file as /proc/self/exe.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "basictools/sharedobject.h"

TEST(SharedObjectTest, ModulePathIsThisExecutable)
{
    EXPECT_EQ(Velmora::RemoveCurrentDirSegments("/a/./b/./c"), "/a/b/c");
    EXPECT_EQ(Velmora::RemoveCurrentDirSegments("/a/././b"), "/a/b");
    EXPECT_EQ(Velmora::RemoveCurrentDirSegments("/plain"), "/plain");
    const std::filesystem::path reported = Velmora::GetDyLibFullPath();
    EXPECT_EQ(std::filesystem::canonical(reported), std::filesystem::canonical("/proc/self/exe"));
}
