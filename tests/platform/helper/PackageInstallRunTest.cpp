// The package installer the helper runs ends with the helper.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "tests/support/HelperFixture.h"

using namespace Velmora::PlatformTesting;

namespace
{
// The first child process of parent found in /proc, or -1.
pid_t ChildOf(pid_t parent)
{
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc"))
    {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t end = line.rfind(')');
        if (end == std::string::npos)
            continue;
        std::istringstream fields(line.substr(end + 2));
        std::string state;
        long ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent)
            return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

using PackageInstallRunTest = HelperFixture;

// The helper is killed while its installer runs (the installer is held stopped, so it
// cannot finish first): the installer goes too, and installs nothing.
TEST_F(PackageInstallRunTest, TheInstallerDiesWithTheHelper)
{
    // A package big enough that its install is still running when it is caught.
    const fs::path image = MakeProductImage("2.0", "Product.dmg", {}, [](const fs::path& payload) {
        WriteFile(payload / "Applications" / "Product.app" / "data", std::string(256 << 20, 'x'));
    });
    ASSERT_TRUE(Bless());
    const pid_t helper = RunningHelperPid();

    std::future<Answer> answer = std::async(std::launch::async, [&] { return Install(image, AuthorizeFor(image)); });
    // Caught once it runs the installer program (before, it is still the helper's copy).
    const fs::path helperProgram = HelperInstallation::ProcessExecutable(helper);
    pid_t installer = -1;
    ASSERT_TRUE(WaitFor([&] {
        installer = ChildOf(helper);
        return installer > 0 && HelperInstallation::ProcessExecutable(installer) != helperProgram;
    })) << "no installer was started";
    ASSERT_EQ(0, ::kill(installer, SIGSTOP));
    ASSERT_EQ(0, ::kill(helper, SIGKILL));

    const bool gone = WaitFor([&] { return ProcessGone(installer); });
    EXPECT_TRUE(gone) << "the installer runs on without its helper";
    if (!gone)
    {
        ::kill(installer, SIGKILL);
        WaitFor([&] { return ProcessGone(installer); });
    }
    EXPECT_TRUE(answer.get().error) << "a reply came from a killed helper";
    EXPECT_FALSE(fs::exists(Installed()));
}
} // namespace
