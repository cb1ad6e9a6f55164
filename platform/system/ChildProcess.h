#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// Starts a program with an argument vector (never through a shell).
namespace Velmora::Platform
{
class ChildProcess
{
public:
    struct Setup
    {
        std::vector<std::string> arguments;                  // arguments[0] is the program's path
        std::optional<std::vector<std::string>> environment; // "NAME=value"; none: inherit ours
        int input = -1;                                      // descriptors for 0, 1 and 2;
        int output = -1;                                     // -1 gives /dev/null
        int errors = -1;
        int extra = -1;        // becomes descriptor 3 when set
        int program = -1;      // when set, the program is run from this descriptor, not arguments[0]
        bool detached = false; // own session, not our child
        // Killed (SIGKILL) when the thread that starts it ends, as when this process dies;
        // one whose starter is already gone by the time it runs never runs the program.
        bool diesWithStarter = false;
        // For programs run as root: the program starts with ProcessState::ResetInherited()
        // applied, whatever our umask, limits and signal handling are.
        bool resetInherited = false;
    };

    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the program; false (with the reason) when it could not be executed.
    // A detached program is started through an intermediate process, so it is not our
    // child and Wait has nothing to wait for.
    bool Start(const Setup& setup, std::string* error);

    // Waits for the program: its exit code, 128 + the signal that ended it, or -1.
    int Wait();

    pid_t Pid() const { return mPid; }

private:
    pid_t mPid = -1;
};
} // namespace Velmora::Platform
