// Whether a connecting process may use the helper, decided on real processes: this test
// program and a child it starts, against a record of updaters written here.
#include "platform/helper/PeerCheck.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/authorization/HelperInstallation.h"
#include "tests/support/PlatformTestSupport.h"

using namespace Velmora::Platform;
using namespace Velmora::PlatformTesting;
using Velmora::Helper::PeerCheck;

namespace
{
// A child that sleeps until it is stopped.
class Sleeper
{
public:
    Sleeper()
    {
        mPid = ::fork();
        if (mPid == 0)
        {
            ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Sleeper() { Stop(); }
    void Stop()
    {
        if (mPid <= 0)
            return;
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }
    pid_t Pid() const { return mPid; }

private:
    pid_t mPid = -1;
};

class PeerCheckTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mFolderDescriptor = FileDescriptor(::open(mFolder.Path(".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(mFolderDescriptor.Valid());
    }

    // Records the given executables, each with the digest given.
    void Record(const std::vector<std::pair<std::string, std::string>>& clients)
    {
        HelperInstallation::ClientsRecord record;
        for (const auto& [path, digest] : clients)
            ASSERT_TRUE(record.Add(path, digest)) << path;
        std::string error;
        ASSERT_TRUE(record.Save(mFolderDescriptor.Get(), &error)) << error;
    }

    TempFolder mFolder;
    FileDescriptor mFolderDescriptor;
};

TEST_F(PeerCheckTest, AllowsOnlyAProcessOfItsUserRunningARecordedUnchangedExecutable)
{
    Sleeper sleeper;
    const std::string self = HelperInstallation::ProcessExecutable(::getpid()).string();
    // Until it has started sleep, the child runs this program.
    std::string sleep;
    ASSERT_TRUE(WaitFor([&] {
        sleep = HelperInstallation::ProcessExecutable(sleeper.Pid()).string();
        return !sleep.empty() && sleep != self;
    }));
    const std::string selfDigest = HelperInstallation::FileDigest(self);
    const std::string sleepDigest = HelperInstallation::FileDigest(sleep);
    const std::string notAnUpdater = "refused: " + sleep + " is not an updater allowed to use this helper";
    const std::string gone = "refused: the connecting process has gone";
    const uid_t user = ::geteuid();
    const struct
    {
        const char* what;
        std::vector<std::pair<std::string, std::string>> record;
        pid_t pid;
        uid_t uid;
        std::string refusal; // empty: allowed
    } cases[] = {
        {"a recorded executable", {{self, selfDigest}, {sleep, sleepDigest}}, sleeper.Pid(), user, ""},
        {"nothing recorded", {}, sleeper.Pid(), user, notAnUpdater},
        {"another executable recorded", {{self, selfDigest}}, sleeper.Pid(), user, notAnUpdater},
        {"its path recorded with other contents", {{sleep, selfDigest}}, sleeper.Pid(), user, notAnUpdater},
        {"another user's process", {{sleep, sleepDigest}}, sleeper.Pid(), user + 1, gone},
        {"no process", {{sleep, sleepDigest}}, 0, user, gone},
        {"a negative pid", {{sleep, sleepDigest}}, -1, user, gone},
    };
    for (const auto& c : cases)
    {
        Record(c.record);
        std::string refusal;
        EXPECT_EQ(c.refusal.empty(), PeerCheck(mFolderDescriptor.Get()).Allows(c.pid, c.uid, &refusal)) << c.what;
        EXPECT_EQ(c.refusal, refusal) << c.what;
    }

    // Once the process is gone, its pid is refused, though its executable is recorded.
    Record({{sleep, sleepDigest}});
    const pid_t pid = sleeper.Pid();
    sleeper.Stop();
    std::string refusal;
    EXPECT_FALSE(PeerCheck(mFolderDescriptor.Get()).Allows(pid, user, &refusal));
    EXPECT_EQ(gone, refusal);
}
} // namespace
