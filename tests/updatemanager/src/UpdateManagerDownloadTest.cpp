// Downloads driven by the update manager: real jobs against the loopback server,
// real files in a temporary download folder.

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/ManagerFixture.h"
#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/Installer.h"

namespace Velmora::Testing
{
namespace
{
using namespace Velmora::UpdateManager;

const ProductKey kKey("ABC", ProductType::kSoft);
const std::string kInstallerPath = "/files/Product.dmg";

// A manager with one product, its download folder under a temporary folder.
class ManagerDownload : public ::testing::Test
{
protected:
    void Start(const Release& release, HttpReply faults = {})
    {
        server.Publish(release, faults);
        Open();
        manager->AddProduct(kKey, "1.0");
    }

    void Open()
    {
        StopManager();
        manager = std::make_unique<Manager>("", server.Host(), Manager::kNativePlatform);
        EXPECT_TRUE(manager->SetDownloadDirectory(downloads.string()));
        recorder = std::make_unique<EventRecorder>(*manager);
    }

    // The recorder unregisters from the manager before the manager goes.
    void StopManager()
    {
        recorder.reset();
        manager.reset();
    }

    void TearDown() override { StopManager(); }

    UpdateStatus Status() const { return StatusOf(*manager, kKey); }
    const Installer& Record() const { return manager->GetProduct(kKey).installer; }
    bool DriveTo(UpdateStatus status)
    {
        return DriveUntil(*manager, [&] { return Status() == status; });
    }
    // A newer release at another URL, "Product-2.1.dmg".
    void PublishMovedRelease()
    {
        Release moved;
        moved.version = "2.1";
        moved.fileName = "Product-2.1.dmg";
        server.Publish(moved);
    }

    // Waits until the running transfer has written bytes.
    bool DriveUntilBytesArrive()
    {
        return DriveUntil(*manager, [&] { return !recorder->progress.empty() && recorder->progress.back() > 0.0; });
    }

    TempFolder folder;
    fs::path downloads = folder.Path("Downloads");
    fs::path file = downloads / "Product.dmg";
    fs::path confirm = downloads / "Product.dmg.confirm";
    ReleaseServer server;
    std::unique_ptr<Manager> manager;
    std::unique_ptr<EventRecorder> recorder;
};

TEST_F(ManagerDownload, DownloadEndsWithAConfirmedInstaller)
{
    LogCapture log;
    log.Enable("update_manager", eLogInfo);
    const Release release;
    Start(release);
    ASSERT_EQ(Status(), kUpdateNeeded);
    ASSERT_FALSE(fs::exists(downloads));
    recorder->events.clear();
    server.Http().Expect(Get(kInstallerPath).FromOffset(0));

    ASSERT_TRUE(manager->LaunchDownload(kKey, false));
    EXPECT_EQ(Status(), kDownloadInProgress);
    EXPECT_TRUE(fs::is_directory(downloads));
    ASSERT_TRUE(DriveTo(kInstallerAvailable));

    EXPECT_EQ(ReadFile(file), release.content);
    EXPECT_NE(ReadFile(confirm).find("\"size\": \"60000\""), std::string::npos);
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"done ABC 100", "changed ABC"}));
    for (double value : recorder->progress)
        EXPECT_TRUE(value >= 0.0 && value <= 1.0) << value;
    EXPECT_FALSE(manager->IsDownloading(kKey));

    // An available installer is not downloaded again unless restarted.
    EXPECT_FALSE(manager->LaunchDownload(kKey, false));
    StopManager();
    log.Finish();
    EXPECT_TRUE(InOrder(log.Messages(),
                        {" Launch download for Product (soft/ABC)",
                         "State for product ABC (soft) switch from download in progress to installer available",
                         " Attempt to launch download for Product (soft/ABC) but status is installer available"}));
}

TEST_F(ManagerDownload, StoppedDownloadResumesFromThePartialFile)
{
    HttpReply stall;
    stall.stallAfter = 20000;
    const Release release;
    Start(release, stall);
    server.Http().Expect(Get(kInstallerPath).FromOffset(0));
    ASSERT_TRUE(manager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveUntilBytesArrive());
    EXPECT_TRUE(manager->IsDownloading(kKey));

    ASSERT_TRUE(manager->StopDownload(kKey, false));
    server.ServeWith("Product.dmg", HttpReply{});
    server.Http().ReleaseStalls();
    ASSERT_TRUE(DriveTo(kDownloadPaused));
    const auto partial = fs::file_size(file);
    ASSERT_GT(partial, 0u);
    ASSERT_LT(partial, release.content.size());

    server.Http().Expect(Get(kInstallerPath).FromOffset(partial));
    ASSERT_TRUE(manager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveTo(kInstallerAvailable));
    EXPECT_EQ(ReadFile(file), release.content);
}

TEST_F(ManagerDownload, PausedOrFailedDownloadResumesFromTheFileOnDisk)
{
    const Release release;
    HttpReply failure;
    failure.status = 500;
    struct Case
    {
        bool failFirst; // the first attempt fails, leaving the product in download error
        std::size_t partial;
    };
    for (const Case c : {Case{false, 1000}, Case{true, 1000}, Case{true, 0}})
    {
        fs::remove_all(downloads);
        fs::create_directories(downloads);
        if (c.partial > 0)
            WriteFile(file, release.content.substr(0, c.partial));
        Start(release);
        ASSERT_EQ(Status(), c.partial > 0 ? kDownloadPaused : kUpdateNeeded);
        if (c.failFirst)
        {
            server.Http().Script("/files/Product.dmg", failure);
            ASSERT_TRUE(manager->LaunchDownload(kKey, false));
            ASSERT_TRUE(DriveTo(kDownloadError));
            EXPECT_EQ(fs::file_size(file), c.partial);
            server.ServeWith("Product.dmg", HttpReply{});
        }

        server.Http().Expect(Get(kInstallerPath).FromOffset(c.partial));
        ASSERT_TRUE(manager->LaunchDownload(kKey, false));
        ASSERT_TRUE(DriveTo(kInstallerAvailable));

        EXPECT_EQ(ReadFile(file), release.content);
        server.Http().VerifyRequests();
        StopManager();
    }
}

TEST_F(ManagerDownload, RestartDeletesAnAvailableInstallerAndDownloadsAgain)
{
    const Release release;
    Start(release);
    server.Http().Expect(Get(kInstallerPath).FromOffset(0).Times(2));
    ASSERT_TRUE(manager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveTo(kInstallerAvailable));
    WriteFile(file, release.content.substr(0, 10)); // spoiled: a restart must not resume it

    ASSERT_TRUE(manager->LaunchDownload(kKey, true));
    EXPECT_FALSE(fs::exists(confirm));
    EXPECT_EQ(Status(), kDownloadInProgress);
    ASSERT_TRUE(DriveTo(kInstallerAvailable));
    EXPECT_EQ(ReadFile(file), release.content);
}

TEST_F(ManagerDownload, CancelStopsTheTransferAndRemovesTheFiles)
{
    HttpReply stall;
    stall.stallAfter = 20000;
    Start(Release{}, stall);
    ASSERT_TRUE(manager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveUntilBytesArrive());
    recorder->events.clear();

    // The stalled transfer ends once released; cancelling waits for it.
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.Http().ReleaseStalls();
    });
    ASSERT_TRUE(manager->CancelDownload(kKey));
    release.join();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(Status(), kDownloadInProgress);
    ASSERT_TRUE(DriveTo(kUpdateNeeded));
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"changed ABC", "changed ABC"}));
}

// A transfer that ended before the cancel is not confirmed after it.
TEST_F(ManagerDownload, CancelAfterTheTransferEndedLeavesNoInstaller)
{
    Start(Release{});
    ASSERT_TRUE(manager->LaunchDownload(kKey, false));
    const DownloaderBackgrounder& job = *manager->GetProduct(kKey).downloader;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (job.GetState() != DownloaderBackgrounder::kCompleted && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(job.GetState(), DownloaderBackgrounder::kCompleted);
    recorder->events.clear();

    ASSERT_TRUE(manager->CancelDownload(kKey));
    ASSERT_TRUE(DriveTo(kUpdateNeeded));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(confirm));
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"changed ABC", "changed ABC"}));
}

TEST_F(ManagerDownload, MovedReleaseWaitsForThePausedDownload)
{
    Release old;
    Start(old);
    fs::create_directories(downloads);
    WriteFile(file, old.content.substr(0, 500));
    manager->Update(kKey);
    ASSERT_EQ(Status(), kDownloadPaused);

    PublishMovedRelease();
    manager->Update(kKey);
    EXPECT_EQ(Status(), kDownloadPaused);
    EXPECT_EQ(Record().GetDownloadURL(), server.FileUrl("Product.dmg"));
    EXPECT_EQ(Record().GetFile(), file);

    // A paused download may move to another folder; it keeps its file there.
    EXPECT_TRUE(manager->SetDownloadDirectory((folder.Path("elsewhere")).string()));
    EXPECT_EQ(Record().GetFile(), file);

    ASSERT_TRUE(manager->CancelDownload(kKey));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(Status(), kUpdateNeeded);
    manager->Update(kKey);
    EXPECT_EQ(Record().GetDownloadURL(), server.FileUrl("Product-2.1.dmg"));
    EXPECT_EQ(Record().GetFile(), folder.Path("elsewhere") / "Product-2.1.dmg");
}

TEST_F(ManagerDownload, ReleaseMovedDuringTheDownloadIsFetchedAfterIt)
{
    LogCapture log;
    log.Enable("update_manager", eLogInfo);
    HttpReply stall;
    stall.stallAfter = 20000;
    Start(Release{}, stall);
    ASSERT_TRUE(manager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveUntilBytesArrive());

    PublishMovedRelease();
    manager->Update(kKey);
    EXPECT_EQ(Status(), kDownloadInProgress);
    EXPECT_EQ(Record().GetFile(), file);
    EXPECT_FALSE(manager->SetDownloadDirectory((folder.Path("elsewhere")).string()));
    EXPECT_EQ(manager->GetOutputFileFromUrl("x"), downloads / "x");
    recorder->events.clear();

    server.Http().ReleaseStalls();
    ASSERT_TRUE(DriveTo(kUpdateNeeded));
    EXPECT_TRUE(fs::exists(confirm));
    EXPECT_EQ(Record().GetFile(), downloads / "Product-2.1.dmg");
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"done ABC 100", "list", "changed ABC"}));
    StopManager();
    log.Finish();
    EXPECT_EQ(
        CountMessages(log.Messages(), "State for product ABC (soft) switch from download in progress to update needed"),
        1u);
}

TEST_F(ManagerDownload, UnsupportedReleaseIsDownloadedOnlyWhenAsked)
{
    Release release;
    release.extraJson = R"("platform_max_version": "abc", )";
    Start(release);
    ASSERT_EQ(Status(), kOsNotSupported);
    recorder->events.clear();
    manager->ProcessState();
    EXPECT_EQ(Status(), kOsNotSupported);
    EXPECT_TRUE(recorder->events.empty());

    ASSERT_TRUE(manager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveTo(kInstallerAvailable));
    EXPECT_EQ(ReadFile(file), release.content);
}

TEST_F(ManagerDownload, InstallRequestIsAcceptedOnlyForAnAvailableInstaller)
{
    LogCapture log;
    log.Enable("update_manager", eLogInfo);
    Start(Release{});
    EXPECT_FALSE(manager->LaunchInstall(kKey, true));
    ASSERT_TRUE(manager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveTo(kInstallerAvailable));

    ASSERT_TRUE(manager->LaunchInstall(kKey, false));
    EXPECT_EQ(Status(), kInstallerStart);
    // Nothing may move the installer while its install is pending.
    EXPECT_FALSE(manager->SetDownloadDirectory((folder.Path("elsewhere")).string()));
    StopManager();
    log.Finish();
    EXPECT_TRUE(
        InOrder(log.Messages(), {"Attempt to launch installer for Product (ABC) but installer is not available.",
                                 "Launch download for Product (ABC)"}));
}

// A client that launches downloads from inside its notifications, as the updater
// window does, while the manager evaluates or walks its products.
TEST_F(ManagerDownload, ListenerMayCallBackIntoTheManager)
{
    Release second;
    second.sku = "DEF";
    second.fileName = "Other.dmg";
    second.content = InstallerBytes(30000);
    server.Publish(second);
    const Release first;
    server.Publish(first);
    Open();
    const ProductKey other("DEF", ProductType::kSoft);
    recorder->onChanged = [&](const ProductKey& key) {
        const UpdateStatus status = StatusOf(*manager, key);
        // From the first evaluation, inside AddProduct.
        if (key == kKey && status == kUpdateNeeded)
        {
            EXPECT_TRUE(manager->LaunchDownload(key, false));
        }
        // From the walk of ProcessState, for a product further on.
        if (key == kKey && status == kInstallerAvailable)
        {
            EXPECT_TRUE(manager->LaunchDownload(other, false));
        }
    };
    manager->AddProduct(other, "1.0");
    manager->AddProduct(kKey, "1.0");
    ASSERT_EQ(Status(), kDownloadInProgress);

    ASSERT_TRUE(DriveUntil(*manager, [&] { return StatusOf(*manager, other) == kInstallerAvailable; }));
    EXPECT_EQ(ReadFile(downloads / "Other.dmg"), second.content);
    EXPECT_EQ(ReadFile(file), first.content);
    EXPECT_EQ(Status(), kInstallerAvailable);
}

// A permalink that a download host redirects: the installer comes from where it points.
TEST_F(ManagerDownload, RedirectedPermalinkGivesTheInstaller)
{
    Release release;
    release.permalink = server.Http().Url("/cdn/Product.dmg");
    server.Http().Script("/cdn/Product.dmg", HttpReply::Redirect(302, kInstallerPath));
    Start(release);
    server.Http().Expect(Get("/cdn/Product.dmg"));
    server.Http().Expect(Get(kInstallerPath));
    ASSERT_TRUE(manager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveTo(kInstallerAvailable));
    EXPECT_EQ(ReadFile(file), release.content);
}

// No transfer speaks ftp: such a permalink ends in a download error, not in a
// download that never ends.
TEST_F(ManagerDownload, FtpPermalinkFailsTheDownload)
{
    LogCapture log;
    log.Enable("download", eLogError);
    Release release;
    release.permalink = "ftp://127.0.0.1/files/Product.dmg";
    Start(release);
    recorder->events.clear();
    ASSERT_TRUE(manager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveTo(kDownloadError));
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"changed ABC"}));
    EXPECT_TRUE(recorder->progress.empty());
    StopManager();
    log.Finish();
    EXPECT_EQ(CountMessages(log.Messages(), "Cannot download " + release.permalink + ": ftp is not supported"), 1u);
}

// The confirm file cannot be written (a folder holds its name): the download fails
// instead of ending the process, and the next launch verifies the file again.
TEST_F(ManagerDownload, UnwritableConfirmFileFailsTheDownload)
{
    LogCapture log;
    log.Enable("update_manager", eLogInfo);
    const Release release;
    Start(release);
    fs::create_directories(confirm);
    ASSERT_TRUE(manager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveTo(kDownloadError));
    EXPECT_EQ(ReadFile(file), release.content);

    fs::remove(confirm);
    ASSERT_TRUE(manager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveTo(kInstallerAvailable));
    EXPECT_EQ(ReadFile(file), release.content);
    EXPECT_TRUE(fs::is_regular_file(confirm));
    StopManager();
    log.Finish();
    EXPECT_TRUE(log.Contains("Could not confirm the download of \"" + file.string() + "\": "));
}

// A folder in place of the installer file is no installer: it is neither resumed nor touched.
TEST_F(ManagerDownload, FolderInPlaceOfTheInstallerIsAnError)
{
    fs::create_directories(file / "inside");
    Start(Release{});
    EXPECT_EQ(Status(), kError);
    EXPECT_FALSE(manager->LaunchDownload(kKey, false));
    manager->ProcessState();
    EXPECT_EQ(Status(), kError);
    EXPECT_TRUE(fs::is_directory(file / "inside"));
}

// The file that a link in place of the installer points to is left as it was.
TEST_F(ManagerDownload, LinkInPlaceOfTheInstallerIsNotWrittenThrough)
{
    Start(Release{});
    const fs::path other = folder.Path("notes.txt");
    WriteFile(other, "keep me");
    fs::create_directories(downloads);
    fs::create_symlink(other, file);
    manager->Update(kKey);
    ASSERT_EQ(Status(), kDownloadPaused);

    ASSERT_TRUE(manager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveUntil(*manager, [&] { return Status() != kDownloadInProgress; }));
    EXPECT_EQ(Status(), kDownloadError);
    EXPECT_TRUE(ReadFile(other) == "keep me");
}

// A confirm file left behind as a link is replaced, not written through.
TEST_F(ManagerDownload, LinkInPlaceOfTheConfirmFileIsReplaced)
{
    Start(Release{});
    const fs::path other = folder.Path("notes.txt");
    WriteFile(other, "keep me");
    fs::create_directories(downloads);
    fs::create_symlink(other, confirm);
    ASSERT_EQ(Status(), kUpdateNeeded);

    ASSERT_TRUE(manager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveTo(kInstallerAvailable));
    EXPECT_EQ(ReadFile(other), "keep me");
    EXPECT_FALSE(fs::is_symlink(confirm));
    EXPECT_NE(ReadFile(confirm).find("\"size\": \"60000\""), std::string::npos);
}

// A permalink whose last segment names no file gives no installer file: the
// download is refused and nothing around the download folder is touched.
TEST_F(ManagerDownload, PermalinkWithoutFileNameIsRefused)
{
    const fs::path workingFolder = folder.Path("work");
    fs::create_directories(workingFolder);
    fs::create_directories(downloads);
    WriteFile(folder.Path("Keep.dmg"), "keep");
    WriteFile(folder.Path("Keep.dmg.confirm"), "keep");
    WriteFile(downloads / "Other.dmg", "other");
    const fs::path savedWorkingFolder = fs::current_path();
    fs::current_path(workingFolder);

    for (const std::string ending : {"", ".", ".."})
    {
        LogCapture log;
        log.Enable("update_manager", eLogInfo);
        Release release;
        release.permalink = server.FileUrl(ending);
        Start(release);
        const std::vector<std::string> before = Listing(downloads.parent_path());
        EXPECT_EQ(Status(), kUpdateNeeded) << ending;
        EXPECT_TRUE(Record().GetFile().empty()) << ending;
        recorder->events.clear();
        server.Http().ExpectNoRequests();

        for (const bool restart : {true, false})
        {
            EXPECT_FALSE(manager->LaunchDownload(kKey, restart)) << ending;
            manager->ProcessState();
            EXPECT_EQ(Status(), kUpdateNeeded) << ending;
        }
        EXPECT_TRUE(recorder->events.empty()) << ending;

        EXPECT_EQ(Listing(downloads.parent_path()), before) << ending;
        server.Http().VerifyRequests();
        StopManager();
        log.Finish();
        EXPECT_EQ(CountMessages(log.Messages(), " Download of Product (soft/ABC) failed: its download URL '" +
                                                    release.permalink + "' names no installer file"),
                  2u)
            << ending;
    }
    fs::current_path(savedWorkingFolder);
}
} // namespace
} // namespace Velmora::Testing
