#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include <boost/algorithm/string/case_conv.hpp>

#include <gtest/gtest.h>

#include "basictools/DescriptorWrite.h"
#include "platform/authorization/Authorization.h"
#include "platform/authorization/BlessAgent.h"
#include "platform/authorization/HelperInstallation.h"
#include "platform/authorization/ServiceManagement.h"
#include "platform/protocol/HelperProtocol.h"
#include "platform/release/ReleaseSignature.h"
#include "platform/system/PlatformPaths.h"
#include "platform/system/UnixSocket.h"
#include "platform/xpc/Xpc.h"
#include "tests/support/HelperFixture.h"
#include "tests/support/PlatformTestSupport.h"
#include "tools/publish/ReleaseSigner.h"

using namespace Velmora::Platform;
using namespace Velmora::PlatformTesting;
using namespace std::chrono_literals;
namespace HelperProtocol = Velmora::HelperProtocol;

namespace
{
using HelperTest = HelperFixture;

TEST_F(HelperTest, InstallsThePackageOfADiskImageFromACopyOfItsOwn)
{
    const fs::path image = MakeProductImage();
    ASSERT_TRUE(Bless());
    EXPECT_TRUE(fs::exists(HelperInstallation::InstalledHelperPath()));

    const Answer answer = Install(image, AuthorizeFor(image));
    EXPECT_FALSE(answer.error) << xpc::error_description(answer.error);
    EXPECT_EQ(HelperProtocol::kSuccessReply, answer.text);
    EXPECT_EQ("2.0", ReadFile(Installed()));
    EXPECT_TRUE(NothingLeftBehind());
    EXPECT_TRUE(fs::exists(image));
}

// Two updaters ask at once: the second install waits for the first instead of running
// into the same product beside it, and both are told how theirs went.
TEST_F(HelperTest, RunsOneInstallAtATime)
{
    // A package big enough that two installs would overlap if both ran at once.
    const fs::path image = MakeProductImage("2.0", "Product.dmg", {}, [](const fs::path& payload) {
        WriteFile(payload / "Applications" / "Product.app" / "data", std::string(128 << 20, 'x'));
    });
    ASSERT_TRUE(Bless());
    const pid_t helper = RunningHelperPid();

    std::vector<std::future<Answer>> answers;
    for (int n = 0; n < 2; ++n)
        answers.push_back(std::async(std::launch::async, [&] { return Install(image, AuthorizeFor(image)); }));
    std::size_t mostAtOnce = 0;
    while (std::any_of(answers.begin(), answers.end(), [](const std::future<Answer>& answer) {
        return answer.wait_for(5ms) != std::future_status::ready;
    }))
        mostAtOnce = std::max(mostAtOnce, InstallersOf(helper).size());

    EXPECT_EQ(1u, mostAtOnce) << "installers ran side by side (or none was seen)";
    for (std::future<Answer>& answer : answers)
        EXPECT_EQ(HelperProtocol::kSuccessReply, answer.get().text);
    EXPECT_EQ("2.0", ReadFile(Installed()));
    EXPECT_TRUE(NothingLeftBehind());
}

// The helper makes the volumes folder itself, and a link planted where it would attach
// (one that leads nowhere, in a folder all may write) is stepped over and left alone.
TEST_F(HelperTest, AttachesUnderAMountPointOfRootsWhereverLinksWerePlanted)
{
    const fs::path image = MakeProductImage();
    ASSERT_TRUE(Bless());
    const struct
    {
        const char* what;
        bool missing;
        mode_t mode;
    } layouts[] = {{"no volumes folder", true, 0755}, {"a sticky volumes folder all may write", false, 01777}};
    for (const auto& layout : layouts)
    {
        fs::remove_all(Volumes());
        fs::remove_all(Root() / "Applications");
        if (!layout.missing)
        {
            fs::create_directories(Volumes());
            ::chmod(Volumes().c_str(), layout.mode);
            fs::create_symlink(Root() / "nowhere", Volumes() / "updatemanager");
            ::lchown((Volumes() / "updatemanager").c_str(), 65534, 65534);
        }
        EXPECT_EQ(HelperProtocol::kSuccessReply, Install(image, AuthorizeFor(image)).text) << layout.what;
        EXPECT_EQ("2.0", ReadFile(Installed())) << layout.what;
        struct stat volumes = {};
        ::lstat(Volumes().c_str(), &volumes);
        EXPECT_EQ(0u, volumes.st_uid) << layout.what;
        EXPECT_EQ(layout.mode, volumes.st_mode & 07777) << layout.what;
        if (!layout.missing)
        {
            EXPECT_TRUE(fs::is_symlink(Volumes() / "updatemanager")) << layout.what;
            EXPECT_FALSE(fs::exists(Root() / "nowhere")) << layout.what;
            fs::remove(Volumes() / "updatemanager");
        }
        EXPECT_TRUE(NothingLeftBehind()) << layout.what;
    }
}

// The image a product ships to be dragged from: "Applications -> /Applications" beside
// the package. Attached for an install by hand, the link stays a link; root attaches its
// own copy the same way and installs the package.
TEST_F(HelperTest, InstallsFromAnImageWithALinkToApplications)
{
    const fs::path image = MakeProductImage("2.0", "Product.dmg", {}, {}, [](const fs::path& folder) {
        fs::create_symlink("/Applications", folder / "Applications");
    });
    const fs::path mountPoint = Volumes() / "updatemanager";
    ASSERT_EQ(0, RunProgram({Tool("hdiutil"), "attach", image.string(), "-mountpoint", mountPoint.string()}).status);
    EXPECT_EQ("/Applications", fs::read_symlink(mountPoint / "Applications").string());
    EXPECT_EQ(0, RunProgram({Tool("umount"), "-f", mountPoint.string()}).status);
    ASSERT_TRUE(Bless());

    EXPECT_EQ(HelperProtocol::kSuccessReply, Install(image, AuthorizeFor(image)).text);
    EXPECT_EQ("2.0", ReadFile(Installed()));
    EXPECT_TRUE(NothingLeftBehind());
}

TEST_F(HelperTest, RefusesEveryOtherRequestAndRunsNothing)
{
    const fs::path package = AttachProductImage();
    const fs::path pwned = Root() / "pwned";
    WriteFile(Root() / "elsewhere" / "Product.pkg", ReadFile(package));
    fs::create_directories(Volumes() / "links");
    fs::create_symlink(package, Volumes() / "links" / "Link.pkg");
    fs::create_directory_symlink(package.parent_path(), Volumes() / "linked-volume");
    WriteFile(Volumes() / "plain" / "readme.txt", "not a package");
    WriteFile(Volumes() / "plain" / "sub" / "Product.pkg", ReadFile(package));
    fs::create_directories(Volumes() / "plain" / "Folder.pkg");
    ASSERT_TRUE(Bless());

    const std::string requests[] = {
        "run /bin/sh -c 'touch " + pwned.string() + "'",
        "run /usr/sbin/installer -verboseR -target /tmp -pkg " + package.string(),
        "run  /usr/sbin/installer -verboseR -target / -pkg " + package.string(),
        kRunInstaller + (Root() / "elsewhere" / "Product.pkg").string(),
        kRunInstaller + (Volumes() / "links" / "Link.pkg").string(),
        kRunInstaller + (Volumes() / "linked-volume" / "Product.pkg").string(),
        kRunInstaller + package.string() + "; touch " + pwned.string(),
        kRunInstaller + package.string() + " && touch " + pwned.string() + " x.pkg",
        kRunInstaller + package.string() + "\ntouch " + pwned.string(),
        kRunInstaller + (Volumes() / "updatemanager" / ".." / "updatemanager" / "Product.pkg").string(),
        kRunInstaller + (Volumes() / "plain" / "readme.txt").string(),
        kRunInstaller + (Volumes() / "plain" / "sub" / "Product.pkg").string(),
        kRunInstaller + (Volumes() / "plain" / "Folder.pkg").string(),
        kRunInstaller + (Volumes() / "plain" / "Missing.pkg").string(),
        kRunInstaller + "Product.pkg",
        kRunInstaller,
        "ok",
        "",
    };
    for (const std::string& request : requests)
    {
        const Answer answer = Send(request, Authorize());
        EXPECT_FALSE(answer.error) << request;
        EXPECT_EQ(0u, answer.text.rfind("refused", 0)) << request << " -> " << answer.text;
    }
    EXPECT_FALSE(fs::exists(pwned));
    EXPECT_FALSE(fs::exists(Installed()));
}

TEST_F(HelperTest, RefusesADiskImageThatIsNotWhatTheRequestSaysAndLeavesNothing)
{
    const fs::path image = MakeProductImage();
    const fs::path empty = MakeProductImage("2.0", "Empty.dmg");
    fs::remove(empty);
    WriteFile(empty.parent_path() / "image-without-package" / "readme.txt", "no package");
    ASSERT_EQ(0, RunProgram({Tool("hdiutil"), "create", "-srcfolder",
                             (empty.parent_path() / "image-without-package").string(), empty.string()})
                     .status);
    const fs::path notAnImage = Root() / "work" / "NotAnImage.dmg";
    WriteFile(notAnImage, "not a disk image");
    const fs::path linkedFolder = Root() / "work";
    const int folder = ::open(linkedFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int writeOnly = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    int pipe[2];
    ASSERT_EQ(0, ::pipe2(pipe, O_CLOEXEC));
    const std::string sha256 = HelperInstallation::FileDigest(image);
    const std::string name = kRunInstaller + "Product.dmg";
    const auto with = [](Entries entries, const std::string& key, const xpc::object_t& value) {
        entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; }),
                      entries.end());
        if (value)
            entries.emplace_back(key, value);
        return entries;
    };
    ASSERT_TRUE(Bless());
    const struct
    {
        const char* what;
        std::string text;
        Entries entries;
        std::string reply; // how the answer starts
    } cases[] = {
        {"no image", name, with(ImageEntries(image), HelperProtocol::kImageKey, nullptr), "refused: "},
        {"a folder", name, with(ImageEntries(image), HelperProtocol::kImageKey, xpc::fd_create(folder)), "refused: "},
        {"a pipe", name, with(ImageEntries(image), HelperProtocol::kImageKey, xpc::fd_create(pipe[0])), "refused: "},
        {"opened for writing only", name,
         with(ImageEntries(image), HelperProtocol::kImageKey, xpc::fd_create(writeOnly)), "refused: "},
        {"no SHA-256", name, with(ImageEntries(image), HelperProtocol::kImageSha256Key, nullptr), "refused: "},
        {"an upper-case SHA-256", name, ImageEntries(image, boost::algorithm::to_upper_copy(sha256)), "refused: "},
        {"the SHA-256 of other bytes", name, ImageEntries(image, std::string(64, 'a')),
         "refused: the disk image's SHA-256 is " + sha256},
        {"a path for a name", kRunInstaller + image.string(), ImageEntries(image), "refused: "},
        {"not a disk image's name", kRunInstaller + "Product.pkg", ImageEntries(image), "refused: "},
        {"part of a signed release", name,
         with(ImageEntries(image), HelperProtocol::kReleaseVersionKey, xpc::string_create("2.0")), "refused: "},
        {"not a disk image", name, ImageEntries(notAnImage), "cannot attach the disk image: "},
        {"an image without a package", name, ImageEntries(empty), "the disk image holds no package"},
    };
    for (const auto& c : cases)
    {
        const Answer answer = Send(c.text, AuthorizeFor(c.entries), c.entries);
        EXPECT_EQ(0u, answer.text.rfind(c.reply, 0)) << c.what << " -> " << answer.text;
        EXPECT_FALSE(fs::exists(Installed())) << c.what;
        EXPECT_TRUE(NothingLeftBehind()) << c.what;
    }
    for (int descriptor : {folder, writeOnly, pipe[0], pipe[1]})
        ::close(descriptor);
}

// With release keys trusted beside it, root installs only an image whose copy is the
// one the maker signed: a swapped image is refused before anything is installed.
TEST_F(HelperTest, WithTrustedReleaseKeysOnlyTheSignedImageIsInstalled)
{
    TempFolder keys;
    const std::string makerKey = Velmora::Publish::GenerateReleaseKeys(keys.Path("maker"));
    Velmora::Publish::GenerateReleaseKeys(keys.Path("other"));
    const fs::path image = MakeProductImage();
    const fs::path swapped = MakeProductImage("6.6.6");
    ASSERT_TRUE(Bless());
    WriteFile(PrivilegedHelperToolsFolder() / "release-keys", "# the maker\n" + makerKey + "\n");

    // The release entries the updater adds, for the facts of image signed by who.
    const auto release = [&](const fs::path& signedImage, const std::string& who) {
        const ReleaseFacts facts{
            "soft", "PRODUCT", "mac", "2.0", fs::file_size(signedImage), HelperInstallation::FileDigest(signedImage)};
        const std::string signature =
            Velmora::Publish::ReleaseSigner(keys.Path(who) / Velmora::Publish::kPrivateKeyFile)
                .Sign(ReleaseStatement(facts));
        return Entries{{HelperProtocol::kReleaseTypeKey, xpc::string_create(facts.type)},
                       {HelperProtocol::kReleaseSkuKey, xpc::string_create(facts.sku)},
                       {HelperProtocol::kReleasePlatformKey, xpc::string_create(facts.platform)},
                       {HelperProtocol::kReleaseVersionKey, xpc::string_create(facts.version)},
                       {HelperProtocol::kReleaseSizeKey, xpc::string_create(std::to_string(facts.size))},
                       {HelperProtocol::kReleaseSignatureKey, xpc::string_create(signature)}};
    };
    const auto joined = [](Entries first, const Entries& second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };
    const std::string name = kRunInstaller + "Product.dmg";
    const struct
    {
        const char* what;
        Entries entries;
        std::string reply;
    } refused[] = {
        {"unsigned", ImageEntries(image),
         "refused: release keys are trusted and the request carries no signed release"},
        {"signed by a key root does not trust", joined(ImageEntries(image), release(image, "other")),
         "refused: the release's signature does not verify"},
        {"swapped, with its own SHA-256 and the maker's signature",
         joined(ImageEntries(swapped), release(image, "maker")), "refused: the release's signature does not verify"},
        {"swapped, with the signed SHA-256",
         joined(ImageEntries(swapped, HelperInstallation::FileDigest(image)), release(image, "maker")),
         "refused: the disk image's SHA-256 is "},
    };
    for (const auto& c : refused)
    {
        const Answer answer = Send(name, AuthorizeFor(c.entries), c.entries);
        EXPECT_EQ(0u, answer.text.rfind(c.reply, 0)) << c.what << " -> " << answer.text;
        EXPECT_FALSE(fs::exists(Installed())) << c.what;
        EXPECT_TRUE(NothingLeftBehind()) << c.what;
    }
    EXPECT_EQ(HelperProtocol::kSuccessReply,
              Send(name, AuthorizeFor(image), joined(ImageEntries(image), release(image, "maker"))).text);
    EXPECT_EQ("2.0", ReadFile(Installed()));
    EXPECT_TRUE(NothingLeftBehind());
}

// Blessing takes the release keys shipped beside the helper program along, and drops
// them again once they are no longer shipped.
TEST_F(HelperTest, BlessingCarriesTheReleaseKeysShippedBesideTheHelperProgram)
{
    TempFolder keys;
    const std::string makerKey = Velmora::Publish::GenerateReleaseKeys(keys.Path("maker"));
    TempFolder shipped;
    const fs::path tools = shipped.Path("libexec");
    fs::create_directories(tools);
    for (const char* program : {"UpdaterHelper", "installer"})
        fs::copy_file(Tool(program), tools / program);
    WriteFile(tools / "release-keys", makerKey + "\n");
    ScopedEnvironment toolsFolder(kPlatformToolsVariable, tools.string());
    const fs::path image = MakeProductImage();

    ASSERT_TRUE(Bless());
    EXPECT_EQ(makerKey + "\n", ReadFile(PrivilegedHelperToolsFolder() / "release-keys"));
    EXPECT_EQ("refused: release keys are trusted and the request carries no signed release",
              Install(image, AuthorizeFor(image)).text);
    EXPECT_FALSE(fs::exists(Installed()));

    fs::remove(tools / "release-keys");
    ASSERT_TRUE(Bless());
    EXPECT_FALSE(fs::exists(PrivilegedHelperToolsFolder() / "release-keys"));
    EXPECT_EQ(HelperProtocol::kSuccessReply, Install(image, AuthorizeFor(image)).text);
}

TEST_F(HelperTest, RefusesPeersThatAreNotTheRecordedUpdater)
{
    const fs::path image = MakeProductImage();
    ASSERT_TRUE(Bless());
    const std::string self = HelperInstallation::ProcessExecutable(::getpid()).string();
    const std::string otherDigest(64, 'a');
    const std::string records[] = {
        HelperInstallation::FileDigest("/bin/true") + " /bin/true\n", // another program
        otherDigest + " " + self + "\n",                              // this path, other contents
        "",
    };
    for (const std::string& record : records)
    {
        WriteFile(HelperInstallation::ClientsRecordPath(), record);
        // Root is let in to grant authorizations; its requests meet the same check.
        const Answer answer = Install(image, AuthorizeFor(image));
        EXPECT_EQ(0u, answer.text.find("refused: " + self + " is not an updater allowed"))
            << record << " -> " << answer.text;
    }
    EXPECT_FALSE(fs::exists(Installed()));

    ASSERT_TRUE(Bless()); // records this program again
    EXPECT_EQ(HelperProtocol::kSuccessReply, Install(image, AuthorizeFor(image)).text);
}

TEST_F(HelperTest, MalformedOrOversizedFramesCloseTheConnection)
{
    ASSERT_TRUE(Bless());
    const std::string frames[] = {
        std::string("\x7f\xff\xff\xff\x01", 5),
        std::string("\x00\x10\x00\x01\x01", 5) + std::string(64 * 1024, 'x'),
        std::string("\x00\x00\x00\x05\x01", 5) + "abcde",
        std::string("\x00\x00\x00\x00\x02", 5),
    };
    for (const std::string& frame : frames)
    {
        std::string error;
        const FileDescriptor socket = UnixSocket::Connect(ServiceSocketPath(kHelperLabel), &error);
        ASSERT_TRUE(socket.Valid()) << error;
        Velmora::WriteAll(socket.Get(), frame, Velmora::WriteBy::kSend);
        pollfd wait{socket.Get(), POLLIN, 0};
        char byte;
        EXPECT_EQ(1, ::poll(&wait, 1, 20000));
        EXPECT_LE(::recv(socket.Get(), &byte, 1, 0), 0);
    }
    EXPECT_EQ(0u, Send("hello").text.rfind("refused", 0)); // still serving
}

TEST_F(HelperTest, BlessKeepsACurrentHelperAndReplacesOneThatIsNot)
{
    ASSERT_TRUE(Bless());
    const pid_t first = RunningHelperPid();
    ASSERT_TRUE(Bless());
    EXPECT_EQ(first, RunningHelperPid());

    // Another program takes the installed helper's place: the running one is stale.
    const fs::path installed = HelperInstallation::InstalledHelperPath();
    fs::copy_file("/bin/true", installed.string() + ".other");
    fs::rename(installed.string() + ".other", installed);
    ASSERT_TRUE(Bless());
    const pid_t second = RunningHelperPid();
    EXPECT_NE(first, second);
    EXPECT_TRUE(ProcessGone(first));
    EXPECT_EQ(HelperInstallation::FileDigest(HelperProgramPath()), HelperInstallation::FileDigest(installed));
}

// An ordinary user's updater gets the right through pkexec; here a pkexec that grants
// at once (the test runs as root) starts the blessing agent.
TEST_F(HelperTest, TheBlessingAgentBlessesTheHelperForTheProcessThatAskedPkexec)
{
    TempFolder bin;
    WriteFile(bin.Path("bin") / "pkexec", "#!/bin/sh\nexec \"$@\"\n");
    ::chmod((bin.Path("bin") / "pkexec").c_str(), 0755);
    ScopedEnvironment pkexec(kPkexecVariable, (bin.Path("bin") / "pkexec").string());
    const fs::path image = MakeProductImage();

    BlessAgent agent;
    ASSERT_EQ(BlessAgent::Outcome::kReady, agent.Start());
    std::string error;
    EXPECT_TRUE(agent.Bless(&error)) << error;
    std::string authorization;
    EXPECT_TRUE(agent.Authorize(HelperInstallation::FileDigest(image), &authorization, &error)) << error;
    agent.Stop();

    EXPECT_EQ(HelperProtocol::kSuccessReply, Install(image, authorization).text);
    EXPECT_EQ("2.0", ReadFile(Installed()));
}

TEST_F(HelperTest, ExitsByItselfWhenIdle)
{
    ScopedEnvironment shortIdle("UPDATER_HELPER_IDLE_SECONDS", "1");
    ASSERT_TRUE(Bless());
    const pid_t pid = RunningHelperPid();
    ASSERT_FALSE(ProcessGone(pid));
    EXPECT_TRUE(WaitFor([pid] { return ProcessGone(pid); }));
    EXPECT_FALSE(fs::exists(ServiceSocketPath(kHelperLabel)));
    EXPECT_FALSE(fs::exists(HelperInstallation::PidFilePath()));
    ASSERT_TRUE(Bless()); // started again on demand
    EXPECT_NE(pid, RunningHelperPid());
}
} // namespace
