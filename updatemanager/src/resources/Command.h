#pragma once

#include <string>
#include <vector>

namespace Velmora::UpdateManager
{
// A program with its arguments, started directly (never through a command
// interpreter), so that no argument is ever read as shell syntax.
class Command
{
public:
    explicit Command(const std::string& program);

    Command& Arg(const std::string& argument);

    // The program and its arguments joined by single spaces, for the log.
    std::string Text() const;

    // Starts the program, waits for it and returns the raw wait status: 0 when it
    // exited with status 0, -1 when it could not be started.
    int Run() const;

private:
    std::vector<std::string> mArguments;
};
} // namespace Velmora::UpdateManager
