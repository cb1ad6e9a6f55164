/*
 * Starts a program in a forked child with chosen descriptors on 0 to 3 and an empty signal mask,
 * optionally with its own environment or an executable descriptor. The child runs Become, which
 * ends only in exec or _exit. The parent reads a close-on-exec pipe: end of file means the exec
 * succeeded, and a full int is the child's errno. A detached start forks twice inside a new
 * session, so Start reaps only the middle process. Wait reaps mPid and maps its status to an exit
 * code.
 */
#include "platform/system/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/system/FileDescriptor.h"
#include "platform/system/ProcessState.h"

namespace Velmora::Platform
{
namespace
{
std::vector<char*> Pointers(const std::vector<std::string>& texts)
{
    // The pointers point into texts, so texts must outlive the exec. The final null ends the array
    // as exec requires.
    std::vector<char*> pointers;
    for (const std::string& text : texts)
        pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// In the new process: only async-signal-safe calls from here on.
[[noreturn]] void Become(const ChildProcess::Setup& setup, char* const* arguments, char* const* environment,
                         int reportErrno, pid_t starter)
{
    // The starter may have died between the fork and the request: then the signal never
    // comes, so the parent is checked after asking.
    if (setup.diesWithStarter && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != starter))
        _exit(127);
    if (setup.resetInherited)
        ProcessState::ResetInherited();
    sigset_t none;
    sigemptyset(&none);
    // A signal mask survives exec, so any signal the starter blocked would stay blocked in the
    // program unless cleared here.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Moved to 10 or above with close-on-exec, so placing descriptors 0 to 3 cannot overwrite it
    // and a successful exec closes it.
    const int report = ::fcntl(reportErrno, F_DUPFD_CLOEXEC, 10);
    const int program = setup.program >= 0 ? ::fcntl(setup.program, F_DUPFD_CLOEXEC, 10) : -1;
    // Unset input, output and errors go to /dev/null, while an unset extra leaves descriptor 3
    // unused.
    const int null = ::open("/dev/null", O_RDWR);
    const int sources[4] = {setup.input, setup.output, setup.errors, setup.extra};
    // Move the chosen descriptors above 3 first, so that placing one cannot close another.
    int moved[4];
    // If output were already on 0, placing input on 0 first would close it. Copying all four
    // upward first avoids that.
    for (int i = 0; i < 4; ++i)
        moved[i] = sources[i] >= 0 ? ::fcntl(sources[i], F_DUPFD, 10) : (i < 3 ? null : -1);
    for (int i = 0; i < 4; ++i)
        if (moved[i] >= 0)
            ::dup2(moved[i], i);
    // Everything else closes with the exec, the error report and the program included.
    const unsigned firstFree = moved[3] >= 0 ? 4 : 3;
    ::close_range(firstFree, ~0U, CLOSE_RANGE_CLOEXEC);
    if (program >= 0)
        ::fexecve(program, arguments, environment ? environment : environ);
    else if (environment)
        ::execve(arguments[0], arguments, environment);
    else
        ::execv(arguments[0], arguments);
    // Reached only when the exec failed. The errno is sent to the parent as one int.
    const int failure = errno;
    [[maybe_unused]] const ssize_t n = ::write(report, &failure, sizeof(failure));
    _exit(127);
}
} // namespace

bool ChildProcess::Start(const Setup& setup, std::string* error)
{
    if (setup.arguments.empty())
    {
        *error = "no program to start";
        return false;
    }
    std::vector<char*> arguments = Pointers(setup.arguments);
    std::vector<char*> environment;
    if (setup.environment)
        environment = Pointers(*setup.environment);
    char* const* environmentPointer = setup.environment ? environment.data() : nullptr;

    PipeEnds report;
    if (!OpenPipe(&report))
    {
        *error = std::string("cannot start ") + setup.arguments[0] + ": " + std::strerror(errno);
        return false;
    }
    const pid_t starter = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        // The child drops its read end, so once the exec closes the write end no holder of a write
        // end is left.
        report.read.Reset();
        if (setup.detached)
        {
            ::setsid();
            // The middle process exits at once, and only the grandchild goes on to Become.
            const pid_t grandchild = ::fork();
            if (grandchild != 0)
                _exit(grandchild > 0 ? 0 : 127);
        }
        Become(setup, arguments.data(), environmentPointer, report.write.Get(), starter);
    }
    // The parent must close its write end, or the read below would never see end of file.
    report.write.Reset();
    if (pid < 0)
    {
        *error = std::string("cannot start ") + setup.arguments[0] + ": " + std::strerror(errno);
        return false;
    }
    mPid = pid;
    if (setup.detached)
    {
        // For a detached start this reaps the middle process. mPid is then cleared, so a later
        // Wait returns -1.
        Wait();
        mPid = -1;
    }
    // The pipe closes on a successful exec; otherwise it carries the reason.
    int failure = 0;
    ssize_t n;
    do
        n = ::read(report.read.Get(), &failure, sizeof(failure));
    while (n < 0 && errno == EINTR);
    report.read.Reset();
    // A full int means the exec failed. A non-detached child is reaped here, since it has already
    // called _exit.
    if (n == sizeof(failure))
    {
        if (!setup.detached)
            Wait();
        *error = std::string("cannot execute ") + setup.arguments[0] + ": " + std::strerror(failure);
        return false;
    }
    return true;
}

int ChildProcess::Wait()
{
    // Returns -1 when there is no child to reap, or when it was already reaped.
    if (mPid <= 0)
        return -1;
    int status = 0;
    pid_t done;
    do
        done = ::waitpid(mPid, &status, 0);
    while (done < 0 && errno == EINTR);
    mPid = -1;
    if (done < 0)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}
} // namespace Velmora::Platform
