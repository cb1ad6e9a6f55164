// Downloads driven by the update manager: real jobs against the loopback server,
// real files in a temporary download folder.

#include <pwd.h>
#include <sys/stat.h>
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

// This is the one product every test adds, and the server path its installer comes from by
// default.
const ProductKey kKey("ABC", ProductType::kSoft);
const std::string kInstallerPath = "/files/Product.dmg";

// A manager with one product, its download folder under a temporary folder.
class ManagerDownload : public ::testing::Test
{
protected:
    // The release is published before the manager exists, so the first evaluation inside
    // AddProduct already sees it. faults shape how the release's file is served.
    void Start(const Release& release, HttpReply faults = {})
    {
        mServer.Publish(release, faults);
        Open();
        mManager->AddProduct(kKey, "1.0");
    }

    // This builds a fresh manager on the same server and folder and stops any earlier one first,
    // so a test may call Start once per loop round.
    void Open()
    {
        StopManager();
        mManager = std::make_unique<Manager>("", mServer.Host(), Manager::kNativePlatform);
        // Setting the folder does not create it: a test below finds Downloads missing until a
        // download is launched.
        EXPECT_TRUE(mManager->SetDownloadDirectory(mDownloads.string()));
        mRecorder = std::make_unique<EventRecorder>(*mManager);
    }

    // The recorder unregisters from the manager before the manager goes.
    void StopManager()
    {
        mRecorder.reset();
        mManager.reset();
    }

    void TearDown() override { StopManager(); }

    UpdateStatus Status() const { return StatusOf(*mManager, kKey); }
    const Installer& Record() const { return mManager->GetProduct(kKey).installer; }
    bool DriveTo(UpdateStatus status)
    {
        return DriveUntil(*mManager, [&] { return Status() == status; });
    }
    // A newer release at another URL, "Product-2.1.dmg".
    void PublishMovedRelease()
    {
        // Only the version and file name differ from a default Release, so the file moves to
        // FileUrl("Product-2.1.dmg").
        Release moved;
        moved.version = "2.1";
        moved.fileName = "Product-2.1.dmg";
        mServer.Publish(moved);
    }

    // Waits until the running transfer has written bytes.
    bool DriveUntilBytesArrive()
    {
        // This waits for a progress report above 0. With a stall set, the transfer then hangs
        // there and stays in progress.
        return DriveUntil(*mManager,
                          [&] { return !mRecorder->mProgress.empty() && mRecorder->mProgress.back() > 0.0; });
    }

    TempFolder mFolder;
    fs::path mDownloads = mFolder.Path("Downloads");
    // mFile is where a release named Product.dmg is saved. mConfirm is the file written beside it
    // once the download is confirmed, and it holds the installer's size.
    fs::path mFile = mDownloads / "Product.dmg";
    fs::path mConfirm = mDownloads / "Product.dmg.confirm";
    // The server is declared after the folder and before the manager, so the manager and recorder
    // are destroyed before the server and the temporary folder.
    ReleaseServer mServer;
    std::unique_ptr<Manager> mManager;
    std::unique_ptr<EventRecorder> mRecorder;
};

TEST_F(ManagerDownload, DownloadEndsWithAConfirmedInstaller)
{
    LogCapture log;
    log.Enable("update_manager", eLogInfo);
    const Release release;
    Start(release);
    ASSERT_EQ(Status(), kUpdateNeeded);
    ASSERT_FALSE(fs::exists(mDownloads));
    // The events from AddProduct's evaluation are dropped, so only the download's own events are
    // compared.
    mRecorder->mEvents.clear();
    // The single transfer must ask from offset 0, a fresh download and not a resume.
    mServer.Http().Expect(Get(kInstallerPath).FromOffset(0));

    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    EXPECT_EQ(Status(), kDownloadInProgress);
    // LaunchDownload creates the download folder itself.
    EXPECT_TRUE(fs::is_directory(mDownloads));
    ASSERT_TRUE(DriveTo(kInstallerAvailable));

    EXPECT_EQ(ReadFile(mFile), release.content);
    // The confirm file records the size as a JSON string, 60000 for a default Release's content.
    EXPECT_NE(ReadFile(mConfirm).find("\"size\": \"60000\""), std::string::npos);
    // A finished download gives one done event and then one change, in that order.
    EXPECT_EQ(mRecorder->mEvents, (std::vector<std::string>{"done ABC 100", "changed ABC"}));
    for (double value : mRecorder->mProgress)
        EXPECT_TRUE(value >= 0.0 && value <= 1.0) << value;
    EXPECT_FALSE(mManager->IsDownloading(kKey));

    // An available installer is not downloaded again unless restarted.
    EXPECT_FALSE(mManager->LaunchDownload(kKey, false));
    // The manager is stopped before Finish, so messages it logs while ending are in the capture.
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
    // The server stops sending after 20000 bytes until ReleaseStalls, which keeps the transfer
    // open so it can be stopped midway.
    stall.stallAfter = 20000;
    const Release release;
    Start(release, stall);
    mServer.Http().Expect(Get(kInstallerPath).FromOffset(0));
    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveUntilBytesArrive());
    EXPECT_TRUE(mManager->IsDownloading(kKey));

    // Stopping only marks the download; the stalled transfer ends once it is released below.
    ASSERT_TRUE(mManager->StopDownload(kKey, false));
    // From here on the file is served without a stall, so the resumed request completes.
    mServer.ServeWith("Product.dmg", HttpReply{});
    mServer.Http().ReleaseStalls();
    ASSERT_TRUE(DriveTo(kDownloadPaused));
    // The partial file holds what arrived before the stop: more than 0 bytes and less than the
    // whole.
    const auto partial = fs::file_size(mFile);
    ASSERT_GT(partial, 0u);
    ASSERT_LT(partial, release.content.size());

    // The resumed request must ask for the bytes from where the file on disk ends.
    mServer.Http().Expect(Get(kInstallerPath).FromOffset(partial));
    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveTo(kInstallerAvailable));
    EXPECT_EQ(ReadFile(mFile), release.content);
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
    // There are three cases: paused with 1000 bytes, failed with 1000 bytes on disk, and failed
    // before any byte existed.
    for (const Case c : {Case{false, 1000}, Case{true, 1000}, Case{true, 0}})
    {
        // Each round starts from an empty folder, so no file from an earlier case is resumed.
        fs::remove_all(mDownloads);
        fs::create_directories(mDownloads);
        // A file already on disk when the product is added makes its status paused instead of
        // update needed.
        if (c.partial > 0)
            WriteFile(mFile, release.content.substr(0, c.partial));
        Start(release);
        ASSERT_EQ(Status(), c.partial > 0 ? kDownloadPaused : kUpdateNeeded);
        if (c.failFirst)
        {
            // The installer path answers 500 until ServeWith restores normal serving.
            mServer.Http().Script("/files/Product.dmg", failure);
            ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
            ASSERT_TRUE(DriveTo(kDownloadError));
            // The failed attempt leaves the file as it was, neither truncated nor extended.
            EXPECT_EQ(fs::file_size(mFile), c.partial);
            mServer.ServeWith("Product.dmg", HttpReply{});
        }

        // Whether paused or failed, the next launch resumes from the size on disk. A size of 0
        // means a request from offset 0.
        mServer.Http().Expect(Get(kInstallerPath).FromOffset(c.partial));
        ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
        ASSERT_TRUE(DriveTo(kInstallerAvailable));

        EXPECT_EQ(ReadFile(mFile), release.content);
        mServer.Http().VerifyRequests();
        // Start makes a new manager each round, so the current one is stopped before the folder is
        // wiped again.
        StopManager();
    }
}

TEST_F(ManagerDownload, RestartDeletesAnAvailableInstallerAndDownloadsAgain)
{
    const Release release;
    Start(release);
    // Both the first download and the restarted one must request from offset 0.
    mServer.Http().Expect(Get(kInstallerPath).FromOffset(0).Times(2));
    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveTo(kInstallerAvailable));
    WriteFile(mFile, release.content.substr(0, 10)); // spoiled: a restart must not resume it

    // A restart removes the confirm file at once and starts over, ignoring the 10 bytes on disk.
    ASSERT_TRUE(mManager->LaunchDownload(kKey, true));
    EXPECT_FALSE(fs::exists(mConfirm));
    EXPECT_EQ(Status(), kDownloadInProgress);
    ASSERT_TRUE(DriveTo(kInstallerAvailable));
    EXPECT_EQ(ReadFile(mFile), release.content);
}

TEST_F(ManagerDownload, CancelStopsTheTransferAndRemovesTheFiles)
{
    HttpReply stall;
    stall.stallAfter = 20000;
    Start(Release{}, stall);
    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveUntilBytesArrive());
    mRecorder->mEvents.clear();

    // The stalled transfer ends once released; cancelling waits for it.
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        mServer.Http().ReleaseStalls();
    });
    ASSERT_TRUE(mManager->CancelDownload(kKey));
    release.join();
    EXPECT_FALSE(fs::exists(mFile));
    // Right after the cancel the status is still download in progress. It reaches update needed
    // only as the manager is driven.
    EXPECT_EQ(Status(), kDownloadInProgress);
    ASSERT_TRUE(DriveTo(kUpdateNeeded));
    // There are two changes and no done event, since the transfer never finished.
    EXPECT_EQ(mRecorder->mEvents, (std::vector<std::string>{"changed ABC", "changed ABC"}));
}

// A transfer that ended before the cancel is not confirmed after it.
TEST_F(ManagerDownload, CancelAfterTheTransferEndedLeavesNoInstaller)
{
    Start(Release{});
    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    const DownloaderBackgrounder& job = *mManager->GetProduct(kKey).downloader;
    // The loop waits on the job's own state, for at most 60 s, without driving the manager. The
    // cancel therefore comes after the transfer ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (job.GetState() != DownloaderBackgrounder::kCompleted && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(job.GetState(), DownloaderBackgrounder::kCompleted);
    mRecorder->mEvents.clear();

    ASSERT_TRUE(mManager->CancelDownload(kKey));
    ASSERT_TRUE(DriveTo(kUpdateNeeded));
    EXPECT_FALSE(fs::exists(mFile));
    EXPECT_FALSE(fs::exists(mConfirm));
    // Exactly as for a cancel during the transfer: two changes, and no installer or confirm file
    // is left.
    EXPECT_EQ(mRecorder->mEvents, (std::vector<std::string>{"changed ABC", "changed ABC"}));
}

TEST_F(ManagerDownload, MovedReleaseWaitsForThePausedDownload)
{
    Release old;
    Start(old);
    fs::create_directories(mDownloads);
    // 500 bytes of the old release are put on disk, which Update then reports as a paused
    // download.
    WriteFile(mFile, old.content.substr(0, 500));
    mManager->Update(kKey);
    ASSERT_EQ(Status(), kDownloadPaused);

    PublishMovedRelease();
    // The newer release is seen, but the paused download keeps its old URL and file, so its bytes
    // are not lost.
    mManager->Update(kKey);
    EXPECT_EQ(Status(), kDownloadPaused);
    EXPECT_EQ(Record().GetDownloadURL(), mServer.FileUrl("Product.dmg"));
    EXPECT_EQ(Record().GetFile(), mFile);

    // A paused download may move to another folder; it keeps its file there.
    EXPECT_TRUE(mManager->SetDownloadDirectory((mFolder.Path("elsewhere")).string()));
    EXPECT_EQ(Record().GetFile(), mFile);

    // Cancelling deletes the partial file. Only then does Update take the moved release, saved in
    // the new folder.
    ASSERT_TRUE(mManager->CancelDownload(kKey));
    EXPECT_FALSE(fs::exists(mFile));
    EXPECT_EQ(Status(), kUpdateNeeded);
    mManager->Update(kKey);
    EXPECT_EQ(Record().GetDownloadURL(), mServer.FileUrl("Product-2.1.dmg"));
    EXPECT_EQ(Record().GetFile(), mFolder.Path("elsewhere") / "Product-2.1.dmg");
}

TEST_F(ManagerDownload, ReleaseMovedDuringTheDownloadIsFetchedAfterIt)
{
    LogCapture log;
    log.Enable("update_manager", eLogInfo);
    HttpReply stall;
    stall.stallAfter = 20000;
    Start(Release{}, stall);
    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveUntilBytesArrive());

    PublishMovedRelease();
    // While the transfer runs, Update leaves the product's file and status untouched.
    mManager->Update(kKey);
    EXPECT_EQ(Status(), kDownloadInProgress);
    EXPECT_EQ(Record().GetFile(), mFile);
    // The folder cannot be changed during a transfer, and output names are still built in the old
    // folder.
    EXPECT_FALSE(mManager->SetDownloadDirectory((mFolder.Path("elsewhere")).string()));
    EXPECT_EQ(mManager->GetOutputFileFromUrl("x"), mDownloads / "x");
    mRecorder->mEvents.clear();

    mServer.Http().ReleaseStalls();
    // The old download finishes and is confirmed. The product then goes to update needed for the
    // newer release, not to installer available.
    ASSERT_TRUE(DriveTo(kUpdateNeeded));
    EXPECT_TRUE(fs::exists(mConfirm));
    EXPECT_EQ(Record().GetFile(), mDownloads / "Product-2.1.dmg");
    EXPECT_EQ(mRecorder->mEvents, (std::vector<std::string>{"done ABC 100", "list", "changed ABC"}));
    StopManager();
    log.Finish();
    // Exactly one such switch is logged.
    EXPECT_EQ(
        CountMessages(log.Messages(), "State for product ABC (soft) switch from download in progress to update needed"),
        1u);
}

TEST_F(ManagerDownload, UnsupportedReleaseIsDownloadedOnlyWhenAsked)
{
    Release release;
    // A platform_max_version that is not a version marks the release as not supported on this OS.
    release.extraJson = R"("platform_max_version": "abc", )";
    Start(release);
    ASSERT_EQ(Status(), kOsNotSupported);
    mRecorder->mEvents.clear();
    // Processing the state neither downloads an unsupported release nor sends any event for it.
    mManager->ProcessState();
    EXPECT_EQ(Status(), kOsNotSupported);
    EXPECT_TRUE(mRecorder->mEvents.empty());

    // An explicit launch still downloads it.
    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveTo(kInstallerAvailable));
    EXPECT_EQ(ReadFile(mFile), release.content);
}

TEST_F(ManagerDownload, InstallRequestIsAcceptedOnlyForAnAvailableInstaller)
{
    LogCapture log;
    log.Enable("update_manager", eLogInfo);
    Start(Release{});
    // An install is refused while no installer is on disk, and the refusal is logged.
    EXPECT_FALSE(mManager->LaunchInstall(kKey, true));
    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveTo(kInstallerAvailable));

    ASSERT_TRUE(mManager->LaunchInstall(kKey, false));
    // An accepted request moves the product to installer start.
    EXPECT_EQ(Status(), kInstallerStart);
    // Nothing may move the installer while its install is pending.
    EXPECT_FALSE(mManager->SetDownloadDirectory((mFolder.Path("elsewhere")).string()));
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
    // DEF has its own file name and a 30000-byte content, so its file can be told apart from
    // ABC's.
    second.content = InstallerBytes(30000);
    mServer.Publish(second);
    const Release first;
    mServer.Publish(first);
    Open();
    const ProductKey other("DEF", ProductType::kSoft);
    // mOnChanged runs inside the manager's notifications, so the launches below re-enter the
    // manager while it is still working.
    mRecorder->mOnChanged = [&](const ProductKey& key) {
        const UpdateStatus status = StatusOf(*mManager, key);
        // From the first evaluation, inside AddProduct.
        if (key == kKey && status == kUpdateNeeded)
        {
            EXPECT_TRUE(mManager->LaunchDownload(key, false));
        }
        // From the walk of ProcessState, for a product further on.
        if (key == kKey && status == kInstallerAvailable)
        {
            EXPECT_TRUE(mManager->LaunchDownload(other, false));
        }
    };
    // Adding DEF starts nothing. Its download is launched only from ABC's callback, once ABC's
    // installer is available.
    mManager->AddProduct(other, "1.0");
    mManager->AddProduct(kKey, "1.0");
    // ABC's download was started from inside the notification sent during its own AddProduct.
    ASSERT_EQ(Status(), kDownloadInProgress);

    // DEF reaches installer available only if the launch made inside ABC's notification took
    // effect.
    ASSERT_TRUE(DriveUntil(*mManager, [&] { return StatusOf(*mManager, other) == kInstallerAvailable; }));
    EXPECT_EQ(ReadFile(mDownloads / "Other.dmg"), second.content);
    EXPECT_EQ(ReadFile(mFile), first.content);
    EXPECT_EQ(Status(), kInstallerAvailable);
}

// A permalink that a download host redirects: the installer comes from where it points.
TEST_F(ManagerDownload, RedirectedPermalinkGivesTheInstaller)
{
    Release release;
    release.permalink = mServer.Http().Url("/cdn/Product.dmg");
    // /cdn/Product.dmg answers 302 to the usual installer path, where the release's file is
    // served.
    mServer.Http().Script("/cdn/Product.dmg", HttpReply::Redirect(302, kInstallerPath));
    Start(release);
    // Both the permalink and the place it redirects to must be requested.
    mServer.Http().Expect(Get("/cdn/Product.dmg"));
    mServer.Http().Expect(Get(kInstallerPath));
    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveTo(kInstallerAvailable));
    EXPECT_EQ(ReadFile(mFile), release.content);
}

// Signed links of object stores and CDNs: the installer file is named after the
// permalink's path alone, and the permalink is requested as written, token included.
TEST_F(ManagerDownload, SignedPermalinkIsRequestedWholeAndSavedUnderItsPathsName)
{
    struct Case
    {
        std::string fileName;  // as published
        std::string permalink; // after the server's "/files/"
    };
    // The first case carries a query of signature parameters. The second has an encoded space in
    // its path, a query and a fragment.
    const Case cases[] = {
        {"Product.dmg", "Product.dmg?X-Amz-Credential=AK%2F20261213&X-Amz-Signature=ab%2Bcd%3D&X-Amz-Expires=300"},
        {"My Product.dmg", "My%20Product.dmg?token=a%2Fb%2Bc#part"},
    };
    for (const Case& c : cases)
    {
        Release release;
        release.fileName = c.fileName;
        release.permalink = mServer.FileUrl(c.permalink);
        Start(release);
        const fs::path file = mDownloads / c.fileName;
        // The file is the path's last segment with %20 decoded to a space, and without the query
        // or fragment.
        EXPECT_EQ(Record().GetFile(), file) << c.permalink;
        // The request keeps the query as written, %2F and %2B included. Only the fragment is cut,
        // since it is never sent to a server.
        mServer.Http().Expect(Get("/files/" + c.permalink.substr(0, c.permalink.find('#'))));
        ASSERT_TRUE(mManager->LaunchDownload(kKey, false)) << c.permalink;
        ASSERT_TRUE(DriveTo(kInstallerAvailable)) << c.permalink;
        mServer.Http().VerifyRequests();
        EXPECT_EQ(ReadFile(file), release.content) << c.permalink;
        EXPECT_TRUE(fs::exists(file.string() + ".confirm")) << c.permalink;
        StopManager();
        // The folder is removed, so the next case starts with no installer or confirm file.
        fs::remove_all(mDownloads);
    }
}

// A root updater started with another user's HOME (sudo keeping HOME, or a product started
// that way): a download folder anyone but root can change is refused before any byte is
// fetched, so that user can neither swap the installer root will install nor redirect
// root's writes through a link.
TEST_F(ManagerDownload, AsRootADownloadFolderAnotherUserCanChangeIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the rule is root's";
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct Case
    {
        const char* name;
        fs::path folder;
        fs::path owned; // given to nobody; empty: none
        mode_t mode;    // of the folder
    };
    const fs::path home = mFolder.Path("home");
    // The folder is open to another user in three ways: it is theirs, its parent is theirs, or
    // anyone may write to it.
    const Case cases[] = {
        {"the user's own Downloads", home / "Downloads", home / "Downloads", 0755},
        {"root's Downloads in the user's home", home / "Downloads", home, 0755},
        {"root's Downloads open to all", mFolder.Path("open/Downloads"), {}, 0777},
    };
    // Root writes this file here. Each case puts a link to it in place of the confirm file, and
    // the file must come out unchanged.
    const fs::path rootOnly = mFolder.Path("root-only");
    WriteFile(rootOnly, "root's own\n");
    for (const Case& c : cases)
    {
        LogCapture log;
        log.Enable("update_manager", eLogError);
        fs::create_directories(c.folder);
        ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
        if (!c.owned.empty())
            ASSERT_EQ(::chown(c.owned.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        // A link where root would write, left by the user.
        fs::create_symlink(rootOnly, c.folder / "Product.dmg.confirm");
        Start(Release{});
        ASSERT_TRUE(mManager->SetDownloadDirectory(c.folder.string()));
        // No request may reach the server, because the folder is refused before anything is
        // fetched.
        mServer.Http().ExpectNoRequests();

        // LaunchDownload itself returns false and leaves the product in download error.
        EXPECT_FALSE(mManager->LaunchDownload(kKey, false)) << c.name;
        EXPECT_EQ(Status(), kDownloadError) << c.name;
        mServer.Http().VerifyRequests();
        StopManager();
        log.Finish();
        EXPECT_TRUE(log.Contains("Can't use download dir")) << c.name;
        EXPECT_FALSE(fs::exists(c.folder / "Product.dmg")) << c.name;
        EXPECT_EQ(ReadFile(rootOnly), "root's own\n") << c.name;
        // Both case folders are removed, so each case makes its own with a fresh owner and mode.
        fs::remove_all(home);
        fs::remove_all(mFolder.Path("open"));
    }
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
    mRecorder->mEvents.clear();
    // The launch is accepted; the failure comes once the transfer would start.
    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveTo(kDownloadError));
    // There is one change and no progress report: the download fails without transferring
    // anything.
    EXPECT_EQ(mRecorder->mEvents, (std::vector<std::string>{"changed ABC"}));
    EXPECT_TRUE(mRecorder->mProgress.empty());
    StopManager();
    log.Finish();
    // Exactly one error is logged, naming the permalink and the unsupported scheme.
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
    // A folder at the confirm file's path makes that write fail after every byte has arrived.
    fs::create_directories(mConfirm);
    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveTo(kDownloadError));
    // The downloaded installer stays on disk even though it could not be confirmed.
    EXPECT_EQ(ReadFile(mFile), release.content);

    fs::remove(mConfirm);
    // The next launch ends in installer available and writes a regular confirm file, and the
    // installer's bytes are unchanged.
    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveTo(kInstallerAvailable));
    EXPECT_EQ(ReadFile(mFile), release.content);
    EXPECT_TRUE(fs::is_regular_file(mConfirm));
    StopManager();
    log.Finish();
    EXPECT_TRUE(log.Contains("Could not confirm the download of \"" + mFile.string() + "\": "));
}

// A folder in place of the installer file is no installer: it is neither resumed nor touched.
TEST_F(ManagerDownload, FolderInPlaceOfTheInstallerIsAnError)
{
    // A folder with an entry inside stands where Product.dmg would be saved.
    fs::create_directories(mFile / "inside");
    Start(Release{});
    // The product is in error from its first evaluation, and neither a launch nor ProcessState
    // changes that.
    EXPECT_EQ(Status(), kError);
    EXPECT_FALSE(mManager->LaunchDownload(kKey, false));
    mManager->ProcessState();
    EXPECT_EQ(Status(), kError);
    EXPECT_TRUE(fs::is_directory(mFile / "inside"));
}

// The file that a link in place of the installer points to is left as it was.
TEST_F(ManagerDownload, LinkInPlaceOfTheInstallerIsNotWrittenThrough)
{
    Start(Release{});
    const fs::path other = mFolder.Path("notes.txt");
    WriteFile(other, "keep me");
    fs::create_directories(mDownloads);
    // A link named Product.dmg points to another file.
    fs::create_symlink(other, mFile);
    mManager->Update(kKey);
    // The link is taken as a partial installer, so Update reports a paused download.
    ASSERT_EQ(Status(), kDownloadPaused);

    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    // This waits for any status other than in progress, then requires it to be an error.
    ASSERT_TRUE(DriveUntil(*mManager, [&] { return Status() != kDownloadInProgress; }));
    EXPECT_EQ(Status(), kDownloadError);
    EXPECT_TRUE(ReadFile(other) == "keep me");
}

// A confirm file left behind as a link is replaced, not written through.
TEST_F(ManagerDownload, LinkInPlaceOfTheConfirmFileIsReplaced)
{
    Start(Release{});
    const fs::path other = mFolder.Path("notes.txt");
    WriteFile(other, "keep me");
    fs::create_directories(mDownloads);
    fs::create_symlink(other, mConfirm);
    // A confirm file alone is no finished download: without the installer the status stays update
    // needed.
    ASSERT_EQ(Status(), kUpdateNeeded);

    ASSERT_TRUE(mManager->LaunchDownload(kKey, false));
    ASSERT_TRUE(DriveTo(kInstallerAvailable));
    EXPECT_EQ(ReadFile(other), "keep me");
    // After the download the confirm file is a file of its own, and notes.txt keeps its text.
    EXPECT_FALSE(fs::is_symlink(mConfirm));
    EXPECT_NE(ReadFile(mConfirm).find("\"size\": \"60000\""), std::string::npos);
}

// A permalink whose last segment names no file gives no installer file: the
// download is refused and nothing around the download folder is touched.
TEST_F(ManagerDownload, PermalinkWithoutFileNameIsRefused)
{
    const fs::path workingFolder = mFolder.Path("work");
    fs::create_directories(workingFolder);
    fs::create_directories(mDownloads);
    // These files sit beside and inside the download folder. A file name built from an empty, '.'
    // or '..' segment could reach them.
    WriteFile(mFolder.Path("Keep.dmg"), "keep");
    WriteFile(mFolder.Path("Keep.dmg.confirm"), "keep");
    WriteFile(mDownloads / "Other.dmg", "other");
    const fs::path savedWorkingFolder = fs::current_path();
    // The test moves into a folder of its own, so any write through a relative path lands in the
    // temporary folder. The old folder is restored at the end.
    fs::current_path(workingFolder);

    for (const std::string ending : {"", ".", ".."})
    {
        LogCapture log;
        log.Enable("update_manager", eLogInfo);
        Release release;
        // FileUrl("") gives a URL ending in "/files/", so the last segment is empty. The other
        // rounds end in "." and "..".
        release.permalink = mServer.FileUrl(ending);
        Start(release);
        const std::vector<std::string> before = Listing(mDownloads.parent_path());
        EXPECT_EQ(Status(), kUpdateNeeded) << ending;
        // No installer file is chosen for such a URL.
        EXPECT_TRUE(Record().GetFile().empty()) << ending;
        mRecorder->mEvents.clear();
        mServer.Http().ExpectNoRequests();

        // Both a restart and a plain launch are refused, and processing afterwards leaves the
        // status at update needed.
        for (const bool restart : {true, false})
        {
            EXPECT_FALSE(mManager->LaunchDownload(kKey, restart)) << ending;
            mManager->ProcessState();
            EXPECT_EQ(Status(), kUpdateNeeded) << ending;
        }
        EXPECT_TRUE(mRecorder->mEvents.empty()) << ending;

        EXPECT_EQ(Listing(mDownloads.parent_path()), before) << ending;
        mServer.Http().VerifyRequests();
        StopManager();
        log.Finish();
        // Each refused launch logs one failure, so the two launches give 2 messages.
        EXPECT_EQ(CountMessages(log.Messages(), " Download of Product (soft/ABC) failed: its download URL '" +
                                                    release.permalink + "' names no installer file"),
                  2u)
            << ending;
    }
    fs::current_path(savedWorkingFolder);
}
} // namespace
} // namespace Velmora::Testing
