/*
 * Runs the helper program as a root agent through pkexec and talks to it in newline-ended lines
 * over a socket pair. Start waits for the agent's "ready" line, Bless sends one request and reads
 * one answer, and Stop closes the channel and reaps the process. mChannel is -1 whenever no agent
 * is known to be listening.
 */
#include "platform/BlessAgent.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <boost/filesystem/operations.hpp>

#include "platform/PlatformPaths.h"
#include "platform/UnixSocket.h"

namespace fs = boost::filesystem;

namespace Velmora::Platform
{
const char* const kBlessAgentOption = "--bless-agent";

namespace
{
// pkexec exits with this when the user dismissed the dialog or was not authorised.
constexpr int kPkexecNotAuthorised = 126;

// Returns the first executable pkexec in PATH order, skipping empty entries. Example: PATH
// "/usr/bin:/bin" tries /usr/bin/pkexec, then /bin/pkexec, the last entry ending at the string's
// end. An unset PATH gives an empty path.
fs::path FindPkexec()
{
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    std::size_t start = 0;
    while (start <= folders.size())
    {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = folders.substr(start, end - start);
        if (!folder.empty())
        {
            const fs::path candidate = fs::path(folder) / "pkexec";
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return fs::path();
}
}  // namespace

BlessAgent::Outcome BlessAgent::Start()
{
    const fs::path pkexec = FindPkexec();
    if (pkexec.empty())
        return Outcome::kNoPkexec;

    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        return Outcome::kFailed;
    ChildProcess::Setup setup;
    setup.arguments = {pkexec.string(), HelperProgramPath(), kBlessAgentOption, "--root", PlatformRoot().string()};
    if (const char* idle = std::getenv("UPDATER_HELPER_IDLE_SECONDS"))
        setup.arguments.insert(setup.arguments.end(), {"--idle-seconds", idle});
    // The agent's standard input and output are both the child end of the pair; its standard error
    // stays on descriptor 2.
    setup.input = channel[1];
    setup.output = channel[1];
    setup.errors = 2;
    std::string error;
    const bool started = mProcess.Start(setup, &error);
    ::close(channel[1]);
    mChannel = channel[0];
    if (!started)
    {
        Stop();
        return Outcome::kFailed;
    }

    std::string line;
    if (ReadLine(&line) && line == "ready")
        return Outcome::kReady;
    ::close(mChannel);
    mChannel = -1;
    const int status = mProcess.Wait();
    // pkexec's exit status tells a refused authorization apart from other failures.
    return status == kPkexecNotAuthorised ? Outcome::kCancelled : Outcome::kFailed;
}

bool BlessAgent::Bless(std::string* error)
{
    std::string answer;
    if (mChannel < 0 || !UnixSocket::WriteAll(mChannel, "bless\n") || !ReadLine(&answer))
    {
        *error = "the blessing agent has gone";
        return false;
    }
    if (answer == "ok")
        return true;
    *error = answer.rfind("error ", 0) == 0 ? answer.substr(6) : "unexpected answer from the blessing agent";
    return false;
}

void BlessAgent::Stop()
{
    if (mChannel >= 0)
        ::close(mChannel);
    mChannel = -1;
    mProcess.Wait();
}

bool BlessAgent::ReadLine(std::string* line)
{
    line->clear();
    char c;
    for (;;)
    {
        // Reads one byte at a time, so nothing past the newline is taken from the socket.
        // Characters beyond 4096 are dropped until the newline arrives.
        const ssize_t n = ::read(mChannel, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        if (line->size() < 4096)
            line->push_back(c);
    }
}
}  // namespace Velmora::Platform
