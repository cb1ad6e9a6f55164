/*
 * Drives the privileged updater helper end to end as root: each test blesses the helper onto a
 * temporary platform root named by environment variables, then sends it requests and checks the
 * replies and the file system. The fixture's environment members are constructed before SetUp and
 * destroyed after TearDown, so both variables are in place for every call a test makes. Send opens
 * one connection per request and blocks on a promise that the reply handler fills; Authorize makes
 * a one-time external authorization carried inside the request. TearDown reads the pid file and
 * stops any helper still running, so the next test starts without one.
 */
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "platform/Authorization.h"
#include "platform/BlessAgent.h"
#include "platform/HelperInstallation.h"
#include "platform/PlatformPaths.h"
#include "platform/ServiceManagement.h"
#include "platform/UnixSocket.h"
#include "platform/Xpc.h"
#include "tests/platform/PlatformTestSupport.h"

using namespace Velmora::Platform;
using namespace Velmora::PlatformTesting;
using namespace std::chrono_literals;

namespace
{
// Equals the protocol's run prefix followed by its installer command, as pinned in
// HelperProtocolTest; requests are built by appending a package path to it.
const std::string kRunInstaller = "run /usr/sbin/installer -verboseR -target / -pkg ";

// Result of one Send: either error is set and text stays empty, or text holds the bytes of the
// reply's message entry.
struct Answer
{
    xpc::object_t error;  // set when no reply came
    // Also empty when the reply was a dictionary without a message entry.
    std::string text;
};

// A missing pid file leaves pid at -1, because no extraction happens; contents that do not parse
// as a number set it to 0. ProcessGone treats both as no helper.
pid_t RunningHelperPid()
{
    std::ifstream input(HelperInstallation::PidFilePath().string());
    long pid = -1;
    input >> pid;
    return static_cast<pid_t>(pid);
}

// The pid guard keeps TearDown from calling kill with 0 or -1, which kill takes as the process
// group or every process it may signal.
bool ProcessGone(pid_t pid) { return pid <= 0 || HelperInstallation::ProcessExecutable(pid).empty(); }

// The helper as the updater meets it: blessed as root on a temporary platform root,
// reached over a privileged connection. Stops the helper at the end.
class HelperTest : public ::testing::Test
{
protected:
    // The volumes folder is created up front so that images can be attached under it.
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the helper runs as root";
        fs::create_directories(Volumes());
    }

    // Signals only a helper that is still alive, then waits up to WaitFor's default deadline for
    // it to exit, so one test's helper cannot answer the next test's requests.
    void TearDown() override
    {
        const pid_t pid = RunningHelperPid();
        if (!ProcessGone(pid))
        {
            ::kill(pid, SIGTERM);
            EXPECT_TRUE(WaitFor([pid] { return ProcessGone(pid); }));
        }
    }

    // The same path that mEnvironment puts in UPDATER_PLATFORM_ROOT, so paths built from it are
    // the ones the helper is given.
    fs::path Root() const { return mRoot.Path("root"); }
    fs::path Volumes() const { return VolumesFolder(); }

    // Returns false without calling SMJobBless when the bless right cannot be obtained.
    bool Bless()
    {
        AuthorizationRef authorization;
        const AuthorizationRights rights{{{kSMRightBlessPrivilegedHelper, "", 0}}};
        if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) != errAuthorizationSuccess ||
            AuthorizationCopyRights(authorization, &rights, nullptr, 0x13, nullptr) != errAuthorizationSuccess)
            return false;
        std::string error;
        const bool blessed = SMJobBless(kSMDomainSystemLaunchd, kHelperLabel, authorization, &error);
        AuthorizationFree(authorization, kAuthorizationFlagDefaults);
        // Checked apart from the return value, so a bless that reports success but also sets a
        // message still fails the test and prints the message.
        EXPECT_TRUE(error.empty()) << error;
        return blessed;
    }

    // A fresh one-time authorization for one request, obtained as the updater does.
    static std::string Authorize()
    {
        AuthorizationRef authorization;
        const AuthorizationRights rights{{{kSMRightBlessPrivilegedHelper, "", 0}}};
        AuthorizationExternalForm externalForm;
        const bool made =
            AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) == errAuthorizationSuccess &&
            AuthorizationCopyRights(authorization, &rights, nullptr, 0x13, nullptr) == errAuthorizationSuccess &&
            AuthorizationMakeExternalForm(authorization, &externalForm) == errAuthorizationSuccess;
        AuthorizationFree(authorization, kAuthorizationFlagDefaults);
        EXPECT_TRUE(made);
        // The whole fixed-size external form is copied, so the string's length never depends on
        // its bytes; the empty string returned on failure makes Send omit the authorization entry.
        return made ? std::string(externalForm.bytes, sizeof(externalForm.bytes)) : std::string();
    }

    // Sends a request, with the authorization when one is given, and waits for the answer.
    static Answer Send(const std::string& text, const std::string& authorization = std::string())
    {
        // Each request gets its own connection, cancelled before returning, so no state carries
        // over from one request to the next.
        xpc::connection_t connection =
            xpc::connection_create_mach_service(kHelperLabel, xpc::CONNECTION_MACH_SERVICE_PRIVILEGED);
        // Connection-level events are ignored; only the reply handler carries the answer.
        xpc::connection_set_event_handler(connection, [](xpc::object_t) {});
        xpc::connection_resume(connection);
        // Shared ownership keeps the promise alive if the reply handler runs after Send has
        // already returned on timeout.
        auto promise = std::make_shared<std::promise<xpc::object_t>>();
        std::future<xpc::object_t> future = promise->get_future();
        xpc::object_t source = xpc::string_create("updater");
        xpc::object_t message = xpc::data_create(text.data(), text.size());
        // These keys and the "updater" value match kSourceKey, kMessageKey and kClientName as
        // pinned in HelperProtocolTest.
        xpc::object_t request = xpc::dictionary_create({"source", "message"}, {source, message});
        if (!authorization.empty())
            xpc::dictionary_set_data(request, "authorization", authorization.data(), authorization.size());
        xpc::connection_send_message_with_reply(connection, request,
                                                [promise](xpc::object_t reply) { promise->set_value(reply); });
        Answer answer;
        // After 60 seconds without a reply, the invalid-connection error is reported, so a helper
        // that hangs fails the test instead of blocking it.
        if (future.wait_for(60s) != std::future_status::ready)
            answer.error = xpc::ERROR_CONNECTION_INVALID;
        else if (xpc::object_t reply = future.get(); xpc::get_type(reply) == xpc::TYPE_ERROR)
            answer.error = reply;
        else if (std::size_t length = 0; const void* bytes = xpc::dictionary_get_data(reply, "message", &length))
            answer.text.assign(static_cast<const char*>(bytes), length);
        xpc::connection_cancel(connection);
        return answer;
    }

    // Builds a package installing Applications/Product.app/version.txt and attaches a
    // disk image holding it at <volumes>/updatemanager.
    fs::path AttachProductImage()
    {
        const fs::path work = Root() / "work";
        WriteFile(work / "payload" / "Applications" / "Product.app" / "version.txt", "2.0");
        fs::create_directories(work / "image");
        EXPECT_EQ(0, RunProgram({Tool("pkgbuild"), "--root", (work / "payload").string(),
                                 (work / "image" / "Product.pkg").string()})
                         .status);
        EXPECT_EQ(0, RunProgram({Tool("hdiutil"), "create", "-srcfolder", (work / "image").string(),
                                 (work / "Product.dmg").string()})
                         .status);
        // Packages are accepted only from this attached volume; the refusal test gives the same
        // package bytes at other paths and expects each one refused.
        const fs::path mountPoint = Volumes() / "updatemanager";
        EXPECT_EQ(0, RunProgram({Tool("hdiutil"), "attach", (work / "Product.dmg").string(), "-mountpoint",
                                 mountPoint.string()})
                         .status);
        return mountPoint / "Product.pkg";
    }

    // Where the payload is expected after an install with target /, given the platform root set in
    // the environment.
    fs::path Installed() const { return Root() / "Applications" / "Product.app" / "version.txt"; }

    TempFolder mRoot;
    ScopedEnvironment mEnvironment{"UPDATER_PLATFORM_ROOT", mRoot.Path("root").string()};
    // A 20-second idle limit makes a helper left over from a failed test exit by itself;
    // ExitsByItselfWhenIdle lowers it to 1 second.
    ScopedEnvironment mIdle{"UPDATER_HELPER_IDLE_SECONDS", "20"};
};

TEST_F(HelperTest, InstallsAPackageFromAnAttachedVolume)
{
    const fs::path package = AttachProductImage();
    ASSERT_TRUE(Bless());
    EXPECT_TRUE(fs::exists(HelperInstallation::InstalledHelperPath()));

    // Authorize runs before Send, giving this request its own fresh one-time right.
    const Answer answer = Send(kRunInstaller + package.string(), Authorize());
    EXPECT_FALSE(answer.error) << xpc::error_description(answer.error);
    EXPECT_EQ("ok", answer.text);
    EXPECT_EQ("2.0", ReadFile(Installed()));
    // A forced unmount frees the mount point, so a later attach can use the same path.
    EXPECT_EQ(0, RunProgram({Tool("umount"), "-f", package.parent_path().string()}).status);
}

TEST_F(HelperTest, RefusesEveryOtherRequestAndRunsNothing)
{
    const fs::path package = AttachProductImage();
    // The helper must never create this file; several requests below try to create it through
    // shell syntax.
    const fs::path pwned = Root() / "pwned";
    // These are the same bytes as the accepted package, placed outside the volumes folder, so only
    // the location can cause the refusal.
    WriteFile(Root() / "elsewhere" / "Product.pkg", ReadFile(package));
    fs::create_directories(Volumes() / "links");
    // Links inside the volumes folder, to the package and to its whole volume, check that a path
    // leading through a link is refused.
    fs::create_symlink(package, Volumes() / "links" / "Link.pkg");
    fs::create_directory_symlink(package.parent_path(), Volumes() / "linked-volume");
    WriteFile(Volumes() / "plain" / "readme.txt", "not a package");
    // A package one folder below a volume's top level, and a folder whose name ends in .pkg.
    WriteFile(Volumes() / "plain" / "sub" / "Product.pkg", ReadFile(package));
    fs::create_directories(Volumes() / "plain" / "Folder.pkg");
    ASSERT_TRUE(Bless());

    // Each request differs from the accepted form in one way: another command, another target, a
    // doubled space, a path outside the volumes or through a link, a shell separator or newline, a
    // parent-folder step, a file that is not a package, a nested, folder or missing package, a
    // relative path, no path, or no command at all.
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
        // Because rfind starts at position 0, it matches only at the start, so this checks that
        // the reply begins with "refused".
        EXPECT_EQ(0u, answer.text.rfind("refused", 0)) << request << " -> " << answer.text;
    }
    EXPECT_FALSE(fs::exists(pwned));
    EXPECT_FALSE(fs::exists(Installed()));
}

TEST_F(HelperTest, RefusesPeersThatAreNotTheRecordedUpdater)
{
    const fs::path package = AttachProductImage();
    ASSERT_TRUE(Bless());
    // The path of this test program's executable; the refusal message names the peer by it.
    const std::string self = HelperInstallation::ProcessExecutable(::getpid()).string();
    // Sixty-four 'a' characters paired with this program's path below, so the path matches and
    // only the recorded contents differ.
    const std::string otherDigest(64, 'a');
    // Each record line is a digest, a space, a path and a newline; the empty record lists no
    // updater at all.
    const std::string records[] = {
        HelperInstallation::FileDigest("/bin/true") + " /bin/true\n",  // another program
        otherDigest + " " + self + "\n",                               // this path, other contents
        "",
    };
    for (const std::string& record : records)
    {
        // Replaces the record that the last Bless wrote, before each request.
        WriteFile(HelperInstallation::ClientsRecordPath(), record);
        // Root is let in to grant authorizations; its requests meet the same check.
        const Answer answer = Send(kRunInstaller + package.string(), Authorize());
        EXPECT_EQ(0u, answer.text.find("refused: " + self + " is not an updater allowed")) << record << " -> " << answer.text;
    }
    EXPECT_FALSE(fs::exists(Installed()));

    ASSERT_TRUE(Bless());  // records this program again
    // The same request now succeeds, so the earlier refusals came from the record alone.
    EXPECT_EQ("ok", Send(kRunInstaller + package.string(), Authorize()).text);
}

TEST_F(HelperTest, MalformedOrOversizedFramesCloseTheConnection)
{
    ASSERT_TRUE(Bless());
    // Raw frames written straight to the helper's Unix socket, bypassing the XPC layer; the test
    // expects each one to make the helper close the connection.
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
        // poll should return within 20 seconds because a closed socket becomes readable; a recv
        // result of zero or less then means end of file or an error rather than a reply.
        EXPECT_EQ(1, ::poll(&wait, 1, 20000));
        EXPECT_LE(::recv(socket, &byte, 1, 0), 0);
        ::close(socket);
    }
    // A request sent without authorization still gets a refusal, which shows the helper survived
    // the bad frames.
    EXPECT_EQ(0u, Send("hello").text.rfind("refused", 0));  // still serving
}

TEST_F(HelperTest, BlessKeepsACurrentHelperAndReplacesOneThatIsNot)
{
    ASSERT_TRUE(Bless());
    const pid_t first = RunningHelperPid();
    ASSERT_TRUE(Bless());
    // Blessing again while the installed helper is unchanged keeps the running process.
    EXPECT_EQ(first, RunningHelperPid());

    // Another program takes the installed helper's place: the running one is stale.
    const fs::path installed = HelperInstallation::InstalledHelperPath();
    // Copying beside the installed file and renaming over it replaces the installed path in a
    // single step.
    fs::copy_file("/bin/true", installed.string() + ".other");
    fs::rename(installed.string() + ".other", installed);
    ASSERT_TRUE(Bless());
    const pid_t second = RunningHelperPid();
    // The stale helper must be stopped and the installed program restored, so its digest matches
    // the built helper again.
    EXPECT_NE(first, second);
    EXPECT_TRUE(ProcessGone(first));
    EXPECT_EQ(HelperInstallation::FileDigest(HelperProgramPath()), HelperInstallation::FileDigest(installed));
}

// An ordinary user's updater gets the right through pkexec; here a pkexec that grants
// at once (the test runs as root) starts the blessing agent.
TEST_F(HelperTest, TheBlessingAgentBlessesTheHelperForTheProcessThatAskedPkexec)
{
    TempFolder bin;
    // This pkexec script runs its arguments directly; kPkexecVariable points the agent at it.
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
    // The agent is stopped before the authorization it produced is used, so that authorization
    // must stay valid after the agent is gone.
    agent.Stop();

    EXPECT_EQ("ok", Send(kRunInstaller + package.string(), authorization).text);
    EXPECT_EQ("2.0", ReadFile(Installed()));
}

TEST_F(HelperTest, ExitsByItselfWhenIdle)
{
    // Set before Bless, so the helper started by that call gets a 1-second limit; when the scope
    // ends, the fixture's value of 20 is restored.
    ScopedEnvironment shortIdle("UPDATER_HELPER_IDLE_SECONDS", "1");
    ASSERT_TRUE(Bless());
    const pid_t pid = RunningHelperPid();
    ASSERT_FALSE(ProcessGone(pid));
    EXPECT_TRUE(WaitFor([pid] { return ProcessGone(pid); }));
    // An idle exit must remove the socket and the pid file, so nothing stale is left for the next
    // start.
    EXPECT_FALSE(fs::exists(ServiceSocketPath(kHelperLabel)));
    EXPECT_FALSE(fs::exists(HelperInstallation::PidFilePath()));
    ASSERT_TRUE(Bless());  // started again on demand
    EXPECT_NE(pid, RunningHelperPid());
}
}  // namespace
