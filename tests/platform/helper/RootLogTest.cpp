// The root side's log, written by the real helper as root: what it started, refused and
// installed, in a file of root's that others cannot read.
#include "platform/helper/RootLog.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/HelperFixture.h"

using namespace Velmora::Platform;
using namespace Velmora::PlatformTesting;
namespace RootLog = Velmora::Helper::RootLog;
namespace HelperProtocol = Velmora::HelperProtocol;

namespace
{
constexpr uid_t kNobody = 65534;

// Connects to the helper as the user nobody, from a child process, and returns its pid
// once the helper has closed the connection.
pid_t ConnectAsNobody()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = ServiceSocketPath(kHelperLabel).string();
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const pid_t child = ::fork();
    if (child == 0)
    {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(100);
        const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            ::_exit(101);
        char byte;
        // Ends when the helper closes the connection.
        while (::read(socket, &byte, 1) > 0)
        {
        }
        ::_exit(0);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return child;
}

class RootLogTest : public HelperFixture
{
protected:
    std::string Log() const { return ReadFile(RootLog::Path()); }

    // Waits until the log holds text.
    bool LogHolds(const std::string& text) const
    {
        return WaitFor([&] { return Log().find(text) != std::string::npos; });
    }
};

TEST_F(RootLogTest, RecordsItsStartAndARefusedPeerInAFileOnlyRootReads)
{
    ASSERT_TRUE(Bless());
    EXPECT_TRUE(LogHolds("UpdaterHelper[" + std::to_string(RunningHelperPid()) + "]: started for uid 0\n")) << Log();

    const pid_t nobody = ConnectAsNobody();
    EXPECT_TRUE(LogHolds("connection of uid 65534 (pid " + std::to_string(nobody) +
                         ") refused: this helper serves another user\n"))
        << Log();

    struct stat info = {};
    ASSERT_EQ(0, ::lstat(RootLog::Path().c_str(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(0u, info.st_uid);
    EXPECT_EQ(0600u, info.st_mode & 07777);
}

TEST_F(RootLogTest, RecordsRefusedRequestsAndEachInstallWithItsOutcome)
{
    const fs::path image = MakeProductImage();
    ASSERT_TRUE(Bless());
    const std::string request = kRunInstaller + image.filename().string();

    EXPECT_EQ(0u, Send("run /bin/sh", Authorize()).text.rfind("refused", 0));
    EXPECT_TRUE(LogHolds("request of connection of uid 0 (pid " + std::to_string(::getpid()) +
                         ") refused: the only request served is"))
        << Log();
    EXPECT_EQ(0u, Send(request).text.rfind("refused", 0));
    EXPECT_TRUE(LogHolds(") refused: the request carries no authorization\n")) << Log();

    // The product's bundle is a file in the way: the installer fails.
    WriteFile(Root() / "Applications" / "Product.app", "in the way");
    std::string failed = Install(image, AuthorizeFor(image)).text;
    EXPECT_EQ(0u, failed.find("installer failed")) << failed;
    std::replace(failed.begin(), failed.end(), '\n', ' ');
    EXPECT_TRUE(LogHolds(request.substr(4) + " started\n")) << Log();
    EXPECT_TRUE(LogHolds(request.substr(4) + " failed: " + failed + "\n")) << Log();

    fs::remove(Root() / "Applications" / "Product.app");
    EXPECT_EQ(HelperProtocol::kSuccessReply, Install(image, AuthorizeFor(image)).text);
    EXPECT_TRUE(LogHolds(request.substr(4) + " succeeded\n")) << Log();
}
// An agent that was not started by the process that made its standard input refuses.
TEST_F(RootLogTest, RecordsWhatTheBlessingAgentRefuses)
{
    const ProgramResult agent = RunProgram({Tool("UpdaterHelper"), "--bless-agent", "--root", Root().string()});
    EXPECT_EQ(1, agent.status) << agent.errors;
    EXPECT_NE(std::string::npos, Log().find("]: blessing agent refused: the process that asked for the "
                                            "authorization did not start this agent\n"))
        << Log();
}
} // namespace
