/*
 * Builds an argument vector from the stored strings and runs it with posix_spawn, waiting until
 * the child ends.
 */
#include "updatemanager/src/resources/Command.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace Velmora::UpdateManager
{
Command::Command(const std::string& program) : mArguments{program}
{
}

Command& Command::Arg(const std::string& argument)
{
    mArguments.push_back(argument);
    return *this;
}

std::string Command::Text() const
{
    std::string text;
    for (const std::string& argument : mArguments)
    {
        if (!text.empty())
            text += ' ';
        text += argument;
    }
    return text;
}

int Command::Run() const
{
    std::vector<char*> argv;
    argv.reserve(mArguments.size() + 1);
    for (const std::string& argument : mArguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn does not search PATH, so the program must be given as a path; the child gets
    // this process's environment.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    // A wait cut short by a signal is repeated until the child is collected.
    while (waitpid(pid, &status, 0) < 0)
    {
        if (errno != EINTR)
            return -1;
    }
    return status;
}
} // namespace Velmora::UpdateManager
