#pragma once

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/system/ProcessState.h"
#include "tests/support/PlatformTestSupport.h"

namespace Velmora::PlatformTesting
{
// The set-user-id pkexec stand-in (tests/support/programs/SetuidExec.cpp), installed for
// one user and one test process (this one unless told otherwise). Made as root.
//
// Nobody else can use it: it lies in a folder of its own, root's and closed to all but
// a group that no account has, which only the served user is given (AsUser); the
// program is 04750 in that group and itself refuses any real uid but the user's and
// root's; and it refuses everyone, removing itself, once the test process is gone. A
// watchdog in a session of its own removes the folder when this object goes or its
// process dies, however it dies.
class SetuidStandIn
{
public:
    explicit SetuidStandIn(uid_t user, pid_t test = ::getpid()) : mUser(user), mGroup(UnusedGroup())
    {
        Chown(mFolder.Path("."), 0750);
        fs::copy_file(SETUID_EXEC, Program());
        Chown(Program(), 04750);
        std::ofstream((Program().string() + ".owner").c_str())
            << user << ' ' << test << ' ' << Platform::ProcessState::StartTime(test) << '\n';
        ::chmod((Program().string() + ".owner").c_str(), 0600);
        StartWatchdog();
    }

    ~SetuidStandIn()
    {
        boost::system::error_code ignored;
        fs::remove_all(mFolder.Path("."), ignored);
        if (mAlive >= 0)
            ::close(mAlive);
        if (mWatchdog > 0)
            ::waitpid(mWatchdog, nullptr, 0);
    }

    SetuidStandIn(const SetuidStandIn&) = delete;
    SetuidStandIn& operator=(const SetuidStandIn&) = delete;

    fs::path Folder() const { return fs::canonical(mFolder.Path(".")); }
    fs::path Program() const { return Folder() / "pkexec"; }
    gid_t Group() const { return mGroup; }

    // The start of a command line that runs the rest as the served user, with the group
    // that lets it reach the stand-in.
    std::vector<std::string> AsUser() const
    {
        return {"/usr/bin/setpriv", "--reuid=" + std::to_string(mUser), "--regid=" + std::to_string(UserGroup()),
                "--groups=" + std::to_string(mGroup)};
    }

private:
    // A group id no group and no account has.
    static gid_t UnusedGroup()
    {
        for (gid_t group = 61000;; ++group)
        {
            bool used = ::getgrgid(group) != nullptr;
            ::setpwent();
            while (const passwd* account = used ? nullptr : ::getpwent())
                used = account->pw_gid == group;
            ::endpwent();
            if (!used)
                return group;
        }
    }

    gid_t UserGroup() const
    {
        const passwd* account = ::getpwuid(mUser);
        return account ? account->pw_gid : static_cast<gid_t>(mUser);
    }

    void Chown(const fs::path& path, mode_t mode) const
    {
        EXPECT_EQ(0, ::chown(path.c_str(), 0, mGroup)) << path;
        EXPECT_EQ(0, ::chmod(path.c_str(), mode)) << path;
    }

    // A shell that removes the folder once the write end of a pipe this process holds
    // is closed, which the kernel does when this process ends.
    void StartWatchdog()
    {
        int alive[2];
        ASSERT_EQ(0, ::pipe2(alive, O_CLOEXEC));
        const std::string folder = Folder().string();
        const char* const arguments[] = {"/bin/sh", "-c", "read _; rm -rf -- \"$1\"", "sh", folder.c_str(), nullptr};
        mWatchdog = ::fork();
        if (mWatchdog == 0)
        {
            ::setsid();
            ::dup2(alive[0], 0);
            ::execv(arguments[0], const_cast<char* const*>(arguments));
            ::_exit(127);
        }
        ::close(alive[0]);
        mAlive = alive[1];
    }

    TempFolder mFolder;
    const uid_t mUser;
    const gid_t mGroup;
    pid_t mWatchdog = -1;
    int mAlive = -1;
};
} // namespace Velmora::PlatformTesting
