/*
 * Checks the behaviour of the disk image commands found through Tool, run as external programs via
 * RunProgram. SetUp builds an image from a source folder with hdiutil create. attach mounts it
 * read-only at a chosen point, and both hdiutil detach and umount -f remove the mount. Failure
 * cases check that a failed attach reports an "hdiutil: " error and leaves no mount point behind.
 * They also check that umount refuses paths attach did not mount, leaving their files in place.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/platform/PlatformTestSupport.h"

using namespace Velmora::PlatformTesting;

namespace
{
class DiskImageToolsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The source holds a top-level file, a nested file and a relative symlink, so the mounted
        // copy can be checked for contents, subfolders and links.
        WriteFile(Source() / "Product.pkg", "package bytes");
        WriteFile(Source() / "Extras" / "readme.txt", "read me");
        fs::create_symlink("Extras/readme.txt", Source() / "readme-link");
        // An ASSERT in SetUp stops each test at once if the image cannot be created.
        ASSERT_EQ(0, RunProgram({Tool("hdiutil"), "create", "-srcfolder", Source().string(), Image().string()}).status);
    }

    fs::path Source() const { return mFolder.Path("source"); }
    fs::path Image() const { return mFolder.Path("Product.dmg"); }
    // The mount point lies inside the test's temp folder, so every path the tests touch is removed
    // with it.
    fs::path MountPoint() const { return mFolder.Path("Volumes") / "updatemanager"; }

    ProgramResult Attach(const fs::path& image, const fs::path& mountPoint) const
    {
        return RunProgram({Tool("hdiutil"), "attach", image.string(), "-mountpoint", mountPoint.string()});
    }

    TempFolder mFolder;
};

TEST_F(DiskImageToolsTest, AttachLaysTheImageOutReadOnlyAndBothDetachesRemoveIt)
{
    // Each pass attaches afresh, so each of the two detach commands runs against its own new
    // mount.
    for (const std::vector<std::string>& detach : {std::vector<std::string>{Tool("hdiutil"), "detach"},
                                                   std::vector<std::string>{Tool("umount"), "-f"}})
    {
        const ProgramResult attached = Attach(Image(), MountPoint());
        ASSERT_EQ(0, attached.status) << attached.errors;
        EXPECT_EQ("package bytes", ReadFile(MountPoint() / "Product.pkg"));
        EXPECT_EQ("read me", ReadFile(MountPoint() / "Extras" / "readme.txt"));
        EXPECT_EQ("Extras/readme.txt", fs::read_symlink(MountPoint() / "readme-link").string());
        struct stat info;
        ASSERT_EQ(0, ::stat((MountPoint() / "Product.pkg").c_str(), &info));
        // 0222 selects the write bits for owner, group and others; all of them clear means the
        // mounted file is read-only.
        EXPECT_EQ(0u, info.st_mode & 0222);

        std::vector<std::string> command = detach;
        command.push_back(MountPoint().string());
        const ProgramResult detached = RunProgram(command);
        EXPECT_EQ(0, detached.status) << detached.errors;
        // Detaching also removes the mount point folder, which the next pass depends on.
        EXPECT_FALSE(fs::exists(MountPoint()));
    }
}

TEST_F(DiskImageToolsTest, AttachFailsWithAMessageAndLeavesNothing)
{
    WriteFile(mFolder.Path("garbage.dmg"), "this is no disk image");
    WriteFile(mFolder.Path("Volumes") / "taken" / "keep.txt", "keep");
    // The four cases are a missing file, a file that is not an image, a folder, and an already
    // occupied mount point folder.
    const struct
    {
        fs::path image;
        fs::path mountPoint;
    } cases[] = {
        {mFolder.Path("missing.dmg"), MountPoint()},
        {mFolder.Path("garbage.dmg"), MountPoint()},
        {mFolder.Path("Volumes"), MountPoint()},  // a folder, not an image
        {Image(), mFolder.Path("Volumes") / "taken"},
    };
    for (const auto& c : cases)
    {
        const ProgramResult result = Attach(c.image, c.mountPoint);
        EXPECT_NE(0, result.status) << c.image;
        // Each failure's error text carries the "hdiutil: " prefix.
        EXPECT_NE(std::string::npos, result.errors.find("hdiutil: ")) << result.errors;
    }
    EXPECT_FALSE(fs::exists(MountPoint()));
    // A failed attach onto an occupied folder leaves that folder's contents in place.
    EXPECT_EQ("keep", ReadFile(mFolder.Path("Volumes") / "taken" / "keep.txt"));
}

TEST_F(DiskImageToolsTest, UmountRefusesWhatAttachDidNotMake)
{
    const fs::path plain = mFolder.Path("plain");
    WriteFile(plain / "file.txt", "data");
    // The targets are a plain folder, a missing path and a file, none of them mounted by attach.
    for (const fs::path& target : {plain, mFolder.Path("missing"), plain / "file.txt"})
    {
        const ProgramResult result = RunProgram({Tool("umount"), "-f", target.string()});
        EXPECT_NE(0, result.status) << target;
        EXPECT_FALSE(result.errors.empty());
    }
    EXPECT_EQ("data", ReadFile(plain / "file.txt"));
    EXPECT_NE(0, RunProgram({Tool("umount"), plain.string()}).status);  // only the forced form exists
}
}  // namespace
