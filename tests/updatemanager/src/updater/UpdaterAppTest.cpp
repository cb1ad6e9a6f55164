// The updater program run as a separate process under an X display, against a real nginx
// serving what the publish tool published, with the platform stand-ins doing the install.
#include "basictools/logger/CLogFile.h"
#include "platform/archive/DiskImage.h"
#include "platform/archive/Package.h"
#include "tests/support/Files.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TempFolder.h"
#include "tests/support/UpdaterProcess.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

namespace
{
namespace fs = boost::filesystem;
using namespace Velmora::Testing;
using namespace std::chrono_literals;

// The product SKU used when publishing and when running the updater. It is also part of the server
// path of the release list and of the product's lock file name.
const std::string kSku = "PROGRAM-DEMO";
// The exact text the updater prints, both for bad arguments and for --help. A "Log file:" line
// always follows it.
const std::string kUsage =
    "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
    "Example: updater --product-sku myproduct -- \"/Application/Velmora/My Product.app\" myarg1 myarg2\n";

// Runs a shell command and returns what it wrote to standard output, with newlines kept. If popen
// fails, the result is empty, and standard error is not captured.
std::string Capture(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr)
            output += buffer;
        pclose(pipe);
    }
    return output;
}

// Each test gets its own temporary tree. It holds a platform root the updater installs into, a
// home with a Downloads folder, the www folder nginx serves, and staging folders for building the
// release.
class UpdaterProgramTest : public ::testing::Test
{
protected:
    UpdaterProgramTest()
    {
        // These folders must exist before a release is staged or DownloadsEmpty lists Downloads,
        // since directory_iterator throws on a missing folder.
        for (const char* folder : {"root", "home/Downloads", "www", "release/payload", "release/image"})
            fs::create_directories(mFolder.Path(folder));
    }

    // Publishes release 2.0 of a product whose program prints its version and arguments.
    void PublishRelease(const std::vector<std::string>& extraOptions = {})
    {
        // The payload is laid out as it will sit under the platform root, so the install puts the
        // program where InstalledProgram points.
        const fs::path macos = mFolder.Path("release/payload/Applications/Program Demo.app/Contents/MacOS");
        fs::create_directories(macos);
        const fs::path program = macos / "Program Demo";
        // The script prints $# and each argument in brackets, so a test can see exactly which
        // arguments the relaunch passed, including empty ones and ones holding spaces or quotes.
        std::ofstream(program.string()) << "#!/bin/sh\necho \"Program Demo 2.0 started with $# arguments:\"\n"
                                           "for a in \"$@\"; do echo \"  [$a]\"; done\n";
        // The script needs execute permission, or the relaunch could not run it.
        fs::permissions(program, fs::perms(0755));
        std::string error;
        // The package is built into the image folder, and that whole folder then becomes the .dmg
        // that is published.
        ASSERT_TRUE(Velmora::Platform::Package::Build(mFolder.Path("release/payload"),
                                                      mFolder.Path("release/image/ProgramDemo-2.0.pkg"), &error))
            << error;
        ASSERT_TRUE(Velmora::Platform::DiskImage::Create(mFolder.Path("release/image"),
                                                         mFolder.Path("release/ProgramDemo-2.0.dmg"), &error))
            << error;

        // The publish tool writes the release list and installer under www, with links based on
        // the server's URL. Extra options come last, for example "--os-min 2.0" or the
        // "--sign-key" pair from TrustNewKey. Its output is discarded, and only its exit status is
        // checked.
        std::string command = std::string(PUBLISH_PROGRAM) + " --root " + mFolder.Path("www").string() +
                              " --base-url " + mServer.Url("") + " --sku " + kSku +
                              " --name 'Program Demo' --version 2.0 --installer " +
                              mFolder.Path("release/ProgramDemo-2.0.dmg").string();
        for (const std::string& option : extraOptions)
            command += " " + option;
        ASSERT_EQ(0, std::system((command + " >/dev/null").c_str()));
    }

    // The installed program's path under the platform root that UPDATER_PLATFORM_ROOT gives the
    // updater. It exists only after a successful install or when a test writes it itself.
    std::string InstalledProgram() const
    {
        return mFolder.Path("root/Applications/Program Demo.app/Contents/MacOS/Program Demo").string();
    }

    // Starts the updater with the fixture's defaults added to the caller's options. Output goes to
    // outputName in the temporary folder, which lets two updaters run at once with separate files.
    std::unique_ptr<UpdaterProcess> Start(const std::vector<std::string>& arguments,
                                          UpdaterProcess::Options options = {},
                                          const std::string& outputName = "output.txt")
    {
        // What the caller sets or unsets is left as it is.
        const auto byDefault = [&options](const std::string& name, const std::string& value) {
            // A name the caller listed as unset, or already set, gets no default. This is how a
            // test can run with UPDATER_LOG or XDG_STATE_HOME missing.
            const auto& unset = options.unset;
            const auto& set = options.environment;
            if (std::find(unset.begin(), unset.end(), name) == unset.end() &&
                std::none_of(set.begin(), set.end(), [&name](const auto& entry) { return entry.first == name; }))
                options.environment.emplace_back(name, value);
        };
        byDefault("HOME", mFolder.Path("home").string());
        byDefault("UPDATER_PLATFORM_ROOT", mFolder.Path("root").string());
        // Log levels that put the install and update_manager lines on the output, which the tests
        // search.
        byDefault("UPDATER_LOG", "install=info,update_manager=info");
        // Keeps the log file inside the temporary home, at the path LogFileUnder computes.
        byDefault("XDG_STATE_HOME", mFolder.Path("home/.local/state").string());
        // The helper tool started for an install stops soon after the test.
        byDefault("UPDATER_HELPER_IDLE_SECONDS", "1");
        return std::make_unique<UpdaterProcess>(mProgram, arguments, mFolder.Path(outputName), options);
    }

    // For relaunch {"/bin/echo", "relaunched"} this gives: --product-sku PROGRAM-DEMO --server
    // HOST:PORT -- /bin/echo relaunched. With no relaunch arguments, "--" is left out. Index 3
    // always holds the server value.
    std::vector<std::string> UpdateArguments(const std::vector<std::string>& relaunch,
                                             const std::string& server = {}) const
    {
        std::vector<std::string> arguments = {"--product-sku", kSku, "--server",
                                              server.empty() ? mServer.HostPort() : server};
        if (!relaunch.empty())
            arguments.push_back("--");
        arguments.insert(arguments.end(), relaunch.begin(), relaunch.end());
        return arguments;
    }

    // Nothing in the download folder but the lock files of the product and of its
    // installer, which stay.
    bool DownloadsEmpty() const
    {
        for (const fs::directory_entry& entry : fs::directory_iterator(mFolder.Path("home/Downloads")))
        {
            const fs::path name = entry.path().filename();
            if (name != ".updater-" + kSku + ".lock" && name != ".updater@ProgramDemo-2.0.dmg.lock")
                return false;
        }
        return true;
    }

    // Makes a signing key and runs a copy of the updater with the key's release-keys file
    // beside it. Returns the --sign-key option for the publish tool.
    std::vector<std::string> TrustNewKey()
    {
        EXPECT_EQ(0, std::system((std::string(PUBLISH_PROGRAM) + " keygen --out " + mFolder.Path("keys").string() +
                                  " >/dev/null")
                                     .c_str()));
        fs::create_directories(mFolder.Path("bin"));
        mProgram = mFolder.Path("bin/updater").string();
        fs::copy_file(UPDATER_PROGRAM, mProgram);
        fs::copy_file(mFolder.Path("keys/release-keys"), mFolder.Path("bin/release-keys"));
        return {"--sign-key", mFolder.Path("keys/release-signing-key.pem").string()};
    }

    // What someone who controls the server but not the key can do: serve other bytes and
    // give their size and MD5 in the list, keeping the maker's SHA-256 and signature.
    void ServeTamperedImage()
    {
        const fs::path folder = mFolder.Path("www/api/resources/soft/" + kSku + "/mac");
        std::ofstream(folder.string() + "/ProgramDemo-2.0.dmg", std::ios::app) << "tampered";
        boost::property_tree::ptree list;
        boost::property_tree::read_json((folder / "latest").string(), list);
        auto& entry = list.get_child("resources").front().second;
        entry.put("size", fs::file_size(folder / "ProgramDemo-2.0.dmg"));
        const std::string md5 = Capture("md5sum '" + (folder / "ProgramDemo-2.0.dmg").string() + "'");
        entry.put("checksum", md5.substr(0, 32));
        boost::property_tree::write_json((folder / "latest").string(), list);
    }

    TempFolder mFolder;
    // Replaced by TrustNewKey with the copy that has release-keys beside it.
    std::string mProgram = UPDATER_PROGRAM;
    // Declared after mFolder because its initializer uses mFolder.Path, and members are built in
    // declaration order.
    NginxServer mServer{mFolder.Path("www")};
};

// Runs the built updater with only the parameter as its arguments, with no server and no fixture
// defaults.
class UpdaterProgramUsageTest : public ::testing::TestWithParam<std::vector<std::string>>
{
protected:
    TempFolder mFolder;
};

TEST_P(UpdaterProgramUsageTest, PrintsTheUsageAndEndsWithStatusOne)
{
    UpdaterProcess updater(UPDATER_PROGRAM, GetParam(), mFolder.Path("output.txt"), {});
    EXPECT_EQ(1, updater.Wait(60s));
    // The whole output must be the usage text plus the log file line. UserLogFilePath is worked
    // out in the test process, whose environment the updater inherits here.
    EXPECT_EQ(kUsage + "Log file: " + UserLogFilePath().string() + "\n", updater.Output());
}

// The cases are no arguments, --product-sku with no value, an empty SKU, and --product-sku placed
// after "--", where it is a relaunch argument rather than an option.
INSTANTIATE_TEST_SUITE_P(Arguments, UpdaterProgramUsageTest,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--product-sku"},
                                           std::vector<std::string>{"--product-sku", ""},
                                           std::vector<std::string>{"--server", "127.0.0.1:1", "--", "--product-sku",
                                                                    "A"}));

// The program path as given, and in one pair of double quotes.
class UpdaterRelaunchTest : public UpdaterProgramTest, public ::testing::WithParamInterface<bool>
{
};

// The relaunch arguments include a word with a space, embedded quotes and an empty string.
// "started with 4 arguments" shows that each reached the program as one argument. In the Quoted
// case the program path itself is wrapped in quotes and must still run.
TEST_P(UpdaterRelaunchTest, UpdatesAndRelaunchesTheProductWithItsArguments)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the silent install needs administrator rights without a password dialog";
    PublishRelease({"--os-min", "2.0"});

    const std::string program = GetParam() ? "\"" + InstalledProgram() + "\"" : InstalledProgram();
    auto updater = Start(UpdateArguments({program, "--updated-by", "two words", "with \"quotes\"", ""}));
    // Wait gives no value when the updater hasn't ended in time, so the status is asserted before
    // it is read.
    const std::optional<int> status = updater->Wait(120s);

    ASSERT_TRUE(status.has_value()) << updater->Output();
    EXPECT_EQ(0, *status) << updater->Output();
    EXPECT_NE(std::string::npos, updater->Output().find("Program Demo 2.0 started with 4 arguments:\n"
                                                        "  [--updated-by]\n"
                                                        "  [two words]\n"
                                                        "  [with \"quotes\"]\n"
                                                        "  []\n"))
        << updater->Output();
    EXPECT_TRUE(DownloadsEmpty());
}

INSTANTIATE_TEST_SUITE_P(ProgramPath, UpdaterRelaunchTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Quoted" : "AsGiven"; });

// DISPLAY is set to an empty string rather than removed. Because the caller set it, Start leaves
// it as given.
TEST_F(UpdaterProgramTest, WithoutADisplayEndsWithAClearErrorAndStatusOne)
{
    PublishRelease();
    UpdaterProcess::Options noDisplay;
    noDisplay.environment.emplace_back("DISPLAY", "");

    auto updater = Start(UpdateArguments({"/bin/echo", "relaunched"}), noDisplay);

    EXPECT_EQ(1, updater->Wait(60s)) << updater->Output();
    EXPECT_NE(std::string::npos, updater->Output().find("Cannot open a display: DISPLAY is not set\n"))
        << updater->Output();
    // The log engine was shut down.
    EXPECT_NE(std::string::npos, updater->Output().find("#### Log engine destruction.")) << updater->Output();
    EXPECT_TRUE(DownloadsEmpty());
}

// The absent "not signature-checked" line shows the signature was really checked before the
// install.
TEST_F(UpdaterProgramTest, SignedReleaseInstallsWithTheKeyBesideTheProgram)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the silent install needs administrator rights without a password dialog";
    PublishRelease(TrustNewKey());

    auto updater = Start(UpdateArguments({InstalledProgram(), "signed"}));
    const std::optional<int> status = updater->Wait(120s);

    ASSERT_TRUE(status.has_value()) << updater->Output();
    EXPECT_EQ(0, *status) << updater->Output();
    EXPECT_NE(std::string::npos, updater->Output().find("Program Demo 2.0 started with 1 arguments:\n  [signed]\n"))
        << updater->Output();
    EXPECT_EQ(std::string::npos, updater->Output().find("not signature-checked")) << updater->Output();
    EXPECT_TRUE(DownloadsEmpty());
}

// The tampered image passes size and MD5 but not the signature. The run ends with 1, nothing is
// installed or relaunched, and Downloads holds only the lock files.
TEST_F(UpdaterProgramTest, TamperedImageIsRefusedBeforeDownloading)
{
    PublishRelease(TrustNewKey());
    ServeTamperedImage();

    auto updater = Start(UpdateArguments({"/bin/echo", "relaunched"}));
    const std::optional<int> status = updater->Wait(60s);

    // "Update failed." is shown for a moment; then the program ends as a failure, without relaunching.
    ASSERT_TRUE(status.has_value()) << updater->Output();
    EXPECT_EQ(1, *status) << updater->Output();
    EXPECT_NE(std::string::npos, updater->Output().find(") refused: signature does not verify")) << updater->Output();
    EXPECT_EQ(std::string::npos, updater->Output().find("relaunched")) << updater->Output();
    EXPECT_TRUE(DownloadsEmpty());
    EXPECT_FALSE(fs::exists(InstalledProgram()));
}

// The checksum becomes a well-formed value that doesn't match the published image. There is no
// DownloadsEmpty check here, only that nothing was relaunched or installed.
TEST_F(UpdaterProgramTest, DownloadFailingItsVerificationEndsWithStatusOne)
{
    PublishRelease();
    const fs::path list = mFolder.Path("www/api/resources/soft/" + kSku + "/mac/latest");
    boost::property_tree::ptree entries;
    boost::property_tree::read_json(list.string(), entries);
    entries.get_child("resources").front().second.put("checksum", "0123456789abcdef0123456789abcdef");
    boost::property_tree::write_json(list.string(), entries);

    auto updater = Start(UpdateArguments({"/bin/echo", "relaunched"}));
    const std::optional<int> status = updater->Wait(60s);

    ASSERT_TRUE(status.has_value()) << updater->Output();
    EXPECT_EQ(1, *status) << updater->Output();
    EXPECT_EQ(std::string::npos, updater->Output().find("relaunched")) << updater->Output();
    EXPECT_FALSE(fs::exists(InstalledProgram()));
}

// Two updaters at once, the second for the same product or for another one whose installer
// has the same file name: the second ends at its start, touching nothing of the first one's
// download, which goes on to a complete update.
struct SecondRun
{
    // The test name given to this case.
    const char* name;
    // The SKU the second run asks for.
    const char* sku;
    const char* line; // the second run's one line, after "Another updater is "
};

class UpdaterSecondRunTest : public UpdaterProgramTest, public ::testing::WithParamInterface<SecondRun>
{
};

// Both updaters are served by a LoopbackHttpServer. The first is held with its download half done,
// and the second is started while it waits. The second must end with status 0 and leave the
// partial file alone. When the stall is released, the first must finish the install and relaunch
// with its own argument only.
TEST_P(UpdaterSecondRunTest, EndsQuietlyAndLeavesTheFirstRunAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the silent install needs administrator rights without a password dialog";
    PublishRelease();
    // The same release from a server whose installer transfers stall half-way until released.
    const fs::path published = mFolder.Path("www/api/resources/soft/" + kSku + "/mac");
    const fs::path image = published / "ProgramDemo-2.0.dmg";
    LoopbackHttpServer stalling;
    boost::property_tree::ptree list;
    boost::property_tree::read_json((published / "latest").string(), list);
    list.get_child("resources").front().second.put("permalink", stalling.Url("/files/ProgramDemo-2.0.dmg"));
    // One list is scripted for each SKU, and both point at the same installer link. For OTHER-DEMO
    // this gives another product whose installer file name is also ProgramDemo-2.0.dmg.
    for (const std::string sku : {kSku, std::string(GetParam().sku)})
    {
        list.get_child("resources").front().second.put("product_sku", sku);
        std::ostringstream listText;
        boost::property_tree::write_json(listText, list);
        HttpReply listReply;
        listReply.body = listText.str();
        stalling.Script("/api/resources/soft/" + sku + "/mac/latest", listReply);
    }
    HttpReply stall;
    // For an image of 10000 bytes, the transfer stops after 5000 until ReleaseStalls.
    stall.stallAfter = fs::file_size(image) / 2;
    stalling.ServeFile("/files/ProgramDemo-2.0.dmg", image, stall);
    const fs::path download = mFolder.Path("home/Downloads/ProgramDemo-2.0.dmg");

    auto first = Start(UpdateArguments({InstalledProgram(), "first"}, stalling.HostPort()));
    // The error_code form of file_size returns -1 instead of throwing while the file doesn't exist
    // yet, so the wait only ends at exactly the stall size.
    ASSERT_TRUE(WaitFor(
        [&] {
            boost::system::error_code error;
            return fs::file_size(download, error) == *stall.stallAfter;
        },
        60s))
        << first->Output();

    // A separate output file keeps the second run's lines apart from the first run's.
    auto second =
        Start({"--product-sku", GetParam().sku, "--server", stalling.HostPort(), "--", InstalledProgram(), "second"},
              {}, "second.txt");
    const std::optional<int> secondStatus = second->Wait(60s);
    ASSERT_TRUE(secondStatus.has_value()) << second->Output();
    EXPECT_EQ(0, *secondStatus) << second->Output();
    std::string line = std::string("Another updater is ") + GetParam().line + ": this one ends";
    // The "@PATH@" placeholder in the parameter is replaced by the download path. The expected
    // line then reads "Another updater is using …/home/Downloads/ProgramDemo-2.0.dmg: this one
    // ends".
    const std::string path = "@PATH@";
    if (line.find(path) != std::string::npos)
        line.replace(line.find(path), path.size(), download.string());
    EXPECT_NE(std::string::npos, second->Output().find(line)) << second->Output();
    // Neither a download nor its clean-up began.
    for (const char* step : {"Launch download", "Stop download"})
        EXPECT_EQ(std::string::npos, second->Output().find(step)) << second->Output();
    // For the same product the line is all: the run ends before the manager starts.
    if (GetParam().sku == kSku)
        EXPECT_EQ(std::string::npos, second->Output().find("update_manager", second->Output().find(line) + line.size()))
            << second->Output();
    // The partial download still has exactly the stalled size, so the second run neither truncated
    // nor replaced it.
    EXPECT_EQ(*stall.stallAfter, fs::file_size(download));

    stalling.ReleaseStalls();
    const std::optional<int> firstStatus = first->Wait(120s);
    ASSERT_TRUE(firstStatus.has_value()) << first->Output();
    EXPECT_EQ(0, *firstStatus) << first->Output();
    EXPECT_NE(std::string::npos, first->Output().find("Program Demo 2.0 started with 1 arguments:\n  [first]\n"))
        << first->Output();
    EXPECT_EQ(std::string::npos, first->Output().find("[second]")) << first->Output();
    // After the install, the downloaded image is removed.
    EXPECT_FALSE(fs::exists(download));
}

INSTANTIATE_TEST_SUITE_P(Runs, UpdaterSecondRunTest,
                         ::testing::Values(SecondRun{"SameProduct", "PROGRAM-DEMO", "updating product PROGRAM-DEMO"},
                                           SecondRun{"OtherProductSameInstallerFile", "OTHER-DEMO", "using @PATH@"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server offers release 2.0, signed by the maker, while 3.0 is installed.
TEST_F(UpdaterProgramTest, SignedOlderReleaseIsRefusedBeforeDownloading)
{
    // The key is trusted before publishing, so the older release is properly signed and is refused
    // only for its version.
    PublishRelease(TrustNewKey());
    const fs::path contents = mFolder.Path("root/Applications/Program Demo.app/Contents");
    fs::create_directories(contents / "MacOS");
    // A 3.0 bundle is faked under the platform root. Only its short version string is given, which
    // InstalledVersion prefers.
    std::ofstream((contents / "Info.plist").string())
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleShortVersionString</key><string>3.0</string></dict></plist>\n";
    const std::string installed = "#!/bin/sh\necho \"Program Demo 3.0 started\"\n";
    std::ofstream(InstalledProgram()) << installed;
    fs::permissions(InstalledProgram(), fs::perms(0755));

    auto updater = Start(UpdateArguments({InstalledProgram(), "after the update"}));
    const std::optional<int> status = updater->Wait(60s);

    ASSERT_TRUE(status.has_value()) << updater->Output();
    EXPECT_EQ(1, *status) << updater->Output();
    EXPECT_NE(std::string::npos,
              updater->Output().find(") refused: release 2.0 is not newer than the installed version 3.0"))
        << updater->Output();
    EXPECT_EQ(std::string::npos, updater->Output().find("Program Demo 3.0 started")) << updater->Output();
    EXPECT_TRUE(DownloadsEmpty());
    std::ifstream program(InstalledProgram());
    // The installed script is byte for byte unchanged, which shows no install ran.
    EXPECT_EQ(installed, std::string(std::istreambuf_iterator<char>(program), std::istreambuf_iterator<char>()));
}

TEST_F(UpdaterProgramTest, UnsupportedSystemEndsWithStatusOneBeforeDownloading)
{
    // A minimum system version no real system meets, so the updater stops before any download.
    PublishRelease({"--os-min", "999.0"});

    auto updater = Start(UpdateArguments({"/bin/echo", "relaunched"}));

    EXPECT_EQ(1, updater->Wait(60s));
    EXPECT_EQ(std::string::npos, updater->Output().find("relaunched")) << updater->Output();
    EXPECT_TRUE(DownloadsEmpty());
}

// Run as nobody without a grant of administrator rights, the install fails. The updater must then
// keep running until Quit is clicked, and end with 0 without relaunching.
TEST_F(UpdaterProgramTest, RefusedInstallWaitsForQuit)
{
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr)
        GTEST_SKIP() << "needs root to run the updater as the unprivileged user nobody";
    PublishRelease();
    // nobody must own the platform root and the home, or the run would fail on file access before
    // it reached the install.
    ASSERT_EQ(0,
              std::system(
                  ("chown -R nobody " + mFolder.Path("root").string() + " " + mFolder.Path("home").string()).c_str()));

    UpdaterProcess::Options asNobody;
    asNobody.user = nobody->pw_uid;
    asNobody.group = nobody->pw_gid;
    auto updater = Start(UpdateArguments({"/bin/echo", "relaunched"}), asNobody);

    // Without administrator rights (no pkexec agent grants them), the install run fails.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Polls every 50 ms until the install error is printed, the updater exits or 60 s pass. The
    // assertion that follows rejects an exit.
    while (updater->Running() && updater->Output().find("Error during install of") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(updater->Running()) << updater->Output();
    // The window stays open with "Install failed." and its two buttons.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(updater->Running()) << updater->Output();

    // "Quit" sits at (170, 51, 110, 24) in the 300 × 100 window; a click there ends the
    // program only once the button is shown. Other tests may show their windows at the same
    // place: this one is raised first. (Moving it would not do: JUCE keeps its own idea of
    // where its window is when no window manager tells it otherwise.)
    const std::string found = Capture("xdotool search --all --pid " + std::to_string(updater->Pid()) +
                                      " --name '^Auto Update$' 2>/dev/null | head -1");
    // Only the first line of xdotool's output is kept, as the window id. An empty id means no
    // window with that title was found for the process.
    const std::string window = found.substr(0, found.find('\n'));
    ASSERT_FALSE(window.empty());
    std::optional<int> status;
    // The click lands at the centre of Quit: x = 170 + 110/2 = 225, y = 51 + 24/2 = 63. It is
    // repeated up to 100 times, 200 ms apart, which gives about 20 s for the button to appear.
    for (int click = 0; click < 100 && !status; ++click)
    {
        std::system(
            ("xdotool windowraise " + window + " mousemove --window " + window + " 225 63 click 1 >/dev/null 2>&1")
                .c_str());
        status = updater->Wait(200ms);
    }
    ASSERT_TRUE(status.has_value()) << updater->Output();
    EXPECT_EQ(0, *status) << updater->Output();
    EXPECT_EQ(std::string::npos, updater->Output().find("relaunched")) << updater->Output();
}
// The per-user log file of runs whose folders the fixture gives: HOME is home/.
fs::path LogFileUnder(const fs::path& home)
{
    return home / ".local/state/updater/updater.log";
}

TEST_F(UpdaterProgramTest, AFailedDownloadLeavesItsOutcomeAndReasonInTheLogFileWithoutSecrets)
{
    PublishRelease();
    // The list sends the download through a URL with a password and a token, to an image
    // the server does not have.
    const fs::path listFile = mFolder.Path("www/api/resources/soft/" + kSku + "/mac/latest");
    boost::property_tree::ptree list;
    boost::property_tree::read_json(listFile.string(), list);
    auto& entry = list.get_child("resources").front().second;
    std::string url = entry.get<std::string>("permalink");
    url.replace(url.find("://") + 3, 0, "alice:pa55word@");
    url.replace(url.find("ProgramDemo-2.0.dmg"), 0, "Missing-");
    entry.put("permalink", url + "?token=T0KEN-1234");
    boost::property_tree::write_json(listFile.string(), list);
    // The log file of earlier runs is about to pass its bound.
    const fs::path logFile = LogFileUnder(mFolder.Path("home"));
    fs::create_directories(logFile.parent_path());
    // The earlier content is 1048576 − 100 + 1 = 1048477 bytes. A run's lines push it past 1 MiB,
    // and the test expects it moved whole to "updater.log.1".
    const std::string earlier = std::string(1024 * 1024 - 100, 'e') + "\n";
    std::ofstream(logFile.string()) << earlier;

    // With UPDATER_LOG unset, no log lines reach the output. With XDG_STATE_HOME unset, the log
    // file falls back to the path under HOME that LogFileUnder gives.
    UpdaterProcess::Options noConsoleLog;
    noConsoleLog.unset.push_back("UPDATER_LOG");
    noConsoleLog.unset.push_back("XDG_STATE_HOME");
    // The server is asked with a password as well.
    std::vector<std::string> arguments = UpdateArguments({"/bin/echo", "relaunched"});
    // Index 3 is the server value from UpdateArguments, given here with credentials in front.
    arguments[3] = "bob:secr3t-pass@" + arguments[3];
    auto updater = Start(arguments, noConsoleLog);
    ASSERT_TRUE(updater->Wait(60s).has_value()) << updater->Output() << ReadFile(logFile);

    EXPECT_EQ(std::string::npos, updater->Output().find("[LOG]")) << updater->Output();
    EXPECT_EQ(earlier, ReadFile(logFile.string() + ".1"));
    const std::string log = ReadFile(logFile);
    const std::string firstLine = log.substr(0, log.find('\n') + 1);
    // The first line of the new file is the start notice. It names the SKU and shows the server
    // with its credentials replaced by "***".
    EXPECT_NE(std::string::npos, firstLine.find(" | notice | Updater ")) << firstLine;
    for (const std::string& part : {std::string(" for SKU ") + kSku, " with server ***@" + mServer.HostPort() + "\n"})
        EXPECT_NE(std::string::npos, firstLine.find(part)) << firstLine;
    // The reason, at error level, and the outcome.
    EXPECT_NE(std::string::npos, log.find("| download        | error  | Download of ")) << log;
    EXPECT_NE(std::string::npos, log.find(" failed: the server answered status 404\n")) << log;
    EXPECT_NE(std::string::npos, log.find("switch from download in progress to download error")) << log;
    EXPECT_NE(std::string::npos, log.find("http://***@")) << log;
    for (const char* secret : {"pa55word", "secr3t-pass", "T0KEN-1234"})
        EXPECT_EQ(std::string::npos, log.find(secret)) << log;
    struct stat info = {};
    ASSERT_EQ(0, ::stat(logFile.c_str(), &info));
    // Only the owner may read or write the log file.
    EXPECT_EQ(0600u, info.st_mode & 07777);
}

// One way to make the log folder unusable. "what" names the test case, and "make" builds the
// obstacle under the state home it is given.
struct UnwritableLogFolder
{
    const char* what;
    std::function<void(const fs::path& stateHome)> make;
};

class UpdaterUnwritableLogTest : public UpdaterProgramTest, public ::testing::WithParamInterface<UnwritableLogFolder>
{
};

// The updater can't write its log file but must still install and relaunch, printing one notice
// that names the file. When the log folder is a link, nothing may be written through it into
// "elsewhere".
TEST_P(UpdaterUnwritableLogTest, DoesNotStopTheUpdate)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the silent install needs administrator rights without a password dialog";
    PublishRelease();
    const fs::path stateHome = mFolder.Path("state");
    GetParam().make(stateHome);

    UpdaterProcess::Options unwritable;
    unwritable.environment.emplace_back("XDG_STATE_HOME", stateHome.string());
    auto updater = Start(UpdateArguments({InstalledProgram(), "logless"}), unwritable);
    const std::optional<int> status = updater->Wait(120s);

    ASSERT_TRUE(status.has_value()) << updater->Output();
    EXPECT_EQ(0, *status) << updater->Output();
    EXPECT_NE(std::string::npos, updater->Output().find("Program Demo 2.0 started with 1 arguments:\n  [logless]\n"))
        << updater->Output();
    const std::string notice = "updater: not writing the log file " + (stateHome / "updater/updater.log").string();
    EXPECT_NE(std::string::npos, updater->Output().find(notice)) << updater->Output();
    EXPECT_FALSE(fs::exists(mFolder.Path("elsewhere/updater.log")));
}

INSTANTIATE_TEST_SUITE_P(Folders, UpdaterUnwritableLogTest,
                         ::testing::Values(UnwritableLogFolder{"FileInThePlaceOfTheStateFolder",
                                                               [](const fs::path& stateHome) {
                                                                   // A plain file where the state folder should be, so
                                                                   // the folder "updater" cannot be made inside it.
                                                                   std::ofstream(stateHome.string()) << "a file";
                                                               }},
                                           UnwritableLogFolder{
                                               "LinkInThePlaceOfTheLogFolder",
                                               [](const fs::path& stateHome) {
                                                   fs::create_directories(stateHome);
                                                   fs::create_directories(stateHome.parent_path() / "elsewhere");
                                                   // "updater" is a link to a folder outside the state
                                                   // home. The updater must refuse to follow it rather
                                                   // than write there.
                                                   fs::create_directory_symlink(stateHome.parent_path() / "elsewhere",
                                                                                stateHome / "updater");
                                               }}),
                         [](const auto& info) { return std::string(info.param.what); });

// --help ends with 0 and names the log file. That is XDG_STATE_HOME/updater/updater.log when the
// variable is set, and otherwise HOME/.local/state/updater/updater.log.
class UpdaterHelpTest : public ::testing::TestWithParam<bool>
{
protected:
    TempFolder mFolder;
};

TEST_P(UpdaterHelpTest, NamesTheLogFile)
{
    UpdaterProcess::Options options;
    options.environment.emplace_back("HOME", mFolder.Path("home").string());
    if (GetParam())
        options.environment.emplace_back("XDG_STATE_HOME", mFolder.Path("state").string());
    else
        options.unset.push_back("XDG_STATE_HOME");
    UpdaterProcess updater(UPDATER_PROGRAM, {"--help"}, mFolder.Path("output.txt"), options);
    EXPECT_EQ(0, updater.Wait(60s));
    const fs::path expected =
        GetParam() ? mFolder.Path("state/updater/updater.log") : LogFileUnder(mFolder.Path("home"));
    EXPECT_EQ(kUsage + "Log file: " + expected.string() + "\n", updater.Output());
}

INSTANTIATE_TEST_SUITE_P(StateHome, UpdaterHelpTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Set" : "Unset"; });
} // namespace
