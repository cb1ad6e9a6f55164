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
    const pid_t installer = WaitForInstallerOf(helper);
    ASSERT_GT(installer, 0) << "no installer was started";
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
