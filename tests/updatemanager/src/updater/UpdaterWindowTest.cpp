// The updater window driving a real update manager against a loopback HTTP server,
// with real downloads, disk images and packages in temporary folders.
#include "updatemanager/src/updater/UpdaterWindow.h"
#include "updatemanager/src/updater/WindowSystem.h"

#include "platform/archive/DiskImage.h"
#include "platform/archive/Package.h"
#include "tests/support/Files.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"
#include "tests/support/gui/GuiTestSupport.h"
#include "updatemanager/src/resources/Check.h"
#include "updatemanager/src/resources/Downloader.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace
{
namespace fs = boost::filesystem;
using namespace Velmora::Testing;
using Velmora::UpdateManager::Check;
using Velmora::UpdateManager::DownloaderBackgrounder;
using Velmora::UpdateManager::ProductChangedEvent;
using Velmora::Updater::UpdaterWindow;

const std::string kSku = "WINDOW-DEMO";
const std::string kListPath = "/api/resources/soft/" + kSku + "/mac/latest";
const std::string kInstallerPath = "/files/WindowDemo-2.0.dmg";

// Downloads made while it lives retry after waits of milliseconds instead of seconds.
class ShortPatience
{
public:
    ShortPatience()
    {
        using std::chrono::milliseconds;
        DownloaderBackgrounder::Patience::SetDefault(
            {{milliseconds(1), milliseconds(2), milliseconds(4), milliseconds(8), milliseconds(16)},
             0,
             milliseconds(0)});
    }
    ~ShortPatience() { DownloaderBackgrounder::Patience::SetDefault(mSaved); }
    ShortPatience(const ShortPatience&) = delete;
    ShortPatience& operator=(const ShortPatience&) = delete;

private:
    const DownloaderBackgrounder::Patience mSaved = DownloaderBackgrounder::Patience::Default();
};

class UpdaterWindowTest : public ::testing::Test
{
protected:
    UpdaterWindowTest()
    {
        fs::create_directories(mFolder.Path("home/Downloads"));
        fs::create_directories(mFolder.Path("root"));
    }

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(Velmora::Updater::PrepareWindowSystem(error)) << "Cannot open a display: " << error;
    }

    // A disk image holding a package that installs Applications/Window Demo.app, or an
    // image with no package at all.
    fs::path MakeImage(bool withPackage)
    {
        const fs::path payload = mFolder.Path("payload");
        const fs::path contents = payload / "Applications/Window Demo.app/Contents";
        fs::create_directories(contents);
        std::ofstream(Child(contents, "Info.plist")) << "<plist><dict><key>CFBundleShortVersionString</key>"
                                                        "<string>2.0</string></dict></plist>\n";
        const fs::path imageFolder = mFolder.Path("image");
        fs::create_directories(imageFolder);
        std::string error;
        if (withPackage)
            EXPECT_TRUE(Velmora::Platform::Package::Build(payload, imageFolder / "WindowDemo-2.0.pkg", &error))
                << error;
        else
            std::ofstream(Child(imageFolder, "README.txt")) << "no package here\n";
        const fs::path image = mFolder.Path("WindowDemo-2.0.dmg");
        EXPECT_TRUE(Velmora::Platform::DiskImage::Create(imageFolder, image, &error)) << error;
        return image;
    }

    // A file of random bytes standing in for an installer that is never installed.
    fs::path MakeUninstallable(std::size_t size)
    {
        std::mt19937 random(7);
        std::string bytes(size, '\0');
        for (char& byte : bytes)
            byte = static_cast<char>(random());
        return mFolder.Write("WindowDemo-2.0.dmg", bytes);
    }

    // Publishes the file as release 2.0; checksum replaces the file's own MD5 and permalink
    // the file's URL when given.
    void Publish(const fs::path& installer, HttpReply faults = {}, const std::string& checksum = {},
                 const std::string& osMinimum = {}, const std::string& permalink = {})
    {
        std::ostringstream entry;
        entry << R"({"total": 1, "resources": [{"product_sku": ")" << kSku << R"(", "name": "Window Demo", )"
              << R"("permalink": ")" << (permalink.empty() ? mServer.Url(kInstallerPath) : permalink)
              << R"(", "version": "2.0", )"
              << R"("resources_site_link": "http://example.invalid/", "size": )" << Check::ComputeSize(installer)
              << R"(, "checksum": ")"
              << (checksum.empty() ? Check::ComputeDigest(installer, Velmora::Digest::Algorithm::kMd5) : checksum)
              << '"';
        if (!osMinimum.empty())
            entry << R"(, "platform_min_version": ")" << osMinimum << '"';
        entry << "}]}";
        HttpReply list;
        list.body = entry.str();
        mServer.Script(kListPath, list);
        mServer.ServeFile(kInstallerPath, installer, faults);
    }

    std::unique_ptr<UpdaterWindow> Start()
    {
        auto window = std::make_unique<UpdaterWindow>(kSku, mServer.HostPort());
        window->Init();
        return window;
    }

    static PanelParts Panel(UpdaterWindow& window)
    {
        auto* panel = dynamic_cast<Velmora::Updater::UpdaterPanel*>(window.getContentComponent());
        EXPECT_NE(nullptr, panel);
        return panel != nullptr ? PartsOf(*panel) : PanelParts{};
    }

    std::size_t InstallerRequests() const
    {
        std::size_t count = 0;
        for (const RecordedRequest& request : mServer.Requests())
            count += request.target == kInstallerPath ? 1 : 0;
        return count;
    }

    fs::path Downloads() const { return mFolder.Path("home/Downloads"); }

    static std::vector<fs::path> Entries(const fs::path& folder)
    {
        std::vector<fs::path> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename());
        return names;
    }

    static std::string Child(const fs::path& folder, const std::string& name) { return (folder / name).string(); }

    TempFolder mFolder;
    ScopedEnvironment mHome{"HOME", mFolder.Path("home").string()};
    ScopedEnvironment mRoot{"UPDATER_PLATFORM_ROOT", mFolder.Path("root").string()};
    // The helper tool started for an install stops soon after the test.
    ScopedEnvironment mHelperIdle{"UPDATER_HELPER_IDLE_SECONDS", "1"};
    LoopbackHttpServer mServer;
    ShortPatience mPatience;
    juce::ScopedJuceInitialiser_GUI mJuce;
};

TEST_F(UpdaterWindowTest, InstallsTheReleaseAndAsksForTheRelaunch)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the silent install needs administrator rights without a password dialog";
    Publish(MakeImage(true));

    auto window = Start();
    EXPECT_EQ("Auto Update", window->getName());
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isAlwaysOnTop());
    ASSERT_TRUE(RunUntilQuit());

    EXPECT_TRUE(window->ShouldRelaunch());
    EXPECT_FALSE(window->UpdateFailed());
    EXPECT_TRUE(fs::exists(mFolder.Path("root/Applications/Window Demo.app/Contents/Info.plist")));
    // The installer and its confirm file are gone; the installer's lock file stays.
    EXPECT_EQ(std::vector<fs::path>{".updater@WindowDemo-2.0.dmg.lock"}, Entries(Downloads()));
}

TEST_F(UpdaterWindowTest, AnOutageLongerThanTheDownloadsPatienceEndsTheUpdate)
{
    // Each transfer breaks off with a connection reset before the first byte of the body.
    HttpReply cut;
    cut.cutAfter = 0;
    cut.resetOnCut = true;
    Publish(MakeUninstallable(64 * 1024), cut);
    // The first transfer and a retry after each of the five waits, none of which brings a byte.
    mServer.Expect(Get(kListPath));
    mServer.Expect(Get(kInstallerPath).FromOffset(0).Times(6));

    auto window = Start();
    ASSERT_TRUE(RunUntilQuit());

    EXPECT_EQ("Update failed.", Panel(*window).label->getText());
    EXPECT_TRUE(window->UpdateFailed());
    EXPECT_FALSE(window->ShouldRelaunch());
}

TEST_F(UpdaterWindowTest, PausesThatEachBringNewBytesAreResumedToTheEnd)
{
    // Every transfer is reset after 12% more of the file: more pauses than the retry limit.
    const fs::path image = MakeImage(false);
    HttpReply cut;
    cut.cutAfter = std::max<std::uintmax_t>(1, fs::file_size(image) * 12 / 100);
    cut.resetOnCut = true;
    Publish(image, cut);

    auto window = Start();
    const PanelParts parts = Panel(*window);
    // The image holds no package: the download completes and the install fails.
    ASSERT_TRUE(RunUntil(
        [&] { return parts.label->getText() == "Install failed." || parts.label->getText() == "Update failed."; }));
    EXPECT_EQ("Install failed.", parts.label->getText());
    EXPECT_GT(InstallerRequests(), 6u);
    parts.quit->triggerClick();
    ASSERT_TRUE(RunUntilQuit());
}

TEST_F(UpdaterWindowTest, FtpPermalinkEndsTheUpdate)
{
    Publish(MakeUninstallable(4096), {}, {}, {}, "ftp://" + mServer.HostPort() + kInstallerPath);
    mServer.Expect(Get(kListPath));

    auto window = Start();
    ASSERT_TRUE(RunUntilQuit(std::chrono::seconds(20)));

    EXPECT_EQ("Update failed.", Panel(*window).label->getText());
    EXPECT_TRUE(window->UpdateFailed());
    EXPECT_FALSE(window->ShouldRelaunch());
}

TEST_F(UpdaterWindowTest, InstallerVanishingBeforeTheInstallRunIsAFailedInstall)
{
    Publish(MakeImage(false));

    auto window = Start();
    const PanelParts parts = Panel(*window);
    ASSERT_TRUE(RunUntil([&] { return parts.label->getText() == "Install in progress..."; }));
    // Between the install request and the install run.
    fs::remove(Downloads() / "WindowDemo-2.0.dmg");
    fs::remove(Downloads() / "WindowDemo-2.0.dmg.confirm");

    ASSERT_TRUE(RunUntil([&] { return parts.label->getText() == "Install failed."; }, std::chrono::seconds(20)));
    EXPECT_FALSE(parts.launch->isVisible());
    EXPECT_TRUE(parts.quit->isVisible());
    EXPECT_FALSE(parts.bar->isVisible());
    EXPECT_FALSE(RunUntil([] { return false; }, std::chrono::milliseconds(300)));
    EXPECT_EQ("Install failed.", parts.label->getText());
    parts.quit->triggerClick();
    ASSERT_TRUE(RunUntilQuit());
    EXPECT_FALSE(window->ShouldRelaunch());
}

// A download that fails its verification: the message is on screen for a while, not
// replaced by the end of the application in the tick that set it.
TEST_F(UpdaterWindowTest, DownloadErrorBeforeInstallingIsShownThenEndsTheUpdate)
{
    Publish(MakeUninstallable(4096), {}, "0123456789abcdef0123456789abcdef");

    auto window = Start();
    const PanelParts parts = Panel(*window);
    ASSERT_TRUE(RunUntil([&] { return parts.label->getText() == "Update failed."; }));
    EXPECT_FALSE(RunUntilQuit(std::chrono::seconds(1)));
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(parts.label->isShowing());
    EXPECT_EQ("Update failed.", parts.label->getText());

    ASSERT_TRUE(RunUntilQuit());
    EXPECT_EQ("Update failed.", parts.label->getText());
    EXPECT_TRUE(window->UpdateFailed());
    EXPECT_FALSE(window->ShouldRelaunch());
}

TEST_F(UpdaterWindowTest, FailedInstallOffersTheInstallerAndWaitsForQuit)
{
    // The image mounts but holds no package: the install run fails without asking for rights.
    Publish(MakeImage(false));

    auto window = Start();
    const PanelParts parts = Panel(*window);
    ASSERT_TRUE(RunUntil([&] { return parts.label->getText() == "Install failed."; }));
    EXPECT_TRUE(parts.launch->isVisible());
    EXPECT_TRUE(parts.quit->isVisible());
    EXPECT_FALSE(parts.bar->isVisible());

    // Ticks go on, and the window waits for the user: nothing asks the application to quit.
    EXPECT_FALSE(RunUntilQuit(std::chrono::milliseconds(500)));
    EXPECT_TRUE(window->isVisible());

    // The manual install drops the always-on-top state; its queued request is a status
    // the window leaves alone.
    window->LaunchManualInstall();
    EXPECT_FALSE(window->isAlwaysOnTop());
    std::ostringstream console;
    std::streambuf* const saved = std::cout.rdbuf(console.rdbuf());
    window->notify(ProductChangedEvent{{kSku, "soft"}});
    std::cout.rdbuf(saved);
    EXPECT_EQ("Update status not handled: 7", console.str());

    parts.quit->triggerClick();
    ASSERT_TRUE(RunUntilQuit());
    EXPECT_FALSE(window->ShouldRelaunch());
    // The user chose to quit after a failed install: not an update that ended by itself.
    EXPECT_FALSE(window->UpdateFailed());
}

struct RefusedStart
{
    const char* name;
    bool published;
    const char* osMinimum;
    const char* permalinkTarget; // on the test server; empty for the installer's
};

class UpdaterWindowRefusedStartTest : public UpdaterWindowTest, public ::testing::WithParamInterface<RefusedStart>
{
};

TEST_P(UpdaterWindowRefusedStartTest, EndsTheProcessBeforeShowingTheWindow)
{
    // The child runs this test afresh, with its own server and display connection.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string permalinkTarget = GetParam().permalinkTarget;
    if (GetParam().published)
        Publish(MakeUninstallable(4096), {}, {}, GetParam().osMinimum,
                permalinkTarget.empty() ? "" : mServer.Url(permalinkTarget));

    EXPECT_EXIT(
        {
            UpdaterWindow window(kSku, mServer.HostPort());
            window.Init();
            std::exit(window.isVisible() ? 3 : 4);
        },
        ::testing::ExitedWithCode(1), "");
}

INSTANTIATE_TEST_SUITE_P(Statuses, UpdaterWindowRefusedStartTest,
                         ::testing::Values(RefusedStart{"NoReleasePublished", false, "", ""},
                                           RefusedStart{"UnsupportedSystem", true, "999.0", ""},
                                           RefusedStart{"PermalinkWithoutFileName", true, "", "/files/"}),
                         [](const auto& info) { return std::string(info.param.name); });

// What an earlier run left in the download folder.
struct EarlierRun
{
    const char* name;
    int keptPercent;   // of the installer's bytes, from its start
    bool corrupted;    // one byte of what was kept differs
    bool confirmed;    // the confirm file of a verified download is there
    bool fetchedAgain; // the kept bytes fail the checks and the installer is fetched whole
};

class UpdaterWindowEarlierRunTest : public UpdaterWindowTest, public ::testing::WithParamInterface<EarlierRun>
{
};

// A run goes on from the bytes an earlier one left: a partial installer is resumed (its
// kept bytes checked again), a verified one goes straight to the install, and one whose
// kept bytes are wrong is fetched again from the start.
TEST_P(UpdaterWindowEarlierRunTest, GoesOnFromWhatTheEarlierRunLeft)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the silent install needs administrator rights without a password dialog";
    const EarlierRun& earlier = GetParam();
    const fs::path image = MakeImage(true);
    Publish(image);
    const std::string content = ReadFile(image);
    const std::size_t kept = content.size() * earlier.keptPercent / 100;
    std::string left = content.substr(0, kept);
    if (earlier.corrupted)
        left[kept / 2] = static_cast<char>(left[kept / 2] ^ 0x55);
    const fs::path installer = Downloads() / "WindowDemo-2.0.dmg";
    std::ofstream(installer.string(), std::ios::binary) << left;
    if (earlier.confirmed)
        std::ofstream(installer.string() + ".confirm")
            << "{\n    \"size\": \"" << kept << "\",\n    \"checksum\": \""
            << Check::ComputeDigest(image, Velmora::Digest::Algorithm::kMd5) << "\",\n    \"sha256\": \""
            << Check::ComputeDigest(image, Velmora::Digest::Algorithm::kSha256) << "\"\n}\n";

    mServer.Expect(Get(kListPath));
    if (!earlier.confirmed)
        mServer.Expect(Get(kInstallerPath).FromOffset(static_cast<std::int64_t>(kept)));
    if (earlier.fetchedAgain)
        mServer.Expect(Get(kInstallerPath).FromOffset(0));
    mServer.Expect(Get(kListPath)); // the refresh after the install
    auto window = Start();
    ASSERT_TRUE(RunUntilQuit());
    mServer.VerifyRequests();

    EXPECT_TRUE(window->ShouldRelaunch());
    EXPECT_TRUE(fs::exists(mFolder.Path("root/Applications/Window Demo.app/Contents/Info.plist")));
}

INSTANTIATE_TEST_SUITE_P(Downloads, UpdaterWindowEarlierRunTest,
                         ::testing::Values(EarlierRun{"Partial", 40, false, false, false},
                                           EarlierRun{"CompleteWithoutConfirmFile", 100, false, false, false},
                                           EarlierRun{"Confirmed", 100, false, true, false},
                                           EarlierRun{"PartialWithABadByte", 40, true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });
} // namespace
