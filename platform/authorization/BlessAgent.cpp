/*
 * Starts the helper program as root through pkexec and talks to it line by line over a socket
 * pair. Start finds pkexec, runs it with the agent's end of the pair as standard input and output,
 * and waits for "ready". Bless and Authorize then go through Ask, which writes one request line
 * and reads one answer line. Stop drops this end and waits for the process; after that every
 * request fails.
 */
#include "platform/authorization/BlessAgent.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <boost/filesystem/operations.hpp>

#include "basictools/DescriptorWrite.h"
#include "platform/system/LineReader.h"
#include "platform/system/PlatformPaths.h"
#include "platform/system/TrustedFiles.h"
#include "platform/system/UnixSocket.h"

namespace fs = boost::filesystem;

namespace Velmora::Platform
{
const char* const kBlessAgentOption = "--bless-agent";
const char* const kPkexecVariable = "UPDATER_PKEXEC";
const char* const kAgentSecondsVariable = "UPDATER_AGENT_SECONDS";

namespace
{
// pkexec exits with this when the user dismissed the dialog or was not authorised.
constexpr int kPkexecNotAuthorised = 126;
const char* const kPkexec = "/usr/bin/pkexec";

// With UPDATER_PKEXEC unset or empty, the fixed pkexec is used if it is executable. A set value is
// used only when TrustedFiles::OpenFile accepts it, and its error text is discarded. Otherwise the
// empty path makes Start return kNoPkexec.
fs::path FindPkexec()
{
    const char* standIn = std::getenv(kPkexecVariable);
    if (standIn == nullptr || *standIn == '\0')
        return ::access(kPkexec, X_OK) == 0 ? fs::path(kPkexec) : fs::path();
    std::string ignored;
    return TrustedFiles::OpenFile(standIn, &ignored).Valid() ? fs::path(standIn) : fs::path();
}

// Only an even number of lowercase hex digits is decoded, two per byte; "0aff" gives 0x0a and
// 0xff. Anything else, uppercase included, gives an empty string, which Authorize rejects.
std::string FromHex(const std::string& hex)
{
    std::string bytes;
    if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
        return bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}
} // namespace

BlessAgent::Outcome BlessAgent::Start()
{
    const fs::path pkexec = FindPkexec();
    if (pkexec.empty())
        return Outcome::kNoPkexec;

    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        return Outcome::kFailed;
    mChannel = FileDescriptor(channel[0]);
    FileDescriptor agentEnd(channel[1]);
    ChildProcess::Setup setup;
    setup.arguments = {pkexec.string(), HelperProgramPath(), kBlessAgentOption, "--root", PlatformRoot().string()};
    if (const char* idle = std::getenv("UPDATER_HELPER_IDLE_SECONDS"))
        setup.arguments.insert(setup.arguments.end(), {"--idle-seconds", idle});
    if (const char* lifetime = std::getenv(kAgentSecondsVariable))
        setup.arguments.insert(setup.arguments.end(), {"--agent-seconds", lifetime});
    setup.input = agentEnd.Get();
    setup.output = agentEnd.Get();
    setup.errors = 2;
    std::string error;
    const bool started = mProcess.Start(setup, &error);
    // This process's copy of the agent end is closed so that, once the agent exits, ReadLine on
    // mChannel sees end of file instead of waiting on a descriptor still held here.
    agentEnd.Reset();
    if (!started)
    {
        Stop();
        return Outcome::kFailed;
    }

    std::string line;
    if (ReadLine(mChannel.Get(), &line) && line == "ready")
        return Outcome::kReady;
    // Without a "ready" line the agent's exit status decides: 126 means the user was refused or
    // dismissed the dialog.
    mChannel.Reset();
    const int status = mProcess.Wait();
    return status == kPkexecNotAuthorised ? Outcome::kCancelled : Outcome::kFailed;
}

bool BlessAgent::Bless(std::string* error)
{
    std::string answer;
    return Ask("bless", &answer, error);
}

bool BlessAgent::Authorize(const std::string& imageSha256, std::string* token, std::string* error)
{
    std::string answer;
    if (imageSha256.find_first_of("\n ") != std::string::npos)
    {
        *error = "the image's SHA-256 cannot be sent to the blessing agent";
        return false;
    }
    if (!Ask("authorize " + imageSha256, &answer, error))
        return false;
    *token = FromHex(answer);
    if (token->empty())
    {
        *error = "unexpected answer from the blessing agent";
        return false;
    }
    return true;
}

bool BlessAgent::Ask(const std::string& request, std::string* answer, std::string* error)
{
    std::string line;
    if (!mChannel.Valid() || !WriteAll(mChannel.Get(), request + "\n", WriteBy::kSend) ||
        !ReadLine(mChannel.Get(), &line))
    {
        *error = "the blessing agent has gone";
        return false;
    }
    // "ok" alone or "ok " gives an empty answer, and "ok 3f" gives "3f". An "error " line passes
    // its reason on; any other line becomes a generic error.
    if (line == "ok" || line.rfind("ok ", 0) == 0)
    {
        *answer = line.size() > 3 ? line.substr(3) : std::string();
        return true;
    }
    *error = line.rfind("error ", 0) == 0 ? line.substr(6) : "unexpected answer from the blessing agent";
    return false;
}

void BlessAgent::Stop()
{
    mChannel.Reset();
    mProcess.Wait();
}
} // namespace Velmora::Platform
