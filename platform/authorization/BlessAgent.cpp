#include "platform/authorization/BlessAgent.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <boost/filesystem/operations.hpp>

#include "basictools/DescriptorWrite.h"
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

fs::path FindPkexec()
{
    const char* standIn = std::getenv(kPkexecVariable);
    if (standIn == nullptr || *standIn == '\0')
        return ::access(kPkexec, X_OK) == 0 ? fs::path(kPkexec) : fs::path();
    std::string ignored;
    return TrustedFiles::OpenFile(standIn, &ignored).Valid() ? fs::path(standIn) : fs::path();
}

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
    ChildProcess::Setup setup;
    setup.arguments = {pkexec.string(), HelperProgramPath(), kBlessAgentOption, "--root", PlatformRoot().string()};
    if (const char* idle = std::getenv("UPDATER_HELPER_IDLE_SECONDS"))
        setup.arguments.insert(setup.arguments.end(), {"--idle-seconds", idle});
    if (const char* lifetime = std::getenv(kAgentSecondsVariable))
        setup.arguments.insert(setup.arguments.end(), {"--agent-seconds", lifetime});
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
    if (mChannel < 0 || !WriteAll(mChannel, request + "\n", WriteBy::kSend) || !ReadLine(&line))
    {
        *error = "the blessing agent has gone";
        return false;
    }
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
} // namespace Velmora::Platform
