// Attacks on the root side (the helper and the blessing agent) by another local user, by
// whatever runs as the user, and by the caller's own process settings.
#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <csignal>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/authorization/BlessAgent.h"
#include "platform/protocol/HelperProtocol.h"
#include "platform/system/UnixSocket.h"
#include "platform/xpc/XpcFrame.h"
#include "tests/support/HelperFixture.h"
#include "tests/support/SetuidStandIn.h"
#include "tests/support/UpdaterProcess.h"

using namespace Velmora::Platform;
using namespace Velmora::PlatformTesting;
using namespace std::chrono_literals;
using Velmora::Testing::UpdaterProcess;
namespace HelperProtocol = Velmora::HelperProtocol;

namespace
{
constexpr uid_t kNobody = 65534;

struct FileState
{
    std::string contents;
    mode_t mode = 0;
    uid_t owner = 0;
    bool operator==(const FileState& other) const
    {
        return contents == other.contents && mode == other.mode && owner == other.owner;
    }
};

FileState StateOf(const fs::path& file)
{
    struct stat info = {};
    ::lstat(file.c_str(), &info);
    return {S_ISREG(info.st_mode) ? ReadFile(file) : std::string(), info.st_mode, info.st_uid};
}

// The line of /proc/<pid>/<file> that starts with label, or empty.
std::string ProcessLine(pid_t pid, const std::string& file, const std::string& label)
{
    std::ifstream input("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(input, line))
        if (line.rfind(label, 0) == 0)
            return line;
    return std::string();
}

// A child process of user nobody that connects to the helper's socket count times, one
// connection every pause; holds them open until it is killed when hold is set, closes
// each at once otherwise (and ends after the last). Only system calls after the fork.
class NobodyConnections
{
public:
    NobodyConnections(int count, std::chrono::milliseconds pause, bool hold)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = ServiceSocketPath(kHelperLabel).string();
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        mPid = ::fork();
        if (mPid == 0)
        {
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                ::_exit(100);
            for (int i = 0; i < count; ++i)
            {
                const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
                ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
                if (!hold)
                    ::close(socket);
                ::usleep(static_cast<useconds_t>(pause.count() * 1000));
            }
            [[maybe_unused]] const ssize_t n = ::write(ready[1], "x", 1);
            while (hold)
                ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte;
        [[maybe_unused]] const ssize_t n = ::read(ready[0], &byte, 1);
        ::close(ready[0]);
    }
    ~NobodyConnections()
    {
        if (mPid <= 0)
            return;
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }

private:
    pid_t mPid = -1;
};

class RootSideTest : public HelperFixture
{
protected:
    // A program that only root can change: a copy of the rights probe. The user's pkexec
    // is a stand-in that runs the agent at once (the user has authenticated).
    void SetUp() override
    {
        HelperFixture::SetUp();
        fs::create_directories(mPrograms.Path("bin"));
        fs::copy_file(RIGHTS_PROBE, Probe());
        OpenToAll(mPrograms.Path("."), mPrograms.Path("bin"));
    }

    fs::path Probe() const { return mPrograms.Path("bin") / "RightsProbe"; }
    fs::path Pkexec() const { return mPkexec.Program(); }

    // Runs the rights probe (its command line follows in arguments) through command, a
    // shell command that ends by running "$@"; as nobody when asNobody is set; with the
    // pkexec stand-in, or another one named pkexec.
    ProgramResult RunProbe(const std::string& command, bool asNobody, const std::vector<std::string>& arguments = {},
                           const fs::path& pkexec = fs::path(), const std::vector<std::string>& setprivOptions = {})
    {
        const fs::path standIn = pkexec.empty() ? Pkexec() : pkexec;
        std::vector<std::string> line;
        if (asNobody)
            line = mPkexec.AsUser();
        line.insert(line.begin() + (line.empty() ? 0 : 1), setprivOptions.begin(), setprivOptions.end());
        line.insert(line.end(), {"/bin/sh", "-c", command, "sh", Probe().string()});
        line.insert(line.end(), arguments.begin(), arguments.end());
        return RunProgram(
            line, std::vector<std::string>{// The stand-in as pkexec on the PATH, and named by the agent's variable.
                                           "PATH=" + standIn.parent_path().string() + ":/usr/bin:/bin",
                                           std::string(kPkexecVariable) + "=" + standIn.string(),
                                           std::string(kPlatformRootVariable) + "=" + PlatformRoot().string(),
                                           "UPDATER_PLATFORM_TOOLS=" + std::string(UPDATER_PLATFORM_TOOLS_DIR),
                                           "UPDATER_HELPER_IDLE_SECONDS=20"});
    }

    // A platform root of its own for one case of a table.
    struct OwnRoot
    {
        TempFolder mFolder;
        ScopedEnvironment mRoot{kPlatformRootVariable, mFolder.Path("root").string()};
        OwnRoot() { fs::create_directories(VolumesFolder()); }
        ~OwnRoot() { StopHelper(); }
    };

    TempFolder mPrograms;
    SetuidStandIn mPkexec{kNobody}; // the test's ordinary user
};

TEST_F(RootSideTest, AnotherUserIsRefusedEvenFromInsideTheRecordedUpdater)
{
    // An administrator's update left the helper running.
    ASSERT_TRUE(Bless());

    // Another user's package, in a volume of theirs.
    const fs::path work = mPrograms.Path("attacker");
    WriteFile(work / "payload" / "Applications" / "Product.app" / "version.txt", "theirs");
    const fs::path package = Volumes() / "theirs" / "Product.pkg";
    fs::create_directories(package.parent_path());
    ASSERT_EQ(0, RunProgram({Tool("pkgbuild"), "--root", (work / "payload").string(), package.string()}).status);
    ChownToNobody(Volumes() / "theirs");
    fs::create_directories(work / "out");
    ChownToNobody(work / "out");
    OpenToAll(mPrograms.Path("."), work);

    // The request frame as the updater sends it, written from inside the recorded
    // updater program by a library preloaded into it.
    const std::string text = kRunInstaller + package.string();
    xpc::object_t request = xpc::dictionary_create(
        {HelperProtocol::kRequestTypeKey, HelperProtocol::kSourceKey, HelperProtocol::kMessageKey},
        {xpc::string_create(HelperProtocol::kInstallRequest), xpc::string_create(HelperProtocol::kClientName),
         xpc::data_create(text.data(), text.size())});
    const std::string reply = SendAsNobodyFromThisProgram(request, work);
    if (const std::optional<std::string> answer = AnswerText(reply))
        ADD_FAILURE() << "the helper answered another user: " << *answer;
    EXPECT_TRUE(reply.empty());
    EXPECT_FALSE(fs::exists(Installed()));
}

// A token is minted for one image once its download verified: whoever takes it (from
// the updater's channel to the root agent, or from its memory) can install nothing else
// with it, and the token is used up by the attempt.
TEST_F(RootSideTest, AnAuthorizationInstallsOnlyTheImageItWasMadeFor)
{
    const fs::path image = MakeProductImage();
    const fs::path theirs = MakeProductImage("6.6.6", "Theirs.dmg");
    ASSERT_TRUE(Bless());
    const struct
    {
        const char* what;
        std::string authorization;
    } stolen[] = {
        {"made for the genuine image", AuthorizeFor(image)},
        {"made for no image", Authorize()},
    };
    for (const auto& c : stolen)
    {
        EXPECT_EQ("refused: the authorization was given for another disk image", Install(theirs, c.authorization).text)
            << c.what;
        EXPECT_FALSE(fs::exists(Installed())) << c.what;
        EXPECT_TRUE(NothingLeftBehind()) << c.what;
        EXPECT_EQ("refused: the authorization is unknown, used or expired", Install(image, c.authorization).text)
            << c.what;
    }
    EXPECT_EQ(HelperProtocol::kSuccessReply, Install(image, AuthorizeFor(image)).text);
    EXPECT_EQ("2.0", ReadFile(Installed()));
}

TEST_F(RootSideTest, EachRequestNeedsAFreshAuthorizationOfItsOwn)
{
    const fs::path image = MakeProductImage();
    ASSERT_TRUE(Bless());
    const struct
    {
        const char* what;
        std::string authorization;
    } refused[] = {
        {"none", ""},
        {"made up", std::string(kAuthorizationExternalFormLength, 'x')},
        {"part of a real one", AuthorizeFor(image).substr(0, kAuthorizationExternalFormLength / 2)},
    };
    for (const auto& c : refused)
    {
        const Answer answer = Install(image, c.authorization);
        EXPECT_EQ(0u, answer.text.rfind("refused: ", 0)) << c.what << " -> " << answer.text;
        EXPECT_FALSE(fs::exists(Installed())) << c.what;
    }

    const std::string fresh = AuthorizeFor(image);
    EXPECT_EQ(HelperProtocol::kSuccessReply, Install(image, fresh).text);
    fs::remove(Installed());
    // Replayed: accepted once only.
    EXPECT_EQ("refused: the authorization is unknown, used or expired", Install(image, fresh).text);
    EXPECT_FALSE(fs::exists(Installed()));
}

// The updater of an ordinary user, through pkexec's root agent: the helper serves that
// user and root, each request with its own authorization. Root attaches the image in
// its own volumes folder, which the user cannot write.
TEST_F(RootSideTest, AnOrdinaryUsersUpdateGoesThroughTheAgentAndIsBoundToThatUser)
{
    const fs::path image = MakeProductImage();
    OpenToAll(mRoot.Path("."), image.parent_path());
    ::chmod(image.c_str(), 0644);
    const ProgramResult result = RunProbe("exec \"$@\"", true, {image.string(), HelperInstallation::FileDigest(image)});
    EXPECT_EQ("copy-rights=0 bless=1 reply=ok\n", result.output) << result.errors;
    EXPECT_EQ("2.0", ReadFile(Installed()));
    EXPECT_EQ(std::to_string(RunningHelperPid()) + " " + std::to_string(kNobody) + "\n",
              ReadFile(HelperInstallation::PidFilePath()));
    EXPECT_NE(std::string::npos, ReadFile(HelperInstallation::ClientsRecordPath()).find(" " + Probe().string() + "\n"));
}

// An administrator's updater, and a user's through the agent.
const struct
{
    const char* who;
    bool asNobody;
} kCallers[] = {{"an administrator's updater", false}, {"a user's updater through the agent", true}};

TEST_F(RootSideTest, TheCallersUmaskStaysWithTheCaller)
{
    for (const auto& caller : kCallers)
    {
        OwnRoot own;
        const ProgramResult result = RunProbe("umask 000; exec \"$@\"", caller.asNobody);
        ASSERT_EQ("copy-rights=0 bless=1\n", result.output) << caller.who << ": " << result.errors;
        ASSERT_TRUE(Bless()) << caller.who; // records this test program, keeps the running helper
        const fs::path image = MakeProductImage();
        EXPECT_EQ(HelperProtocol::kSuccessReply, Install(image, AuthorizeFor(image)).text) << caller.who;

        EXPECT_EQ("Umask:\t0022", ProcessLine(RunningHelperPid(), "status", "Umask:")) << caller.who;
        for (const fs::path& made :
             {Root() / "Library", PrivilegedHelperToolsFolder(), Root() / "var", Root() / "var" / "run",
              SocketsFolder(), HelperInstallation::InstalledHelperPath(), HelperInstallation::InstalledInstallerPath(),
              HelperInstallation::ClientsRecordPath(), HelperInstallation::PidFilePath(), Root() / "Applications",
              Root() / "Applications" / "Product.app", Installed()})
        {
            const FileState state = StateOf(made);
            EXPECT_EQ(0u, state.mode & 022) << caller.who << ": " << made << " can be written by others";
            EXPECT_EQ(0u, state.owner) << caller.who << ": " << made;
        }
    }
}

// A limit the caller set is lifted where root may lift it. Where it may not (no
// capability to raise limits, as in some containers), nothing runs under one below what
// an install needs: the blessing is refused rather than cut off halfway.
TEST_F(RootSideTest, TheCallersLimitsStayWithTheCaller)
{
    const struct
    {
        const char* what;
        std::string limit;
        std::string line; // in /proc/<pid>/limits
        bool enough;      // at least what an install needs: kept where it cannot be lifted
    } limits[] = {
        {"address space", "ulimit -v 4194304", "Max address space", true},
        {"address space, soft limit only", "ulimit -S -v 4194304", "Max address space", true},
        {"address space, too little", "ulimit -v 524288", "Max address space", false},
        {"file size", "ulimit -f 1024", "Max file size", false},
        {"processor time", "ulimit -t 600", "Max cpu time", false},
    };
    for (const auto& caller : kCallers)
        for (const auto& limit : limits)
        {
            OwnRoot own;
            const ProgramResult result = RunProbe(limit.limit + "; exec \"$@\"", caller.asNobody);
            if (result.output == "copy-rights=0 bless=1\n")
            {
                const std::string line = ProcessLine(RunningHelperPid(), "limits", limit.line);
                EXPECT_TRUE(limit.enough || line.find("unlimited") != std::string::npos)
                    << caller.who << ", " << limit.what << ": " << line;
                continue;
            }
            EXPECT_FALSE(limit.enough) << caller.who << ", " << limit.what << ": refused " << result.errors;
            EXPECT_NE(std::string::npos, result.output.find("bless=0")) << caller.who << ", " << limit.what;
            EXPECT_NE(std::string::npos, result.errors.find("cannot be lifted"))
                << caller.who << ", " << limit.what << ": " << result.errors;
            EXPECT_TRUE(ProcessGone(RunningHelperPid())) << caller.who << ", " << limit.what;
            // A limit on the soft value alone can always be lifted.
            EXPECT_EQ(std::string::npos, limit.limit.find(" -S ")) << caller.who << ", " << limit.what;
        }
}

// Where limits cannot be lifted (no capability to raise them), only those below what an
// install needs refuse the blessing, and the refusal names the limit.
TEST_F(RootSideTest, OnlyLimitsBelowWhatAnInstallNeedsRefuseAndTheRefusalSaysWhich)
{
    const struct
    {
        const char* what;
        std::string limit;
        std::string refused; // the limit named in the refusal; empty: the blessing goes through
    } limits[] = {
        {"27 hours of processor time", "ulimit -t 97200", ""},
        {"8 GiB of address space", "ulimit -v 8388608", ""},
        {"10 minutes of processor time", "ulimit -t 600", "processor time"},
        {"512 MiB of address space", "ulimit -v 524288", "address space"},
    };
    for (const auto& limit : limits)
    {
        OwnRoot own;
        const ProgramResult result =
            RunProbe(limit.limit + "; exec \"$@\"", true, {}, fs::path(), {"--bounding-set=-sys_resource"});
        if (limit.refused.empty())
        {
            EXPECT_EQ("copy-rights=0 bless=1\n", result.output) << limit.what << ": " << result.errors;
            continue;
        }
        EXPECT_NE(std::string::npos, result.output.find("bless=0")) << limit.what << ": " << result.output;
        EXPECT_NE(std::string::npos, result.errors.find("the limit on " + limit.refused))
            << limit.what << ": " << result.errors;
    }
}

// Whoever starts the helper through pkexec directly, not through the updater, may leave
// a descriptor open and signals ignored: the helper keeps neither.
TEST_F(RootSideTest, WhatItsStarterLeavesOpenOrIgnoredStaysWithTheStarter)
{
    for (const auto& caller : kCallers)
    {
        const std::string who = caller.asNobody ? "a user through pkexec" : "root";
        OwnRoot own;
        ASSERT_TRUE(Bless()) << who; // lays out the helper's folders
        StopHelper();
        const fs::path leaked = own.mFolder.Path("leaked");
        WriteFile(leaked, "whoever holds this descriptor may read it\n");
        const int descriptor = ::open(leaked.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);

        std::vector<std::string> line;
        if (caller.asNobody)
            line = mPkexec.AsUser();
        line.insert(line.end(), {"/bin/sh", "-c", "trap '' HUP INT TERM USR1; exec \"$@\"", "sh", Pkexec().string(),
                                 HelperProgramPath(), "--root", Root().string(), "--idle-seconds", "30"});
        ChildProcess helper;
        ChildProcess::Setup setup;
        setup.arguments = line;
        setup.extra = descriptor; // descriptor 3 of the starter
        std::string error;
        ASSERT_TRUE(helper.Start(setup, &error)) << error;
        ::close(descriptor);
        // The pkexec stand-in, like pkexec, replaces itself with the helper: one process.
        ASSERT_TRUE(WaitFor([&] { return RunningHelperPid() == helper.Pid(); })) << who;

        const std::string folder = "/proc/" + std::to_string(helper.Pid()) + "/fd";
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            EXPECT_NE(leaked, fs::read_symlink(entry.path()))
                << who << ": the helper holds the starter's descriptor as " << entry.path().filename();
        const std::string ignored = ProcessLine(helper.Pid(), "status", "SigIgn:");
        ASSERT_FALSE(ignored.empty());
        const unsigned long long mask =
            std::stoull(ignored.substr(ignored.find_first_of("0123456789abcdef")), nullptr, 16);
        for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGUSR1})
            EXPECT_EQ(0u, mask & (1ULL << (signal - 1))) << who << ": signal " << signal << " still ignored";

        StopHelper();
        EXPECT_EQ(0, helper.Wait()) << who;
    }
}

TEST_F(RootSideTest, APlatformRootOthersCanChangeIsRefusedAndNoLinkIsFollowed)
{
    const std::string clients = HelperInstallation::ClientsRecordPath().filename().string();
    const std::string pidFile = HelperInstallation::PidFilePath().filename().string();
    const struct
    {
        const char* what;
        std::string planted;    // relative to the platform root: a link to the secret
        std::string userFolder; // relative to the platform root: handed to the user
        std::string openFolder; // relative to the platform root: made writable by all
    } cases[] = {
        {"a user's root, the clients record's temporary file a link",
         "Library/PrivilegedHelperTools/" + clients + ".partial", ".", ""},
        {"a user's root, the clients record a link", "Library/PrivilegedHelperTools/" + clients, ".", ""},
        {"a user's root, the pid file a link", "var/run/com.Velmora/" + pidFile, ".", ""},
        {"a user's root, the helper's copy a link", "Library/PrivilegedHelperTools/com.Velmora.UpdaterHelper", ".", ""},
        {"root's root, a helper tools folder all can write", "Library/PrivilegedHelperTools/" + clients + ".partial",
         "", "Library/PrivilegedHelperTools"},
        {"root's root, a Library folder all can write", "Library/PrivilegedHelperTools/" + clients + ".partial", "",
         "Library"},
        {"root's root, a sockets folder of the user's", "var/run/com.Velmora/" + pidFile, "var/run/com.Velmora", ""},
    };
    for (const auto& c : cases)
    {
        OwnRoot own;
        const fs::path secret = own.mFolder.Path("secret");
        WriteFile(secret, "root's secret\n");
        ::chmod(secret.c_str(), 0600);
        const FileState before = StateOf(secret);
        fs::create_directories((Root() / c.planted).parent_path());
        fs::create_symlink(secret, Root() / c.planted);
        if (!c.userFolder.empty())
            ChownToNobody(Root() / c.userFolder);
        if (!c.openFolder.empty())
            ::chmod((Root() / c.openFolder).c_str(), 0777);

        std::string error;
        EXPECT_FALSE(Bless(&error)) << c.what;
        EXPECT_NE(std::string::npos, error.find("cannot be trusted")) << c.what << ": " << error;
        EXPECT_TRUE(StateOf(secret) == before) << c.what;
        EXPECT_TRUE(ProcessGone(RunningHelperPid())) << c.what;
    }
}

TEST_F(RootSideTest, PkexecIsNeverTakenFromTheCaller)
{
    TempFolder planted;
    const fs::path marker = planted.Path("ran");
    const std::string script = "#!/bin/sh\ntouch '" + marker.string() + "'\nexec \"$@\"\n";
    const fs::path onPath = planted.Path("path") / "pkexec";
    const fs::path usersOwn = planted.Path("users") / "pkexec";
    const fs::path inOpenFolder = planted.Path("open") / "pkexec";
    for (const fs::path& program : {onPath, usersOwn, inOpenFolder})
    {
        WriteFile(program, script);
        ::chmod(program.c_str(), 0755);
    }
    ::chown(usersOwn.c_str(), kNobody, kNobody);
    ::chmod(inOpenFolder.parent_path().c_str(), 0777);

    const struct
    {
        const char* what;
        std::string path;
        std::string standIn;
    } cases[] = {
        {"first on PATH", onPath.parent_path().string() + ":/usr/bin:/bin", ""},
        {"a stand-in the user owns", "/usr/bin:/bin", usersOwn.string()},
        {"a stand-in in a folder all can write", "/usr/bin:/bin", inOpenFolder.string()},
    };
    for (const auto& c : cases)
    {
        ScopedEnvironment path("PATH", c.path);
        ScopedEnvironment standIn(kPkexecVariable, c.standIn);
        BlessAgent agent;
        agent.Start();
        agent.Stop();
        EXPECT_FALSE(fs::exists(marker)) << c.what;
        fs::remove(marker);
    }
}

TEST_F(RootSideTest, TheAgentRecordsOnlyAProgramOfRootsThatAskedForItself)
{
    // A pkexec that has the agent run by a program of its own instead of becoming it.
    const fs::path between = mPrograms.Path("between");
    WriteFile(between / "pkexec",
              "#!/bin/sh\nexec '" + Pkexec().string() + "' '" + (between / "wrapper").string() + "' \"$@\"\n");
    WriteFile(between / "wrapper", "#!/bin/sh\n\"$@\"\n");
    for (const char* name : {"pkexec", "wrapper"})
        ::chmod((between / name).c_str(), 0755);
    OpenToAll(mPrograms.Path("."), between);
    const struct
    {
        const char* what;
        fs::path pkexec;
        bool usersProbe;
    } cases[] = {
        {"a program between the updater and the agent", between / "pkexec", false},
        {"an updater program the user can change", Pkexec(), true},
    };
    for (const auto& c : cases)
    {
        OwnRoot own;
        ::chown(Probe().c_str(), c.usersProbe ? kNobody : 0, c.usersProbe ? kNobody : 0);
        const ProgramResult result = RunProbe("exec \"$@\"", true, {}, c.pkexec);
        EXPECT_NE(std::string::npos, result.output.find("bless=0")) << c.what << ": " << result.output;
        const std::string record = ReadFile(HelperInstallation::ClientsRecordPath());
        EXPECT_EQ(std::string::npos, record.find(Probe().string())) << c.what << ": " << record;
        EXPECT_EQ(std::string::npos, record.find("sh\n")) << c.what << ": " << record;
    }
    ::chown(Probe().c_str(), 0, 0);
}

TEST_F(RootSideTest, RefusedConnectionsDoNotKeepTheHelper)
{
    ScopedEnvironment shortIdle("UPDATER_HELPER_IDLE_SECONDS", "2");
    ASSERT_TRUE(Bless());
    const pid_t helper = RunningHelperPid();
    // Another user knocks every 100 ms for six seconds.
    NobodyConnections knocking(60, 100ms, false);
    EXPECT_TRUE(ProcessGone(helper)) << "the helper was kept alive by refused connections";
}

TEST_F(RootSideTest, ASilentPeerIsDropped)
{
    ASSERT_TRUE(Bless());
    std::string error;
    const FileDescriptor socket = UnixSocket::Connect(ServiceSocketPath(kHelperLabel), &error);
    ASSERT_TRUE(socket.Valid()) << error;
    pollfd wait{socket.Get(), POLLIN, 0};
    EXPECT_EQ(1, ::poll(&wait, 1, 20000));
    char byte;
    EXPECT_EQ(0, ::recv(socket.Get(), &byte, 1, MSG_DONTWAIT));
}

TEST_F(RootSideTest, HeldConnectionsOfOneUserDoNotLockOutOthers)
{
    const fs::path image = MakeProductImage();
    // The helper serves an ordinary user, whose program holds many connections.
    ASSERT_EQ("copy-rights=0 bless=1\n", RunProbe("exec \"$@\"", true).output);
    ASSERT_TRUE(Bless());
    NobodyConnections holding(8, 10ms, true);
    EXPECT_EQ(HelperProtocol::kSuccessReply, Install(image, AuthorizeFor(image)).text);
}
} // namespace

namespace
{
// The user who downloaded the image owns it, and may rewrite it in place at any moment
// after the updater verified it: before the request goes, or while root copies and
// installs it. Root installs only its own copy, checked against the SHA-256 that the
// download computed, so none of the user's bytes is ever installed. The rewrites are
// real ones, by a process of that user, racing root's work; 8 MiB of filler makes
// root's copy last long enough for them to land during it.
TEST_F(RootSideTest, TheOwnersRewritesOfTheImageInstallNothingOfTheirs)
{
    const std::map<std::string, std::string> filler{{"filler", std::string(8 << 20, 'f')}};
    const fs::path ours = MakeProductImage("2.0", "Product.dmg", filler);
    const fs::path theirs = MakeProductImage("6.6.6", "Product.dmg", filler);
    const std::string verified = HelperInstallation::FileDigest(ours);
    const fs::path downloads = mPrograms.Path("Downloads");
    fs::create_directories(downloads);
    const fs::path download = downloads / "Product.dmg";
    fs::copy_file(ours, download);
    fs::copy_file(ours, downloads / "original");
    fs::copy_file(theirs, downloads / "theirs");
    ChownToNobody(downloads);
    OpenToAll(mPrograms.Path("."), downloads);
    const std::vector<std::string> asOwner = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                              "--clear-groups",   "/bin/sh",        "-c"};
    const auto owner = [&](const std::string& command) {
        std::vector<std::string> line = asOwner;
        line.push_back("cd '" + downloads.string() + "' && " + command);
        return line;
    };
    ASSERT_TRUE(Bless());

    // Rewritten after the updater opened it, before the request went.
    const Entries opened = ImageEntries(download, verified);
    ASSERT_EQ(0, RunProgram(owner("cat theirs > Product.dmg")).status);
    const Answer refused = Send(kRunInstaller + "Product.dmg", Authorize(verified), opened);
    EXPECT_EQ(0u, refused.text.rfind("refused: the disk image's SHA-256 is ", 0)) << refused.text;
    EXPECT_FALSE(fs::exists(Installed()));
    EXPECT_TRUE(NothingLeftBehind());

    // Rewritten again and again, theirs and the original in turn, while root works.
    ChildProcess rewriting;
    ChildProcess::Setup setup;
    setup.arguments = owner("while :; do cat theirs > Product.dmg; cat original > Product.dmg; done");
    std::string error;
    ASSERT_TRUE(rewriting.Start(setup, &error)) << error;
    for (int attempt = 0; attempt < 6; ++attempt)
    {
        const Answer answer =
            Send(kRunInstaller + "Product.dmg", Authorize(verified), ImageEntries(download, verified));
        const bool installed = answer.text == HelperProtocol::kSuccessReply;
        EXPECT_TRUE(installed || answer.text.rfind("refused: the disk image's SHA-256 is ", 0) == 0 ||
                    answer.text == "cannot copy the disk image: the disk image shrank while it was copied")
            << attempt << ": " << answer.text;
        EXPECT_EQ(installed ? "2.0" : "", fs::exists(Installed()) ? ReadFile(Installed()) : "") << attempt;
        fs::remove_all(Root() / "Applications");
        EXPECT_TRUE(NothingLeftBehind()) << attempt;
    }
    ::kill(rewriting.Pid(), SIGKILL);
    rewriting.Wait();
}
// What another process of the updater's user can do to an updater that holds the root
// agent's channel: "descriptors" when pidfd_getfd hands it any of the updater's
// descriptors, "traced" when it can attach with ptrace; empty when neither.
std::string TakeAsTheSameUser(pid_t updater, uid_t user)
{
    const pid_t child = ::fork();
    if (child == 0)
    {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
            ::_exit(100);
        int taken = 0;
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, updater, 0));
        for (int descriptor = 0; pidfd >= 0 && descriptor < 256; ++descriptor)
            taken |= ::syscall(SYS_pidfd_getfd, pidfd, descriptor, 0) >= 0 ? 1 : 0;
        if (::ptrace(PTRACE_ATTACH, updater, nullptr, nullptr) == 0)
        {
            taken |= 2;
            ::waitpid(updater, nullptr, __WALL);
            ::ptrace(PTRACE_DETACH, updater, nullptr, nullptr);
        }
        ::_exit(taken);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 3)
        return "attacker did not run";
    const int taken = WEXITSTATUS(status);
    return std::string((taken & 1) ? "descriptors " : "") + ((taken & 2) ? "traced" : "");
}

// Another process of the user tries to take the updater's channel to the root agent
// (and so mint authorizations), or stops the updater so that the agent stays for it.
TEST_F(RootSideTest, TheAgentChannelCannotBeTakenNorKeptAlive)
{
    UpdaterProcess::Options asNobody;
    asNobody.user = kNobody;
    asNobody.group = mPkexec.Group(); // the group that reaches the pkexec stand-in
    asNobody.environment = {{"PATH", "/usr/bin:/bin"},
                            {kPkexecVariable, Pkexec().string()},
                            {kPlatformRootVariable, PlatformRoot().string()},
                            {"UPDATER_PLATFORM_TOOLS", UPDATER_PLATFORM_TOOLS_DIR},
                            {kAgentSecondsVariable, "3"}};
    UpdaterProcess holder(Probe().string(), {"--hold"}, mPrograms.Path("holder.txt"), asNobody);
    ASSERT_TRUE(
        WaitFor([&] { return holder.Output().find("holding") != std::string::npos || !holder.Running(); }, 60s));
    ASSERT_EQ("copy-rights=0 holding\n", holder.Output());
    const std::vector<pid_t> agents = ChildrenOf(holder.Pid());
    ASSERT_FALSE(agents.empty());
    const pid_t agent = agents.front();

    EXPECT_EQ("", TakeAsTheSameUser(holder.Pid(), kNobody));

    ::kill(holder.Pid(), SIGSTOP);
    EXPECT_TRUE(WaitFor([agent] { return ProcessGone(agent); }, 60s)) << "the agent outlived its deadline";
    ::kill(holder.Pid(), SIGCONT);
}
} // namespace

namespace
{
// The program of the tests' pkexec stand-in, run by the command line that line starts, to
// print the effective uid it got: "0\n" when root was handed over. A shell of the user
// runs the stand-in (setpriv itself still looks the program up with root's rights).
std::string UidThroughStandIn(std::vector<std::string> line, const fs::path& standIn)
{
    line.insert(line.end(), {"/bin/sh", "-c", "exec \"$@\"", "sh", standIn.string(), "/usr/bin/id", "-u"});
    return RunProgram(line, std::vector<std::string>{"PATH=/usr/bin:/bin"}).output;
}

const std::vector<std::string> kAsAnotherUser = {"/usr/bin/setpriv", "--reuid=40123", "--regid=40123",
                                                 "--clear-groups"};
} // namespace

// The set-user-id pkexec stand-in the tests install serves the test's own user alone.
TEST_F(RootSideTest, NoOtherUserGetsRootThroughThePkexecStandIn)
{
    ASSERT_EQ("0\n", UidThroughStandIn(mPkexec.AsUser(), Pkexec())) << "the test's own user is served";
    std::vector<std::string> withTheGroup = kAsAnotherUser;
    withTheGroup.back() = "--groups=" + std::to_string(mPkexec.Group());
    const struct
    {
        const char* who;
        std::vector<std::string> line;
    } attackers[] = {
        {"another user", kAsAnotherUser},
        {"another user who got the stand-in's group", withTheGroup},
        {"another program of the test's uid, without the group",
         {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}},
    };
    for (const auto& attacker : attackers)
        EXPECT_NE("0\n", UidThroughStandIn(attacker.line, Pkexec())) << attacker.who;
    struct stat folder;
    ASSERT_EQ(0, ::stat(mPkexec.Folder().c_str(), &folder));
    EXPECT_EQ(0u, folder.st_mode & 07) << "others can enter the stand-in's folder";
}

// Nothing set-user-id outlives the test that installed it, however that test ends.
TEST_F(RootSideTest, ThePkexecStandInDoesNotOutliveItsTest)
{
    // Bound to a test process that was killed: refuses even the user, and removes itself.
    ChildProcess test;
    ChildProcess::Setup setup;
    setup.arguments = {"/bin/sleep", "600"};
    std::string error;
    ASSERT_TRUE(test.Start(setup, &error)) << error;
    {
        SetuidStandIn standIn(kNobody, test.Pid());
        ::kill(test.Pid(), SIGKILL);
        test.Wait();
        EXPECT_NE("0\n", UidThroughStandIn(standIn.AsUser(), standIn.Program()));
        EXPECT_FALSE(fs::exists(standIn.Program()));
    }

    // The test process itself killed: its stand-in's folder goes with it.
    int report[2];
    ASSERT_EQ(0, ::pipe(report));
    const pid_t killed = ::fork();
    if (killed == 0)
    {
        const SetuidStandIn standIn(kNobody);
        const std::string folder = standIn.Folder().string() + "\n";
        [[maybe_unused]] const ssize_t n = ::write(report[1], folder.data(), folder.size());
        for (;;)
            ::pause();
    }
    ::close(report[1]);
    std::string folder;
    char byte;
    while (::read(report[0], &byte, 1) == 1 && byte != '\n')
        folder += byte;
    ::close(report[0]);
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(fs::exists(fs::path(folder) / "pkexec"));
    ::kill(killed, SIGKILL);
    ::waitpid(killed, nullptr, 0);
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(folder); })) << folder << " outlived its test";
}
