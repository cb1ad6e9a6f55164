/*
 * Exercises the build tree's hdiutil and umount tools, which attach a disk image by laying its
 * contents out read-only in a mount-point folder and detach it by removing that folder. SetUp
 * builds a small image holding a package, a subfolder and a relative link; some tests overwrite
 * that image through WriteArchive with entries that must be refused, links leaving the image,
 * set-id modes or many files. The tests check that failed attaches leave no mount point, that
 * detaching removes only what attach made, that DetachStale clears leftovers, and that swapping
 * the mount point for a link during an attach changes nothing outside it.
 */
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/archive/DiskImage.h"
#include "tests/platform/archive/TestArchives.h"
#include "tests/support/PlatformTestSupport.h"

using namespace Velmora::PlatformTesting;
using Velmora::Platform::ArchiveFormat;

namespace
{
class DiskImageToolsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        WriteFile(Source() / "Product.pkg", "package bytes");
        WriteFile(Source() / "Extras" / "readme.txt", "read me");
        // A relative link inside the image, whose exact target the attach test checks afterwards.
        fs::create_symlink("Extras/readme.txt", Source() / "readme-link");
        ASSERT_EQ(0, RunProgram({Tool("hdiutil"), "create", "-srcfolder", Source().string(), Image().string()}).status);
    }

    fs::path Source() const { return mFolder.Path("source"); }
    fs::path Image() const { return mFolder.Path("Product.dmg"); }
    fs::path MountPoint() const { return mFolder.Path("Volumes") / "updatemanager"; }

    ProgramResult Attach(const fs::path& image, const fs::path& mountPoint) const
    {
        return RunProgram({Tool("hdiutil"), "attach", image.string(), "-mountpoint", mountPoint.string()});
    }

    TempFolder mFolder;
};

TEST_F(DiskImageToolsTest, AttachLaysTheImageOutReadOnlyAndBothDetachesRemoveIt)
{
    // Both detach forms run in turn on the same image and mount point, so each must leave the path
    // free for the next attach.
    for (const std::vector<std::string>& detach :
         {std::vector<std::string>{Tool("hdiutil"), "detach"}, std::vector<std::string>{Tool("umount"), "-f"}})
    {
        const ProgramResult attached = Attach(Image(), MountPoint());
        ASSERT_EQ(0, attached.status) << attached.errors;
        EXPECT_EQ("package bytes", ReadFile(MountPoint() / "Product.pkg"));
        EXPECT_EQ("read me", ReadFile(MountPoint() / "Extras" / "readme.txt"));
        EXPECT_EQ("Extras/readme.txt", fs::read_symlink(MountPoint() / "readme-link").string());
        struct stat info;
        ASSERT_EQ(0, ::stat((MountPoint() / "Product.pkg").c_str(), &info));
        // No write bit for owner, group or others on the attached file.
        EXPECT_EQ(0u, info.st_mode & 0222);

        std::vector<std::string> command = detach;
        command.push_back(MountPoint().string());
        const ProgramResult detached = RunProgram(command);
        EXPECT_EQ(0, detached.status) << detached.errors;
        // Detaching must remove the mount-point folder itself, not only its contents.
        EXPECT_FALSE(fs::exists(MountPoint()));
    }
}

TEST_F(DiskImageToolsTest, AttachFailsWithAMessageAndLeavesNothing)
{
    WriteFile(mFolder.Path("garbage.dmg"), "this is no disk image");
    WriteFile(mFolder.Path("Volumes") / "taken" / "keep.txt", "keep");
    // Each case must fail with an "hdiutil: " message; the last case uses an existing non-empty
    // folder as the mount point, which must be left as it was.
    const struct
    {
        fs::path image;
        fs::path mountPoint;
    } cases[] = {
        {mFolder.Path("missing.dmg"), MountPoint()},
        {mFolder.Path("garbage.dmg"), MountPoint()},
        {mFolder.Path("Volumes"), MountPoint()}, // a folder, not an image
        {Image(), mFolder.Path("Volumes") / "taken"},
    };
    for (const auto& c : cases)
    {
        const ProgramResult result = Attach(c.image, c.mountPoint);
        EXPECT_NE(0, result.status) << c.image;
        EXPECT_NE(std::string::npos, result.errors.find("hdiutil: ")) << result.errors;
    }
    EXPECT_FALSE(fs::exists(MountPoint()));
    EXPECT_EQ("keep", ReadFile(mFolder.Path("Volumes") / "taken" / "keep.txt"));
}

TEST_F(DiskImageToolsTest, UmountRefusesWhatAttachDidNotMake)
{
    const fs::path plain = mFolder.Path("plain");
    WriteFile(plain / "file.txt", "data");
    for (const fs::path& target : {plain, mFolder.Path("missing"), plain / "file.txt"})
    {
        const ProgramResult result = RunProgram({Tool("umount"), "-f", target.string()});
        EXPECT_NE(0, result.status) << target;
        EXPECT_FALSE(result.errors.empty());
    }
    EXPECT_EQ("data", ReadFile(plain / "file.txt"));
    // Without -f the tool fails even on this ordinary folder.
    EXPECT_NE(0, RunProgram({Tool("umount"), plain.string()}).status); // only the forced form exists
}
// A user's mount point, detached by root: what the user put in since (a root folder
// mounted inside, another user's file) is neither entered nor removed.
TEST_F(DiskImageToolsTest, RootsDetachRemovesOnlyWhatWasAttached)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "root's detach";
    WriteFile(mFolder.Path("secret") / "secret.txt", "root's");
    const struct
    {
        const char* what;
        std::function<void(const fs::path&)> plant; // puts something into the mount point
        fs::path kept;
    } cases[] = {
        {"a root folder mounted inside",
         [&](const fs::path& inside) {
             // Bind-mounts a root-owned folder inside the user-owned mount point; detaching must
             // not go into it.
             ASSERT_EQ(0, ::mount(mFolder.Path("secret").c_str(), inside.c_str(), nullptr, MS_BIND, nullptr));
         },
         mFolder.Path("secret") / "secret.txt"},
        {"another user's file",
         [&](const fs::path& inside) {
             WriteFile(inside / "theirs.txt", "theirs");
             // Gives the file an owner other than nobody, so it does not belong to the user who
             // owns the mount point.
             ASSERT_EQ(0, ::chown((inside / "theirs.txt").c_str(), 40123, 40123));
         },
         MountPoint() / "inside" / "theirs.txt"},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(0, Attach(Image(), MountPoint()).status) << c.what;
        const fs::path inside = MountPoint() / "inside";
        fs::create_directories(inside);
        // Makes nobody the owner of the whole mount point, as if an ordinary user had attached it,
        // before the item is planted.
        ASSERT_EQ(0, std::system(("chown -R nobody:nogroup '" + MountPoint().string() + "'").c_str()));
        c.plant(inside);

        const ProgramResult detached = RunProgram({Tool("umount"), "-f", MountPoint().string()});
        // Detaching must refuse and leave the planted item in place.
        EXPECT_NE(0, detached.status) << c.what;
        EXPECT_NE(std::string::npos, detached.errors.find("is not what was put there"))
            << c.what << ": " << detached.errors;
        EXPECT_TRUE(fs::exists(c.kept)) << c.what << ": removed";

        ::umount2(inside.c_str(), MNT_DETACH);
        fs::remove(inside / "theirs.txt");
        EXPECT_EQ(0, RunProgram({Tool("umount"), "-f", MountPoint().string()}).status) << c.what;
    }
}

TEST_F(DiskImageToolsTest, RefusesImagesHoldingMoreThanFilesFoldersAndLinksInside)
{
    // ArchiveEntry fields, as used here: name, type, mode, contents, then an optional link target.
    const ArchiveEntry readme{"readme.txt", AE_IFREG, 0644, "read me"};
    const struct
    {
        const char* what;
        std::vector<ArchiveEntry> entries;
    } cases[] = {
        {"block device", {readme, {"disk", AE_IFBLK, 0666}}},
        {"character device", {readme, {"Extras", AE_IFDIR, 0755}, {"Extras/tty", AE_IFCHR, 0666}}},
        {"pipe", {readme, {"pipe", AE_IFIFO, 0666}}},
        {"socket", {readme, {"socket", AE_IFSOCK, 0666}}},
        {"the attach marker", {readme, {".attached-disk-image", AE_IFREG, 0644, "fake"}}},
    };
    for (const auto& c : cases)
    {
        const fs::path mountPoint = mFolder.Path("Volumes") / c.what;
        WriteArchive(Image(), ArchiveFormat::kDiskImage, c.entries);
        const ProgramResult result = Attach(Image(), mountPoint);
        EXPECT_NE(0, result.status) << c.what;
        EXPECT_NE(std::string::npos, result.errors.find("hdiutil: refused")) << c.what << ": " << result.errors;
        // symlink_status counts a dangling link left at the mount point as well.
        EXPECT_FALSE(fs::exists(fs::symlink_status(mountPoint))) << c.what;
    }
}

// Images products ship to be dragged from: links beside the package lead anywhere. They
// are laid down as links, never followed, and detaching removes the links alone.
TEST_F(DiskImageToolsTest, LinksThatLeaveTheImageAreKeptAsLinks)
{
    WriteFile(mFolder.Path("Applications") / "keep.txt", "keep");
    const std::string applications = mFolder.Path("Applications").string();
    WriteArchive(Image(), ArchiveFormat::kDiskImage,
                 {{"Product.pkg", AE_IFREG, 0644, "package"},
                  {"Applications", AE_IFLNK, 0777, "", applications},
                  {"up", AE_IFLNK, 0777, "", "../../.."}});
    const ProgramResult result = Attach(Image(), MountPoint());
    ASSERT_EQ(0, result.status) << result.errors;
    for (const auto& [name, target] : {std::pair<std::string, std::string>{"Applications", applications},
                                       std::pair<std::string, std::string>{"up", "../../.."}})
    {
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(MountPoint() / name))) << name;
        EXPECT_EQ(target, fs::read_symlink(MountPoint() / name).string()) << name;
    }
    EXPECT_EQ("package", ReadFile(MountPoint() / "Product.pkg"));
    EXPECT_EQ(0, RunProgram({Tool("umount"), "-f", MountPoint().string()}).status);
    EXPECT_FALSE(fs::exists(fs::symlink_status(MountPoint())));
    // The linked folder's file survives, so detaching removed the link without following it.
    EXPECT_EQ("keep", ReadFile(mFolder.Path("Applications") / "keep.txt"));
}

// An attach killed half-way leaves no half-made mount point, and the clean-up removes
// what it left; it detaches an image whose run has ended, and keeps one of a run that
// goes on.
TEST_F(DiskImageToolsTest, TheCleanUpRemovesWhatKilledAttachesAndEndedRunsLeft)
{
    ASSERT_TRUE(fs::exists("/usr/bin/strace")) << "tools/install-deps.sh installs strace";
    const fs::path volumes = MountPoint().parent_path();
    // Lists the .updatemanager.attaching-* folders in the volumes folder, which an attach that
    // dies part-way leaves behind.
    const auto building = [&] {
        std::vector<std::string> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(volumes))
            if (entry.path().filename().string().rfind(".updatemanager.attaching-", 0) == 0)
                found.push_back(entry.path().filename().string());
        return found;
    };
    // Killed as it writes the image's first file.
    RunProgram({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                "inject=pwrite64:signal=SIGKILL:when=1", Tool("hdiutil"), "attach", Image().string(), "-mountpoint",
                MountPoint().string()});
    EXPECT_FALSE(fs::exists(fs::symlink_status(MountPoint()))) << "a killed attach left a half-made mount point";
    // Exactly one attaching folder remains, and the final mount-point name was never taken.
    EXPECT_EQ(1u, building().size());
    // Attached for a run that was killed (a shell that outlives the attach, then is killed).
    const fs::path ended = volumes / "updatemanager-1";
    // The shell runs attach and then kills itself, so the attach completes but its run has ended;
    // the non-zero status comes from the kill.
    ASSERT_NE(0, RunProgram({"/bin/sh", "-c", "\"$@\" && kill -KILL $$", "sh", Tool("hdiutil"), "attach",
                             Image().string(), "-mountpoint", ended.string()})
                     .status);
    // Attached for this test, which runs on.
    const fs::path current = volumes / "updatemanager-2";
    // Attached from this test process, which is still running, so the clean-up must keep it.
    ASSERT_EQ(0, Attach(Image(), current).status);
    // Not ours to clean: another product's.
    const fs::path other = volumes / "otherproduct";
    // Another product's name; the shell's exit 0 makes the status zero whatever attach returned.
    ASSERT_EQ(0, RunProgram({"/bin/sh", "-c", "\"$@\"; exit 0", "sh", Tool("hdiutil"), "attach", Image().string(),
                             "-mountpoint", other.string()})
                     .status);

    // Called with the base mount point: the checks below expect the attaching folders and
    // updatemanager-1 removed, while updatemanager-2 and otherproduct keep their markers.
    Velmora::Platform::DiskImage::DetachStale(MountPoint());
    EXPECT_TRUE(building().empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(ended)));
    EXPECT_TRUE(fs::exists(current / ".attached-disk-image"));
    EXPECT_TRUE(fs::exists(other / ".attached-disk-image"));
    EXPECT_EQ(0, Attach(Image(), MountPoint()).status) << "the name is free again";
}

TEST_F(DiskImageToolsTest, SetIdBitsAndWriteBitsAreStripped)
{
    WriteArchive(Image(), ArchiveFormat::kDiskImage,
                 {{"Tools", AE_IFDIR, 06777},
                  {"Tools/setuid", AE_IFREG, 04755, "#!/bin/sh\n"},
                  {"Tools/setgid", AE_IFREG, 02777, "#!/bin/sh\n"},
                  {"inside", AE_IFLNK, 0777, "", "Tools/./setuid"}});
    const ProgramResult result = Attach(Image(), MountPoint());
    ASSERT_EQ(0, result.status) << result.errors;
    for (const char* name : {"Tools", "Tools/setuid", "Tools/setgid"})
    {
        struct stat info;
        ASSERT_EQ(0, ::lstat((MountPoint() / name).c_str(), &info)) << name;
        // Set-id and write bits are cleared while read and execute bits for all are kept: for
        // example 02777 ends as 0555, and 04755 also ends as 0555.
        EXPECT_EQ(0u, info.st_mode & (S_ISUID | S_ISGID | 0222)) << name << " " << std::oct << info.st_mode;
        EXPECT_EQ(0555u, info.st_mode & 0555) << name;
    }
    EXPECT_EQ("#!/bin/sh\n", ReadFile(MountPoint() / "inside"));
}

// The volumes folder may be writable by a user who swaps the new mount point for a
// link to a folder of their choosing while a privileged attach fills it.
TEST_F(DiskImageToolsTest, AMountPointSwappedForALinkCannotRedirectTheAttach)
{
    std::vector<ArchiveEntry> entries;
    // Two hundred files of 512 bytes each keep the attach busy long enough for the swap to happen
    // while it runs.
    for (int i = 0; i < 200; ++i)
        entries.push_back({"file" + std::to_string(i) + ".txt", AE_IFREG, 0644, std::string(512, 'x')});
    WriteArchive(Image(), ArchiveFormat::kDiskImage, entries);
    const fs::path victim = mFolder.Path("victim");
    WriteFile(victim / "own.txt", "mine");
    ::chmod((victim / "own.txt").c_str(), 0644);
    const fs::path aside = mFolder.Path("aside");
    fs::create_directories(aside);

    int swaps = 0;
    // Each attempt uses a fresh mount point, because the swap does not land every time.
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        const fs::path mountPoint = mFolder.Path("Volumes") / ("updatemanager-" + std::to_string(attempt));
        std::atomic<bool> done{false};
        std::atomic<bool> swapped{false};
        // Spins until the mount point first exists as a folder, then moves it aside and puts a
        // link to victim in its place.
        std::thread attacker([&] {
            struct stat info;
            while (!done)
                if (::lstat(mountPoint.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
                {
                    const fs::path moved = aside / std::to_string(attempt);
                    swapped = ::rename(mountPoint.c_str(), moved.c_str()) == 0 &&
                              ::symlink(victim.c_str(), mountPoint.c_str()) == 0;
                    return;
                }
        });
        const ProgramResult result = Attach(Image(), mountPoint);
        done = true;
        attacker.join();
        swaps += swapped ? 1 : 0;

        // When the swap came too late the attach may still succeed; when it fails, the message
        // must say the mount point was replaced.
        if (result.status != 0)
        {
            EXPECT_NE(std::string::npos, result.errors.find("replaced")) << result.errors;
        }
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(victim))
            names.push_back(entry.path().filename().string());
        // Whether or not the swap landed, victim must hold only its own file, with its mode
        // unchanged.
        EXPECT_EQ(std::vector<std::string>{"own.txt"}, names) << "attempt " << attempt;
        struct stat info;
        ASSERT_EQ(0, ::stat((victim / "own.txt").c_str(), &info));
        EXPECT_EQ(0644u, info.st_mode & 07777) << "attempt " << attempt;
    }
    // Reports how many attempts actually raced, since an attempt without a swap checks nothing.
    std::cout << "mount point swapped during " << swaps << " of 20 attaches\n";
}
} // namespace
