/*
 * Tests the build tree's open tool against an xdg-open script placed first on PATH. With -W, open
 * must not return before the opener has finished. The second test expects success under -W when
 * PATH offers no opener, and a non-zero status for a missing path without -W.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/platform/PlatformTestSupport.h"

using namespace Velmora::PlatformTesting;

namespace
{
TEST(OpenTool, HandsThePathToTheDesktopOpenerAndWaitsForIt)
{
    TempFolder folder;
    const fs::path opened = folder.Path("opened");
    // The script sleeps before writing, so the file holds the path only if open waited for the
    // script to finish.
    WriteFile(folder.Path("bin") / "xdg-open", "#!/bin/sh\nsleep 0.2\nprintf '%s' \"$1\" > " + opened.string() + "\n");
    ::chmod((folder.Path("bin") / "xdg-open").c_str(), 0755);
    // The space in the name checks that the path reaches the opener as a single argument.
    const std::string path = (folder.Path("Product 1.pkg")).string();

    const ProgramResult result =
        RunProgram({Tool("open"), "-W", path}, std::vector<std::string>{"PATH=" + (folder.Path("bin")).string() + ":/bin"});
    EXPECT_EQ(0, result.status);
    EXPECT_EQ(path, ReadFile(opened));  // written before open returned
}

TEST(OpenTool, SucceedsWithoutAnOpener)
{
    TempFolder folder;
    EXPECT_EQ(0, RunProgram({Tool("open"), "-W", "/nowhere"},
                            std::vector<std::string>{"PATH=" + folder.Path("empty").string()})
                     .status);
    EXPECT_NE(0, RunProgram({Tool("open"), "/nowhere"}).status);
}
} // namespace
