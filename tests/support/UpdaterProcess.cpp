/*
 * Starts a program as a child process with fork and execve, sending its standard output and error
 * to one file, and tracks its exit. The constructor prepares argv and the environment in the
 * parent. Running reaps the child without blocking and caches its status, and Wait polls Running
 * until a deadline. The destructor kills and reaps a child that is still running.
 */
#include "tests/support/UpdaterProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace Velmora::Testing
{
UpdaterProcess::UpdaterProcess(const std::string& program, const std::vector<std::string>& arguments,
                               const boost::filesystem::path& outputFile, const Options& options)
    : mOutputFile(outputFile)
{
    std::vector<char*> argv;
    // argv points into program and arguments, which live through fork and execve; execve needs the
    // terminating null pushed below.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::string output = outputFile.string();

    // Everything the child needs is prepared here: after fork it only makes system calls.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const std::string text(*entry);
        // An entry without '=' makes find return npos, so the whole text becomes the name.
        const std::string name = text.substr(0, text.find('='));
        // A name in unset or set by options.environment drops the inherited entry; for example, a
        // PATH in options replaces ours rather than appearing twice.
        bool replaced = std::find(options.unset.begin(), options.unset.end(), name) != options.unset.end();
        for (const auto& setting : options.environment)
            replaced = replaced || setting.first == name;
        if (!replaced)
            environment.push_back(text);
    }
    for (const auto& [name, value] : options.environment)
        environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    // envp points into the strings of environment, which therefore must not change after this
    // loop.
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    mPid = fork();
    if (mPid < 0)
        throw std::runtime_error("fork failed");
    if (mPid == 0)
    {
        // Exit status 126 marks a failure before exec (output file, groups or user), and 127 a
        // failed execve.
        const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
            _exit(126);
        // Groups are dropped and set before setuid, since a process that has given up root can no
        // longer change them.
        if (options.group && (setgroups(0, nullptr) != 0 || setgid(*options.group) != 0))
            _exit(126);
        if (options.user && setuid(*options.user) != 0)
            _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
}

UpdaterProcess::~UpdaterProcess()
{
    if (Running())
    {
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
}

bool UpdaterProcess::Running()
{
    if (mStatus)
        return false;
    int status = 0;
    if (waitpid(mPid, &status, WNOHANG) != mPid)
        return true;
    // A child ended by a signal records -1. Once mStatus is set, later calls return without
    // another waitpid on the reaped process id.
    mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

std::optional<int> UpdaterProcess::Wait(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls every 20 ms and returns an empty optional when the child still runs at the deadline.
    while (Running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return mStatus;
}

std::string UpdaterProcess::Output() const
{
    // Reads whatever the file holds at the time of the call, even while the child is still
    // writing.
    std::ifstream in(mOutputFile.string(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
} // namespace Velmora::Testing
