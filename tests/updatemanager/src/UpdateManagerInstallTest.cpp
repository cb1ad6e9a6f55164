// Full updates driven by the update manager: a release from the loopback server,
// downloaded, installed by the real install thread and helper on a private
// platform root, and found again by the scanner.

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "basictools/CSingleton.h"
#include "tests/support/InstallFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManagerFixture.h"
#include "updatemanager/src/resources/InstallThread.h"

namespace Velmora::Testing
{
namespace
{
using namespace Velmora::UpdateManager;

const ProductKey kKey("ABC", ProductType::kSoft);

std::string InfoPlist(const std::string& version)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>" +
           version + "</string></dict></plist>\n";
}

// The helper and the mount points need root, as on the build machines.
class ManagerInstall : public InstallFixture
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
    }

    // A disk image whose package installs the files (path under the root -> content).
    std::string ReleaseImage(const std::map<std::string, std::string>& files)
    {
        const fs::path volume = mTemp.Path("volume-" + std::to_string(++mImages));
        fs::create_directories(volume);
        if (files.empty())
            WriteFile(volume / "ReadMe.txt", "no package");
        else
            MakePackage(volume / "Product.pkg", files);
        return ReadFile(MakeDiskImage(volume, "Release-" + std::to_string(mImages) + ".dmg"));
    }

    // Publishes the version, whose package installs the product's bundle.
    Release PublishProductRelease(const std::string& version)
    {
        Release release;
        release.version = version;
        release.content = ReleaseImage({{"Applications/Product.app/Contents/Info.plist", InfoPlist(version)}});
        mServer.Publish(release);
        return release;
    }

    // A manager whose scanner reads the product's bundle under the platform root,
    // downloading into $HOME/Downloads/.
    std::unique_ptr<Manager> OpenManager()
    {
        const fs::path definition = mTemp.Path("scanner.json");
        WriteFile(definition, R"({"scanner": [{"name": "Product", "sku": "ABC", "rules": [{"file": ")" +
                                  (mRoot / "Applications" / "Product.app").string() + R"("}]}]})");
        return std::make_unique<Manager>(definition.string(), mServer.Host(), Manager::kNativePlatform);
    }

    // Publishes a bare package as release 2.0.0 and downloads it: the product's
    // installer is then available. Returns its file, empty when that failed.
    fs::path DownloadPackageRelease(Manager& manager)
    {
        fs::create_directories(mHome);
        Release release;
        release.version = "2.0.0";
        release.fileName = "Product.pkg";
        mServer.Publish(release);
        manager.AddProduct(kKey, "0.0");
        if (!manager.LaunchDownload(kKey, true) ||
            !DriveUntil(manager, [&] { return StatusOf(manager, kKey) == kInstallerAvailable; }))
            return fs::path();
        return manager.GetProduct(kKey).installer.GetFile();
    }

    // The window's 50 ms loop without collecting finished installs.
    static bool ProcessStateUntil(Manager& manager, const std::function<bool()>& done)
    {
        return WaitFor(
            [&] {
                manager.ProcessState();
                return done();
            },
            std::chrono::seconds(60), std::chrono::milliseconds(50));
    }

    static bool InstallHandedBack() { return CSingleton<InstallThread>::getInstance()->HasOutputCommand(); }

    ReleaseServer mServer;
    const fs::path mHome = mTemp.Path("home");
    ScopedEnvironment mHomeVariable{"HOME", mHome.string()};
    int mImages = 0;
};

TEST_F(ManagerInstall, ReleaseGoesFromTheServerToAnInstalledProduct)
{
    fs::create_directories(mHome);
    const Release release = PublishProductRelease("2.0.0");
    LogCapture log;
    log.Enable("update_manager", eLogInfo);
    auto manager = OpenManager();
    auto events = std::make_unique<EventRecorder>(*manager);
    EventRecorder& recorder = *events;
    std::vector<UpdateStatus> seen;
    // As the updater window does: install silently once the installer is available.
    recorder.mOnChanged = [&](const ProductKey& key) {
        seen.push_back(StatusOf(*manager, key));
        if (seen.back() == kInstallerAvailable)
        {
            EXPECT_TRUE(manager->LaunchInstall(key, true));
        }
    };

    manager->AddProduct(kKey, "0.0");
    const fs::path file = mHome / "Downloads" / "Product.dmg";
    ASSERT_EQ(StatusOf(*manager, kKey), kUpdateNeeded);
    ASSERT_EQ(manager->GetProduct(kKey).installer.GetFile(), file);
    ASSERT_TRUE(manager->LaunchDownload(kKey, true));

    ASSERT_TRUE(ProcessStateUntil(*manager, [&] { return StatusOf(*manager, kKey) == kInstallInProgress; }));
    ASSERT_TRUE(ProcessStateUntil(*manager, InstallHandedBack));
    EXPECT_EQ(StatusOf(*manager, kKey), kInstallComplete);
    // Then "install complete" at every tick between the end of the run and its hand-back.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(std::vector<UpdateStatus>(seen.begin(), seen.begin() + 3),
              (std::vector<UpdateStatus>{kUpdateNeeded, kInstallerAvailable, kInstallInProgress}));
    EXPECT_EQ(std::count(seen.begin() + 3, seen.end(), kInstallComplete), static_cast<long>(seen.size() - 3));

    // A completed install is announced at every state processing until it is collected.
    recorder.mEvents.clear();
    for (int i = 0; i < 3; ++i)
        manager->ProcessState();
    EXPECT_EQ(recorder.mEvents, (std::vector<std::string>(3, "changed ABC")));

    recorder.mEvents.clear();
    manager->ProcessCompletedInstallers();
    EXPECT_EQ(recorder.mEvents, (std::vector<std::string>{"changed ABC", "list", "installed ABC yes"}));
    EXPECT_EQ(StatusOf(*manager, kKey), kUpToDate);
    EXPECT_EQ(manager->GetProduct(kKey).description.localVersion, "2.0.0");
    EXPECT_TRUE(fs::exists(mRoot / "Applications" / "Product.app" / "Contents" / "Info.plist"));
    EXPECT_TRUE(VolumesEmpty());
    EXPECT_EQ(ReadFile(file), release.content);

    events.reset();
    manager.reset();
    log.Finish();
    EXPECT_TRUE(InOrder(log.Messages(),
                        {" Launch download for Product (soft/ABC)",
                         "State for product ABC (soft) switch from download in progress to installer available",
                         "Launch download for Product (ABC)",
                         "State for product ABC (soft) switch from installer start to install in progress",
                         "Installation of Product\"" + file.string() + "\" complete with status install complete",
                         "Install of product 'soft/ABC' succeeded"}));
    EXPECT_EQ(CountMessages(log.Messages(),
                            "State for product ABC (soft) switch from install in progress to install complete"),
              0u);
}

// The updater window cancels the download (removing the image) as soon as the install
// is complete. The outcome is told only once the image's volume is unmounted, and a
// cancel at that moment does not take the outcome from the manager.
TEST_F(ManagerInstall, OutcomeIsToldAfterTheUnmountAndSurvivesACancel)
{
    // The umount waits until the test lets it go.
    const fs::path umountStarted = mTemp.Path("umount-started");
    const fs::path umountRelease = mTemp.Path("umount-release");
    WrapUmount("touch '" + umountStarted.string() + "'\nwhile [ ! -e '" + umountRelease.string() +
               "' ]; do sleep 0.02; done");
    struct ReleaseAtExit
    {
        fs::path mFile;
        ~ReleaseAtExit() { WriteFile(mFile, "go"); }
    } releaseUmount{umountRelease};

    fs::create_directories(mHome);
    PublishProductRelease("2.0.0");
    LogCapture log;
    log.Enable("update_manager", eLogInfo);
    auto manager = OpenManager();
    manager->AddProduct(kKey, "0.0");
    ASSERT_TRUE(manager->LaunchDownload(kKey, true));
    ASSERT_TRUE(DriveUntil(*manager, [&] { return StatusOf(*manager, kKey) == kInstallerAvailable; }));
    const fs::path file = manager->GetProduct(kKey).installer.GetFile();
    auto recorder = std::make_unique<EventRecorder>(*manager);
    std::vector<bool> unmountedAtCompletion;
    recorder->mOnChanged = [&](const ProductKey& key) {
        if (StatusOf(*manager, key) != kInstallComplete)
            return;
        unmountedAtCompletion.push_back(VolumesEmpty());
        EXPECT_TRUE(manager->CancelDownload(key));
    };
    // Not silent: the desktop opener stands in for the installer, and waits.
    ASSERT_TRUE(manager->LaunchInstall(kKey, false));
    ASSERT_TRUE(ProcessStateUntil(*manager, [&] { return fs::exists(mStarted); }));
    ReleaseOpener();

    ASSERT_TRUE(ProcessStateUntil(*manager, [&] { return fs::exists(umountStarted); }));
    for (int tick = 0; tick < 3; ++tick)
    {
        manager->ProcessState();
        EXPECT_EQ(StatusOf(*manager, kKey), kInstallInProgress);
    }
    EXPECT_TRUE(fs::exists(file));
    WriteFile(umountRelease, "go");

    ASSERT_TRUE(DriveUntil(
        *manager, [&] { return !recorder->mEvents.empty() && recorder->mEvents.back().rfind("installed", 0) == 0; }));
    ASSERT_FALSE(unmountedAtCompletion.empty());
    EXPECT_EQ(unmountedAtCompletion, std::vector<bool>(unmountedAtCompletion.size(), true));
    EXPECT_FALSE(fs::exists(file));
    recorder.reset();
    manager.reset();
    log.Finish();
    EXPECT_TRUE(InOrder(log.Messages(),
                        {"Installation of Product\"" + file.string() + "\" complete with status install complete"}));
}

TEST_F(ManagerInstall, InstallThatLeavesTheOldVersionIsReportedAsFailed)
{
    struct Case
    {
        std::map<std::string, std::string> package; // empty: the image holds no package
        std::string outcome;
    };
    const Case cases[] = {
        {{{"Applications/Other.app/Contents/Info.plist", InfoPlist("2.0.0")}}, "install complete"},
        {{}, "error"},
    };
    fs::create_directories(mHome);
    for (const Case& c : cases)
    {
        Release release;
        release.version = "2.0.0";
        release.content = ReleaseImage(c.package);
        mServer.Publish(release);
        LogCapture log;
        log.Enable("update_manager", eLogInfo);
        auto manager = OpenManager();
        manager->AddProduct(kKey, "0.0");
        ASSERT_TRUE(manager->LaunchDownload(kKey, true));
        ASSERT_TRUE(DriveUntil(*manager, [&] { return StatusOf(*manager, kKey) == kInstallerAvailable; }));
        ASSERT_TRUE(manager->LaunchInstall(kKey, true));
        auto recorder = std::make_unique<EventRecorder>(*manager);

        ASSERT_TRUE(DriveUntil(*manager, [&] {
            return !recorder->mEvents.empty() && recorder->mEvents.back().rfind("installed", 0) == 0;
        })) << c.outcome;

        EXPECT_EQ(recorder->mEvents.back(), "installed ABC no") << c.outcome;
        // The installer is still there for a manual install.
        EXPECT_EQ(StatusOf(*manager, kKey), kInstallerAvailable) << c.outcome;
        const fs::path file = manager->GetProduct(kKey).installer.GetFile();
        recorder.reset();
        manager.reset();
        log.Finish();
        EXPECT_TRUE(InOrder(log.Messages(),
                            {"Installation of Product\"" + file.string() + "\" complete with status " + c.outcome,
                             "Install of product 'soft/ABC' failed or was cancelled"}))
            << c.outcome;
        fs::remove_all(mHome / "Downloads");
    }
}

// The updater registers its one product without a scanner definition: nothing can find the
// installed version afterwards, so the install run's own outcome is what is reported.
TEST_F(ManagerInstall, WithoutAScanDefinitionTheInstallRunTellsTheOutcome)
{
    struct Case
    {
        std::map<std::string, std::string> package; // empty: the image holds no package
        std::string event;
        std::string verdict;
    };
    const Case cases[] = {
        {{{"Applications/Product.app/Contents/Info.plist", InfoPlist("2.0.0")}}, "installed ABC yes", "succeeded"},
        {{}, "installed ABC no", "failed or was cancelled"},
    };
    fs::create_directories(mHome);
    for (const Case& c : cases)
    {
        Release release;
        release.version = "2.0.0";
        release.content = ReleaseImage(c.package);
        mServer.Publish(release);
        LogCapture log;
        log.Enable("update_manager", eLogInfo);
        auto manager = std::make_unique<Manager>("", mServer.Host(), Manager::kNativePlatform);
        manager->AddProduct(kKey, "0.0");
        ASSERT_TRUE(manager->LaunchDownload(kKey, true));
        ASSERT_TRUE(DriveUntil(*manager, [&] { return StatusOf(*manager, kKey) == kInstallerAvailable; }));
        auto recorder = std::make_unique<EventRecorder>(*manager);
        // As the updater window does once the install is complete.
        recorder->mOnChanged = [&](const ProductKey& key) {
            if (StatusOf(*manager, key) == kInstallComplete)
                manager->CancelDownload(key);
        };
        ASSERT_TRUE(manager->LaunchInstall(kKey, true));

        ASSERT_TRUE(DriveUntil(*manager, [&] {
            return !recorder->mEvents.empty() && recorder->mEvents.back().rfind("installed", 0) == 0;
        })) << c.event;

        EXPECT_EQ(recorder->mEvents.back(), c.event);
        recorder.reset();
        manager.reset();
        log.Finish();
        EXPECT_TRUE(InOrder(log.Messages(), {"Install of product 'soft/ABC' " + c.verdict})) << c.event;
        fs::remove_all(mHome / "Downloads");
        fs::remove_all(mRoot / "Applications");
    }
}

// The install thread may be running a record of the registry: the manager ends it,
// after the run, before the registry goes.
TEST_F(ManagerInstall, DestroyingTheManagerFinishesTheQueuedInstallFirst)
{
    fs::create_directories(mHome);
    PublishProductRelease("2.0.0");
    auto manager = OpenManager();
    manager->AddProduct(kKey, "0.0");
    ASSERT_TRUE(manager->LaunchDownload(kKey, true));
    ASSERT_TRUE(DriveUntil(*manager, [&] { return StatusOf(*manager, kKey) == kInstallerAvailable; }));
    ASSERT_TRUE(manager->LaunchInstall(kKey, true));
    manager->ProcessState();
    ASSERT_EQ(StatusOf(*manager, kKey), kInstallInProgress);
    // Once the run has begun (its volume is mounted, or it has ended already).
    const fs::path mountPoint = Root("/Volumes/updatemanager");
    WaitFor([&] { return fs::exists(mountPoint) || StatusOf(*manager, kKey) != kInstallInProgress; },
            std::chrono::seconds(60), std::chrono::milliseconds(5));

    manager.reset();

    EXPECT_TRUE(fs::exists(mRoot / "Applications" / "Product.app" / "Contents" / "Info.plist"));
    EXPECT_TRUE(VolumesEmpty());
}

// A refresh while the install thread runs the record leaves the record to it: its
// status, URL and file change only once the run is over.
TEST_F(ManagerInstall, RefreshDuringTheInstallLeavesTheRunningRecordAlone)
{
    auto manager = OpenManager();
    const fs::path file = DownloadPackageRelease(*manager);
    ASSERT_FALSE(file.empty());
    // Not silent: the run waits in the opener until the test lets it go.
    ASSERT_TRUE(manager->LaunchInstall(kKey, false));
    manager->ProcessState();
    ASSERT_TRUE(WaitForOpener());

    manager->Update(kKey);
    EXPECT_EQ(StatusOf(*manager, kKey), kInstallInProgress);
    EXPECT_FALSE(manager->LaunchInstall(kKey, true));
    EXPECT_FALSE(manager->SetDownloadDirectory(mTemp.Path("elsewhere").string()));
    EXPECT_EQ(manager->GetProduct(kKey).installer.GetFile(), file);

    ReleaseOpener();
    auto recorder = std::make_unique<EventRecorder>(*manager);
    ASSERT_TRUE(DriveUntil(
        *manager, [&] { return !recorder->mEvents.empty() && recorder->mEvents.back().rfind("installed", 0) == 0; }));
    EXPECT_EQ(Opened(), (std::vector<std::string>{file.string()}));
}

// A run ended by a file system error hands its record back without an outcome:
// the install failed, and the product is evaluated again.
TEST_F(ManagerInstall, RunEndedByAFileSystemErrorIsAFailedInstall)
{
    auto manager = OpenManager();
    const fs::path file = DownloadPackageRelease(*manager);
    ASSERT_FALSE(file.empty());
    // The install thread runs another record while the product's is queued.
    const fs::path other = mTemp.Path("Other.pkg");
    WriteFile(other, "other");
    const auto blocker = MakeRecord(other, false);
    blocker->StartInstall();
    ASSERT_TRUE(WaitForOpener());
    ASSERT_TRUE(manager->LaunchInstall(kKey, true));
    manager->ProcessState();
    ASSERT_EQ(StatusOf(*manager, kKey), kInstallInProgress);
    // A link to itself: testing the installer file fails with an error.
    fs::remove(file);
    fs::create_symlink(file, file);
    ReleaseOpener();

    auto recorder = std::make_unique<EventRecorder>(*manager);
    ASSERT_TRUE(DriveUntil(
        *manager, [&] { return !recorder->mEvents.empty() && recorder->mEvents.back().rfind("installed", 0) == 0; }));
    EXPECT_EQ(recorder->mEvents.back(), "installed ABC no");
    EXPECT_EQ(StatusOf(*manager, kKey), kUpdateNeeded);
    recorder.reset();
    manager.reset();
}

TEST_F(ManagerInstall, FinishedInstallsAreCollectedOneAtATimeInOrder)
{
    LogCapture log;
    log.Enable("update_manager", eLogInfo);
    auto manager = OpenManager();
    // Records that belong to no product: their files are gone, so the runs end at once.
    Installer first("http://127.0.0.1/first.dmg", mTemp.Path("first.dmg"), kUnknown);
    Installer second("http://127.0.0.1/second.dmg", mTemp.Path("second.dmg"), kUnknown);
    for (Installer* record : {&first, &second})
    {
        record->SetStatus(kInstallInProgress);
        record->StartInstall();
    }
    // One finished install per call.
    for (int collected = 0; collected < 2; ++collected)
    {
        ASSERT_TRUE(ProcessStateUntil(*manager, InstallHandedBack));
        manager->ProcessCompletedInstallers();
    }
    EXPECT_FALSE(InstallHandedBack());
    manager.reset();
    log.Finish();
    const auto lost = [](const fs::path& file) {
        return " Could not find product information for \"" + file.string() + "\" to process completed installer";
    };
    EXPECT_TRUE(InOrder(log.Messages(), {lost(first.GetFile()), lost(second.GetFile())}));
    EXPECT_EQ(CountMessages(log.Messages(), lost(first.GetFile())), 1u);
}
} // namespace
} // namespace Velmora::Testing
