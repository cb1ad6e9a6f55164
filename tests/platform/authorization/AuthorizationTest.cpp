/*
 * Tests the platform's authorization calls and the blessing of the updater's helper: which flags,
 * references and rights are refused, when root is granted the bless right, and which blessing
 * requests fail. The last test runs a separate probe program as nobody, with pkexec swapped for
 * scripts through an environment variable, and reads the statuses the probe prints. Tests that
 * need root skip themselves otherwise.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/authorization/Authorization.h"
#include "platform/authorization/BlessAgent.h"
#include "platform/authorization/ServiceManagement.h"
#include "platform/system/PlatformPaths.h"
#include "tests/support/PlatformTestSupport.h"

using namespace Velmora::Platform;
using namespace Velmora::PlatformTesting;

namespace
{
// The flags the updater asks with; the first test pins their combined value, so a change to any
// one of these constants fails it.
constexpr AuthorizationFlags kBlessFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;

AuthorizationRights BlessRight()
{
    // A set holding the bless right alone.
    return AuthorizationRights{{{kSMRightBlessPrivilegedHelper, "", 0}}};
}

TEST(Rights, TheFlagsTheUpdaterPassesAreKnown)
{
    EXPECT_EQ(0x13u, kBlessFlags);
    AuthorizationRef authorization;
    EXPECT_EQ(errAuthorizationSuccess,
              AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization));
    // A bit outside the known flags is refused as invalid flags, even with a valid reference and
    // no rights asked for.
    EXPECT_EQ(errAuthorizationInvalidFlags,
              AuthorizationCopyRights(authorization, nullptr, nullptr, 1u << 20, nullptr));
    // With valid flags, a null reference is refused as an invalid reference.
    EXPECT_EQ(errAuthorizationInvalidRef, AuthorizationCopyRights(nullptr, nullptr, nullptr, kBlessFlags, nullptr));
    const AuthorizationRights other{{{"system.privilege.admin", "", 0}}};
    // Any right other than the bless right is denied, even with all of the updater's flags.
    EXPECT_EQ(errAuthorizationDenied, AuthorizationCopyRights(authorization, &other, nullptr, kBlessFlags, nullptr));
    EXPECT_EQ(errAuthorizationSuccess, AuthorizationFree(authorization, kAuthorizationFlagDefaults));
}

TEST(Rights, RootIsGrantedTheBlessRightOnlyWhenItAsksToExtend)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const AuthorizationRights rights = BlessRight();
    AuthorizationRef authorization;
    ASSERT_EQ(errAuthorizationSuccess,
              AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization));
    // With no flags the bless right is not granted, and blessing with that same authorization then
    // fails and fills in an error.
    EXPECT_EQ(errAuthorizationDenied, AuthorizationCopyRights(authorization, &rights, nullptr, 0, nullptr));
    std::string error;
    EXPECT_FALSE(SMJobBless(kSMDomainSystemLaunchd, kHelperLabel, authorization, &error));
    EXPECT_FALSE(error.empty());

    AuthorizationRights granted;
    // Only once the updater's flags are passed does the same authorization carry exactly the one
    // right.
    EXPECT_EQ(errAuthorizationSuccess, AuthorizationCopyRights(authorization, &rights, nullptr, kBlessFlags, &granted));
    ASSERT_EQ(1u, granted.items.size());
    EXPECT_EQ(kSMRightBlessPrivilegedHelper, granted.items[0].name);

    // Only the system domain and our helper's label are known.
    EXPECT_FALSE(SMJobBless("user", kHelperLabel, authorization, &error));
    EXPECT_FALSE(SMJobBless(kSMDomainSystemLaunchd, "com.Velmora.Other", authorization, &error));
    // A null authorization is refused even when no error string is given to fill.
    EXPECT_FALSE(SMJobBless(kSMDomainSystemLaunchd, kHelperLabel, nullptr, nullptr));
    AuthorizationFree(authorization, kAuthorizationFlagDefaults);
}

// The updater as an ordinary user: pkexec must grant the right, and when it cannot
// (there is none, the user cancels, it gives no root) nothing is blessed.
TEST(Rights, AnOrdinaryUserIsRefusedWhenPkexecCannotGrant)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the probe as another user";
    TempFolder folder;
    const fs::path probe = folder.Path("RightsProbe");
    // Copied into the temporary folder, which is then opened up, so that nobody can run it.
    fs::copy_file(RIGHTS_PROBE, probe);
    const fs::path noPkexec = folder.Path("empty-bin");
    const fs::path cancelling = folder.Path("cancelling-bin");
    const fs::path unprivileged = folder.Path("unprivileged-bin");
    // Exit status 126 is what the cases table expects to come back as a cancel.
    WriteFile(cancelling / "pkexec", "#!/bin/sh\nexit 126\n");
    WriteFile(unprivileged / "pkexec", "#!/bin/sh\nexec \"$@\"\n"); // runs the agent as the user
    fs::create_directories(noPkexec);
    for (const fs::path& script : {cancelling / "pkexec", unprivileged / "pkexec"})
        ::chmod(script.c_str(), 0755);
    const fs::path root = folder.Path("root");
    fs::create_directories(root);
    for (const fs::path& reached : {noPkexec, cancelling, unprivileged, root}) // the probe runs as nobody
        OpenToAll(folder.Path("."), reached);

    const struct
    {
        fs::path bin;
        OSStatus expected;
    } cases[] = {
        {noPkexec, errAuthorizationDenied},
        {cancelling, errAuthorizationCanceled},
        {unprivileged, errAuthorizationDenied},
    };
    for (const auto& c : cases)
    {
        // setpriv switches to nobody and nogroup and drops supplementary groups; the environment
        // is replaced whole, so PATH holds only /bin and pkexec is found only through
        // kPkexecVariable, which names a missing file in the empty-bin case.
        const ProgramResult result = RunProgram(
            {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", probe.string()},
            std::vector<std::string>{"PATH=/bin", std::string(kPkexecVariable) + "=" + (c.bin / "pkexec").string(),
                                     "UPDATER_PLATFORM_ROOT=" + root.string(),
                                     "UPDATER_PLATFORM_TOOLS=" + std::string(UPDATER_PLATFORM_TOOLS_DIR)});
        EXPECT_EQ(0, result.status) << result.errors;
        // Each case must fail to copy the right with its own status, and must never bless.
        EXPECT_EQ("copy-rights=" + std::to_string(c.expected) + " bless=0\n", result.output) << c.bin;
    }
    // No case left anything under the platform root it was pointed at.
    EXPECT_TRUE(fs::is_empty(root));
}
} // namespace
