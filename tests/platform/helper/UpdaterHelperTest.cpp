#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "platform/authorization/Authorization.h"
#include "platform/authorization/BlessAgent.h"
#include "platform/authorization/HelperInstallation.h"
#include "platform/authorization/ServiceManagement.h"
#include "platform/helper/HelperProtocol.h"
#include "platform/system/PlatformPaths.h"
#include "platform/system/UnixSocket.h"
#include "platform/xpc/Xpc.h"
#include "tests/support/HelperFixture.h"
#include "tests/support/PlatformTestSupport.h"

using namespace Velmora::Platform;
using namespace Velmora::PlatformTesting;
using namespace std::chrono_literals;
namespace HelperProtocol = Velmora::HelperProtocol;

namespace
{
using HelperTest = HelperFixture;

TEST_F(HelperTest, InstallsAPackageFromAnAttachedVolume)
{
    const fs::path package = AttachProductImage();
    ASSERT_TRUE(Bless());
    EXPECT_TRUE(fs::exists(HelperInstallation::InstalledHelperPath()));

    const Answer answer = Send(kRunInstaller + package.string(), Authorize());
    EXPECT_FALSE(answer.error) << xpc::error_description(answer.error);
    EXPECT_EQ(HelperProtocol::kSuccessReply, answer.text);
    EXPECT_EQ("2.0", ReadFile(Installed()));
    EXPECT_EQ(0, RunProgram({Tool("umount"), "-f", package.parent_path().string()}).status);
}

// The image a product ships to be dragged from: "Applications -> /Applications" beside
// the package. It attaches, and the package installs.
TEST_F(HelperTest, InstallsFromAnImageWithALinkToApplications)
{
    const fs::path package = AttachProductImage(
        {}, [](const fs::path& image) { fs::create_symlink("/Applications", image / "Applications"); });
    ASSERT_TRUE(fs::exists(package));
    EXPECT_EQ("/Applications", fs::read_symlink(package.parent_path() / "Applications").string());
    ASSERT_TRUE(Bless());

    EXPECT_EQ(HelperProtocol::kSuccessReply, Send(kRunInstaller + package.string(), Authorize()).text);
    EXPECT_EQ("2.0", ReadFile(Installed()));
    EXPECT_EQ(0, RunProgram({Tool("umount"), "-f", package.parent_path().string()}).status);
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

TEST_F(HelperTest, RefusesPeersThatAreNotTheRecordedUpdater)
{
    const fs::path package = AttachProductImage();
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
        const Answer answer = Send(kRunInstaller + package.string(), Authorize());
        EXPECT_EQ(0u, answer.text.find("refused: " + self + " is not an updater allowed"))
            << record << " -> " << answer.text;
    }
    EXPECT_FALSE(fs::exists(Installed()));

    ASSERT_TRUE(Bless()); // records this program again
    EXPECT_EQ(HelperProtocol::kSuccessReply, Send(kRunInstaller + package.string(), Authorize()).text);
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
        const int socket = UnixSocket::Connect(ServiceSocketPath(kHelperLabel), &error);
        ASSERT_GE(socket, 0) << error;
        UnixSocket::WriteAll(socket, frame);
        pollfd wait{socket, POLLIN, 0};
        char byte;
        EXPECT_EQ(1, ::poll(&wait, 1, 20000));
        EXPECT_LE(::recv(socket, &byte, 1, 0), 0);
        ::close(socket);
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
    const fs::path package = AttachProductImage();

    BlessAgent agent;
    ASSERT_EQ(BlessAgent::Outcome::kReady, agent.Start());
    std::string error;
    EXPECT_TRUE(agent.Bless(&error)) << error;
    std::string authorization;
    EXPECT_TRUE(agent.Authorize(&authorization, &error)) << error;
    agent.Stop();

    EXPECT_EQ(HelperProtocol::kSuccessReply, Send(kRunInstaller + package.string(), authorization).text);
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
