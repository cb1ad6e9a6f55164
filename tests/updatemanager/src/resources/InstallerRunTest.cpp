/*
 * Tests Installer::Run and its mount, find and privileged-helper steps, on top of InstallFixture.
 * The fixture makes product images and packages, records, a root folder reached through Root()
 * with its Volumes folder, the installed file, and a desktop opener that waits until the test
 * releases it. Tests that use the helper or the mount points skip unless run as root. Each test
 * runs a record, then checks its status, the log captured for a category (Finish comes before
 * Contains), what was opened, and that the volumes folder is left empty.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "platform/protocol/HelperProtocol.h"
#include "tests/support/InstallFixture.h"
#include "tests/support/LogCapture.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/Command.h"

namespace fs = boost::filesystem;
using namespace Velmora;
using namespace Velmora::UpdateManager;
using Velmora::Testing::InstallFixture;
using Velmora::Testing::LogCapture;
using Velmora::Testing::ReadFile;

namespace
{
// Installer log lines put paths in double quotes; for example, /tmp/a.dmg becomes "/tmp/a.dmg", so
// that expected lines can be built.
std::string Quoted(const fs::path& path)
{
    return "\"" + path.string() + "\"";
}

// Adds nothing to InstallFixture; it only gives these tests their own fixture name.
class InstallRunTest : public InstallFixture
{
};
} // namespace

// The helper and the mount points need root, as on the build machines.
#define SKIP_UNLESS_ROOT()                                                                                             \
    if (::geteuid() != 0)                                                                                              \
    GTEST_SKIP() << "needs root"

// Silent, the image goes to the helper tool, which attaches and installs a copy of its
// own: nothing is mounted on this side.
TEST_F(InstallRunTest, SilentInstallOfADiskImageWithOnePackage)
{
    SKIP_UNLESS_ROOT();
    const fs::path image = MakeProductImage("Product.dmg");
    auto record = MakeRecord(image, true);
    {
        // The capture lives in its own block so that it is finished before the status checks that
        // follow.
        LogCapture log;
        log.Enable("install");
        record->Run();
        log.Finish();
        EXPECT_TRUE(log.Contains("Run " + image.string()));
        EXPECT_TRUE(log.Contains("Install silently from the disk image " + image.string()));
        // Silent runs hand the image to the helper, so no attach command may show up in this
        // side's log.
        EXPECT_FALSE(log.Contains(Platform::HdiutilPath() + " attach"));
        EXPECT_FALSE(log.Contains("Mounting installer."));
    }
    EXPECT_EQ(record->GetStatus(), kInstallComplete);
    // A finished run leaves its progress at -1.0, not at a fraction.
    EXPECT_EQ(record->GetProgress(), -1.0);
    EXPECT_EQ(ReadFile(InstalledFile()), "1.2.3");
    EXPECT_TRUE(VolumesEmpty());
    // Installing leaves the downloaded image in place.
    EXPECT_TRUE(fs::exists(image));
}

// Names already taken in the volumes folder, a link that leads nowhere included, are
// skipped, here and by the helper tool, and left as they were.
TEST_F(InstallRunTest, TakenMountPointsAreSkipped)
{
    SKIP_UNLESS_ROOT();
    const fs::path image = MakeProductImage("Product.dmg");
    // The first three names are taken, the dangling link included, so the next free name is
    // updatemanager-3.
    fs::create_directories(Root("/Volumes/updatemanager"));
    fs::create_directories(Root("/Volumes/updatemanager-1"));
    fs::create_symlink(mTemp.Path("nowhere"), Root("/Volumes/updatemanager-2"));
    EXPECT_EQ(Installer::FindAvailableVolume(Root("/Volumes/updatemanager")), Root("/Volumes/updatemanager-3"));

    auto record = MakeRecord(image, true);
    record->Run();
    EXPECT_EQ(record->GetStatus(), kInstallComplete);
    EXPECT_EQ(ReadFile(InstalledFile()), "1.2.3");
    // The run mounted under updatemanager-3 and removed that mount point again.
    EXPECT_FALSE(fs::exists(Root("/Volumes/updatemanager-3")));
    // Left-overs of earlier runs are neither reused nor removed.
    EXPECT_TRUE(fs::is_empty(Root("/Volumes/updatemanager")));
    EXPECT_TRUE(fs::is_empty(Root("/Volumes/updatemanager-1")));
    EXPECT_TRUE(fs::is_symlink(Root("/Volumes/updatemanager-2")));
    // Skipping the dangling link does not create the folder it points to.
    EXPECT_FALSE(fs::exists(mTemp.Path("nowhere")));
}

// An install that cannot go on asks nobody for anything: no authorization is asked
// for and no helper is blessed.
TEST_F(InstallRunTest, NoAuthorizationIsAskedForAnImageThatCannotBeInstalled)
{
    SKIP_UNLESS_ROOT();
    const fs::path image = MakeProductImage("Product.dmg");
    const fs::path folder = mDownloads / "Folder.dmg";
    fs::create_directories(folder);
    const fs::path pipe = mDownloads / "Pipe.dmg";
    ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0644));
    const fs::path link = mDownloads / "Link.dmg";
    fs::create_symlink(image, link);
    // Each case would fail before any authorization: a folder, a fifo, a link whose target digest
    // is correct, and a real image with no digest recorded.
    const struct
    {
        const char* what;
        fs::path file;
        std::string sha256;
    } cases[] = {
        {"a folder", folder, ""},
        {"a pipe", pipe, ""},
        {"a link", link, Check::ComputeDigest(image, Velmora::Digest::Algorithm::kSha256)},
        {"no SHA-256 recorded when it was downloaded", image, ""},
    };
    for (const auto& c : cases)
    {
        auto record = MakeRecord(c.file, true);
        // The link case records the target image's true SHA-256, so only its being a link can make
        // it fail.
        record->SetDownloadedSha256(c.sha256);
        record->Run();
        EXPECT_EQ(record->GetStatus(), kError) << c.what;
        // No helper file in the privileged tools folder means no helper was installed for this
        // run.
        EXPECT_FALSE(fs::exists(Platform::PrivilegedHelperToolsFolder() / Platform::kHelperLabel)) << c.what;
        EXPECT_FALSE(fs::exists(InstalledFile())) << c.what;
        EXPECT_TRUE(VolumesEmpty()) << c.what;
    }
}

// A run that was killed left its image attached: the next run that attaches (an install
// by hand) detaches it and takes the name again, instead of piling up copies under the
// next free names.
TEST_F(InstallRunTest, AnImageAKilledRunLeftAttachedIsDetached)
{
    SKIP_UNLESS_ROOT();
    const fs::path image = MakeProductImage("Product.dmg");
    const fs::path mountPoint = Root("/Volumes/updatemanager");
    // The shell runs the attach command from its own arguments ("sh" fills $0), then sends SIGKILL
    // to itself, so the image stays attached the way a killed run would leave it.
    const Command killedRun = Command("/bin/sh")
                                  .Arg("-c")
                                  .Arg("\"$@\" && kill -KILL $$")
                                  .Arg("sh")
                                  .Arg(Platform::HdiutilPath())
                                  .Arg("attach")
                                  .Arg(image.string())
                                  .Arg("-mountpoint")
                                  .Arg(mountPoint.string());
    // The shell dies by the signal, so Run gives a non-zero result even though the attach
    // succeeded.
    ASSERT_NE(0, killedRun.Run());
    ASSERT_TRUE(fs::exists(mountPoint / "Product.pkg"));

    auto record = MakeRecord(image, false);
    // Released before Run, so the non-silent run's wait on the opener returns.
    ReleaseOpener();
    {
        LogCapture log;
        log.Enable("install");
        record->Run();
        log.Finish();
        // Mounted again under the original name, not under updatemanager-1.
        EXPECT_TRUE(log.Contains(Quoted(mountPoint) + " has been succesfully mounted."));
    }
    EXPECT_EQ(record->GetStatus(), kInstallComplete);
    ASSERT_EQ(Opened().size(), 1u);
    EXPECT_EQ(Opened()[0], (mountPoint / "Product.pkg").string());
    EXPECT_TRUE(VolumesEmpty());
}

TEST_F(InstallRunTest, UpperCaseExtensionIsNotADiskImage)
{
    SKIP_UNLESS_ROOT();
    const fs::path volume = mTemp.Path("volume");
    MakePackage(volume / "Product.pkg", {{kInstalledFile, "1.2.3"}});
    // Only the lower-case .dmg extension is taken for a disk image; this one goes to the helper as
    // a plain installer.
    const fs::path image = MakeDiskImage(volume, "Product.DMG");
    auto record = MakeRecord(image, true);
    {
        LogCapture log;
        log.Enable("install");
        record->Run();
        log.Finish();
        EXPECT_FALSE(log.Contains("Mounting installer."));
        EXPECT_TRUE(log.Contains("Open silent installer " + image.string()));
        EXPECT_TRUE(log.Contains("Error during install of " + image.string()));
    }
    // The helper installs packages from a mounted volume only.
    EXPECT_EQ(record->GetStatus(), kError);
    EXPECT_FALSE(fs::exists(InstalledFile()));
    EXPECT_TRUE(VolumesEmpty());
}

TEST_F(InstallRunTest, VolumeWithoutAPackage)
{
    SKIP_UNLESS_ROOT();
    const fs::path volume = mTemp.Path("volume");
    // A folder named Extras.pkg and a text file give the volume no package file, so Run stops
    // before opening anything.
    fs::create_directories(volume / "Extras.pkg");
    std::ofstream((volume / "ReadMe.txt").string()) << "no package here";
    const fs::path image = MakeDiskImage(volume, "Product.dmg");
    auto record = MakeRecord(image, true);
    {
        LogCapture log;
        log.Enable("install");
        record->Run();
        log.Finish();
        EXPECT_TRUE(log.Contains("Error during install of " + image.string()));
        EXPECT_FALSE(log.Contains("Open silent installer"));
    }
    EXPECT_EQ(record->GetStatus(), kError);
    EXPECT_TRUE(VolumesEmpty());
}

TEST_F(InstallRunTest, FolderNamedLikeAPackageIsSkipped)
{
    SKIP_UNLESS_ROOT();
    const fs::path volume = mTemp.Path("volume");
    fs::create_directories(volume / "Extras.pkg");
    // The folder named Extras.pkg is passed over and Product.pkg is installed.
    MakePackage(volume / "Product.pkg", {{kInstalledFile, "1.2.3"}});
    const fs::path image = MakeDiskImage(volume, "Product.dmg");
    auto record = MakeRecord(image, true);
    record->Run();
    EXPECT_EQ(record->GetStatus(), kInstallComplete);
    EXPECT_EQ(ReadFile(InstalledFile()), "1.2.3");
    EXPECT_TRUE(VolumesEmpty());
}

TEST_F(InstallRunTest, MissingInstallerFile)
{
    // The file is never created.
    const fs::path image = mDownloads / "Product.dmg";
    auto record = MakeRecord(image, true);
    {
        LogCapture log;
        log.Enable("install");
        record->Run();
        log.Finish();
        EXPECT_TRUE(log.Contains(Quoted(image) + " does not exist"));
        EXPECT_FALSE(log.Contains("Mounting installer."));
    }
    // A missing installer ends in kUpdateNeeded, not kError, and nothing is mounted.
    EXPECT_EQ(record->GetStatus(), kUpdateNeeded);
    EXPECT_TRUE(VolumesEmpty());
}

TEST_F(InstallRunTest, NonSilentInstallOpensThePackageAndWaits)
{
    SKIP_UNLESS_ROOT();
    const fs::path image = MakeProductImage("Product.dmg");
    auto record = MakeRecord(image, false);
    ReleaseOpener();
    {
        LogCapture log;
        log.Enable("install");
        record->Run();
        log.Finish();
        // Non-silent runs open the package on the mounted volume rather than installing it.
        EXPECT_TRUE(log.Contains("Open installer " + Root("/Volumes/updatemanager/Product.pkg").string()));
    }
    EXPECT_EQ(record->GetStatus(), kInstallComplete);
    ASSERT_EQ(Opened().size(), 1u);
    EXPECT_EQ(Opened()[0], Root("/Volumes/updatemanager/Product.pkg").string());
    // Nothing is installed without the user, and the volume is gone after the opener quit.
    EXPECT_FALSE(fs::exists(InstalledFile()));
    EXPECT_TRUE(VolumesEmpty());
}

TEST_F(InstallRunTest, DiskImageThatCannotBeMounted)
{
    SKIP_UNLESS_ROOT();
    const fs::path image = mDownloads / "Product.dmg";
    // Content that the disk image tool cannot attach.
    std::ofstream(image.string()) << "not a disk image";
    ReleaseOpener();
    // A silent run fails outright. A non-silent run falls back to opening the image itself for the
    // user and counts as complete.
    const struct
    {
        bool silent;
        UpdateStatus status;
        std::size_t opened;
        std::vector<std::string> logged;
    } table[] = {
        {true, kError, 0u, {"Error during install of " + image.string()}},
        {false,
         kInstallComplete,
         1u,
         {"Failed to mount " + Quoted(Root("/Volumes/updatemanager")) + " (returned 256)",
          Quoted(Root("/Volumes/updatemanager")) +
              " has not been mounted. Opening the dmg so that the user can install anyway."}},
    };
    for (const auto& row : table)
    {
        auto record = MakeRecord(image, row.silent);
        LogCapture log;
        log.Enable("install");
        record->Run();
        log.Finish();
        for (const std::string& line : row.logged)
            EXPECT_TRUE(log.Contains(line)) << row.silent << ": " << line;
        EXPECT_EQ(record->GetStatus(), row.status) << row.silent;
        EXPECT_EQ(Opened().size(), row.opened) << row.silent;
        EXPECT_TRUE(VolumesEmpty());
    }
    // The single opened path is the image itself, from the non-silent row.
    EXPECT_EQ(Opened().at(0), image.string());
    EXPECT_FALSE(fs::exists(InstalledFile()));
}

TEST_F(InstallRunTest, ShellCharactersInTheFileNameRunNothing)
{
    SKIP_UNLESS_ROOT();
    const fs::path work = mTemp.Path("work");
    fs::create_directories(work);
    // If the name ever reached a shell, one of the touch commands would create an injected file in
    // the current folder.
    const fs::path image = MakeProductImage("Pro duct;touch injected-1;$(touch injected-2)`touch injected-3`.dmg");
    const fs::path formerWork = fs::current_path();
    // Run executes inside an empty work folder, so any injected touch would leave a file there;
    // the former folder is restored afterwards.
    fs::current_path(work);
    auto record = MakeRecord(image, true);
    record->Run();
    fs::current_path(formerWork);

    EXPECT_EQ(record->GetStatus(), kInstallComplete);
    EXPECT_EQ(ReadFile(InstalledFile()), "1.2.3");
    EXPECT_TRUE(fs::is_empty(work));
    EXPECT_TRUE(VolumesEmpty());
}

TEST_F(InstallRunTest, HelperRunsOnlyThePackageInstallerOnAVolume)
{
    SKIP_UNLESS_ROOT();
    const fs::path package = MakePackage(mDownloads / "Product.pkg", {{kInstalledFile, "1.2.3"}});
    // A default-built record, used only to send requests to the helper.
    const Installer record;
    // The helper refuses the installer command for a package that is not on a mounted volume, and
    // refuses any other command outright.
    EXPECT_FALSE(record.ExecuteWithPriviledges(HelperProtocol::kInstallerCommand + package.string()));
    EXPECT_FALSE(record.ExecuteWithPriviledges("touch " + mTemp.Path("touched").string()));
    EXPECT_FALSE(fs::exists(InstalledFile()));
    EXPECT_FALSE(fs::exists(mTemp.Path("touched")));
}

// When the root side refuses, the updater's log says why, at error level.
TEST_F(InstallRunTest, TheReasonTheRootSideGivesIsLogged)
{
    SKIP_UNLESS_ROOT();
    const fs::path package = MakePackage(mDownloads / "Product.pkg", {{kInstalledFile, "1.2.3"}});
    const fs::path noTools = mTemp.Path("no-tools");
    fs::create_directories(noTools);
    struct Case
    {
        const char* what;
        std::optional<fs::path> tools;
        std::string logged;
    };
    // The first case uses the normal tools and sends a package where the helper wants an image.
    // The second points UPDATER_PLATFORM_TOOLS at an empty folder, so UpdaterHelper is missing.
    const Case cases[] = {
        {"the helper refuses the request", std::nullopt,
         "| install         | error  | The helper tool answered: refused: the request does not name a disk image (a "
         "plain name ending in .dmg)"},
        {"the helper cannot be blessed", noTools,
         "| install         | error  | Cannot start the helper tool: " + (noTools / "UpdaterHelper").string() +
             " is not a regular file"},
    };
    for (const Case& c : cases)
    {
        // The environment override lasts for one pass only and is undone when the optional goes
        // out of scope.
        std::optional<Velmora::Testing::ScopedEnvironment> tools;
        if (c.tools)
            tools.emplace("UPDATER_PLATFORM_TOOLS", c.tools->string());
        LogCapture log;
        log.Enable("install", eLogError);
        EXPECT_FALSE(Installer().ExecuteWithPriviledges(HelperProtocol::kInstallerCommand + package.string()));
        const std::string logged = log.Finish();
        // Matches the whole log line, the category and level columns and the ending newline
        // included.
        EXPECT_NE(std::string::npos, logged.find(c.logged + "\n")) << c.what << ":\n" << logged;
    }
    EXPECT_FALSE(fs::exists(InstalledFile()));
}

TEST_F(InstallRunTest, MountAndUnmountRefusals)
{
    SKIP_UNLESS_ROOT();
    const fs::path image = MakeProductImage("Product.dmg");
    const fs::path taken = Root("/Volumes/taken");
    const fs::path free = Root("/Volumes/free");
    fs::create_directories(taken);
    LogCapture log;
    log.Enable("install");
    // MountVolume refuses a missing file, a folder, and a mount point that already exists.
    EXPECT_FALSE(Installer::MountVolume(mDownloads / "Missing.dmg", free));
    EXPECT_FALSE(Installer::MountVolume(mDownloads, free));
    EXPECT_FALSE(Installer::MountVolume(image, taken));
    // UnmountVolume only logs when it refuses, so these calls are checked through the log.
    Installer::UnmountVolume(free);
    // The unmount tool removes only what the disk image tool attached.
    Installer::UnmountVolume(taken);
    log.Finish();

    EXPECT_TRUE(log.Contains(Quoted(mDownloads / "Missing.dmg") + " is not a valid file and cannot be mounted"));
    EXPECT_TRUE(log.Contains(Quoted(mDownloads) + " is not a valid file and cannot be mounted"));
    // The message ends with a space before the newline, and the check matches that exactly.
    EXPECT_TRUE(log.Contains("The target directory " + Quoted(taken) + " already exists \n"));
    EXPECT_TRUE(log.Contains("Cannot unmount " + Quoted(free) + " because the directory does not exist"));
    EXPECT_TRUE(log.Contains("Could not unmount " + Quoted(taken) + " (returned 256)"));
    EXPECT_FALSE(fs::exists(free));
    // The refused unmount leaves the plain folder in place.
    EXPECT_TRUE(fs::exists(taken));
}

TEST_F(InstallRunTest, FindFileWithExtension)
{
    const fs::path folder = mTemp.Path("folder");
    fs::create_directories(folder / "Extras.pkg");
    // None of these counts: a folder, the wrong or upper-case suffix, a longer suffix, and a link
    // to nothing.
    for (const char* name : {"Product.pkg.bak", "Productpkg", "Product.PKG", "Product.pkgx"})
        std::ofstream((folder / name).string()) << "x";
    fs::create_symlink(folder / "missing.pkg", folder / "Broken.pkg");
    const Installer record;
    EXPECT_EQ(record.FindFileWithExtension(folder, "pkg"), fs::path());
    // A folder that does not exist also gives an empty path.
    EXPECT_EQ(record.FindFileWithExtension(mTemp.Path("nowhere"), "pkg"), fs::path());

    std::ofstream((folder / "Real.data").string()) << "x";
    // A link named .pkg that leads to a regular file is found, whatever the target's name.
    fs::create_symlink(folder / "Real.data", folder / "Linked.pkg");
    EXPECT_EQ(record.FindFileWithExtension(folder, "pkg"), folder / "Linked.pkg");
}

TEST_F(InstallRunTest, FindFileInAnUnreadableFolder)
{
    const fs::path folder = mTemp.Path("folder");
    fs::create_directories(folder);
    // Not a folder: listing it fails.
    std::ofstream((folder / "file").string()) << "x";
    LogCapture log;
    log.Enable("update_manager");
    EXPECT_EQ(Installer().FindFileWithExtension(folder / "file", "pkg"), fs::path());
    log.Finish();
    EXPECT_TRUE(log.Contains("Error when trying to find file with extension pkg in directory " +
                             Quoted(folder / "file") + " : "));
}

TEST_F(InstallRunTest, RefusedAuthorization)
{
    SKIP_UNLESS_ROOT();
    // A user without administrator rights and without a way to ask for them is refused.
    const fs::path image = MakeProductImage("Product.dmg");
    auto record = MakeRecord(image, true);
    // The log singleton is created in the parent before fork, so the child inherits an instance
    // that already exists.
    CSingleton<CLog>::getInstance();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // With PATH pointing nowhere, the child cannot find any tool by name.
        setenv("PATH", "/nonexistent", 1);
        // Opens the test root to others, so the child can still reach it after dropping its
        // rights.
        fs::permissions(Root("/"), fs::add_perms | fs::others_all);
        // Drops the child to an unprivileged group and user; exit code 100 marks a failed drop and
        // cannot be taken for a status.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(100);
        // The child hands the record's status to the parent as its exit code.
        record->Run();
        ::_exit(static_cast<int>(record->GetStatus()));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The parent reads the status back from the exit code; it must be kError.
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(kError));
    EXPECT_FALSE(fs::exists(InstalledFile()));
    EXPECT_FALSE(fs::exists(Platform::PrivilegedHelperToolsFolder() / Platform::kHelperLabel));
    EXPECT_TRUE(VolumesEmpty());
}

// A file system error after the mount (a volume that goes bad while the package is
// opened) still unmounts the volume.
TEST_F(InstallRunTest, FileSystemErrorAfterTheMountStillUnmounts)
{
    // Throws a file system error where the package would be opened, after the image is mounted.
    class FailingOpen : public Installer
    {
    public:
        using Installer::Installer;
        bool OpenInstaller(const std::string& path, bool) const override
        {
            using boost::system::errc::make_error_code;
            throw fs::filesystem_error("open", path, make_error_code(boost::system::errc::io_error));
        }
    };
    const fs::path image = MakeProductImage("Product.dmg");
    // Built with a URL, the image and kUnknown, then set to kInstallInProgress before the run.
    FailingOpen record("http://127.0.0.1/Product", image, kUnknown);
    record.SetStatus(kInstallInProgress);
    LogCapture log;
    log.Enable("install", eLogError);
    record.Run();
    log.Finish();
    // Run catches the error and logs it with the exception's text.
    EXPECT_TRUE(log.Contains("Failed to run installer: open: "));
    // The status is left as it was before the run.
    EXPECT_EQ(record.GetStatus(), kInstallInProgress);
    // The volume was still unmounted after the exception.
    EXPECT_TRUE(VolumesEmpty());
}
