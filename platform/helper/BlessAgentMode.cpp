/*
 * Runs the root agent that pkexec starts. It identifies the requesting process from the
 * credentials of the socket on standard input and fills a BlessRequest with that client and with
 * the helper and installer programs beside itself. It then answers one line per request until the
 * input ends or the deadline passes. Refusals are written to the root log as well as answered.
 */
#include "platform/helper/BlessAgentMode.h"

#include <unistd.h>

#include <chrono>
#include <iostream>

#include <Poco/DigestEngine.h>

#include "basictools/DescriptorWrite.h"
#include "platform/authorization/HelperBlessing.h"
#include "platform/authorization/HelperInstallation.h"
#include "platform/helper/RootLog.h"
#include "platform/system/LineReader.h"
#include "platform/system/UnixSocket.h"

namespace Platform = Velmora::Platform;

namespace Velmora::Helper
{
namespace
{
// The process that authorized: it made the socket pair we talk over and started pkexec,
// which became us. Its pid and uid come from the socket, so a wrapper between it and
// us, or a parent that has gone (its pid taken by another process), is refused.
bool FindAuthorizingProcess(Platform::BlessRequest* request, std::string* error)
{
    Platform::UnixSocket::PeerCredentials creator;
    // The credentials come from STDIN_FILENO, so they name the socket's creator as the kernel
    // recorded it, not whatever the parent claims.
    const pid_t parent = ::getppid();
    if (!Platform::UnixSocket::ReadPeerCredentials(STDIN_FILENO, &creator) || creator.pid != parent)
    {
        *error = "the process that asked for the authorization did not start this agent";
        return false;
    }
    const std::string executable = Platform::HelperInstallation::ProcessExecutable(parent).string();
    // Still our parent after its program was read: the pid named the same process.
    const std::string deleted = " (deleted)";
    // A program whose file was removed shows " (deleted)" after its path, and such a path cannot
    // be recorded as the client, so it is refused.
    if (executable.empty() || ::getppid() != parent ||
        (executable.size() >= deleted.size() &&
         executable.compare(executable.size() - deleted.size(), deleted.size(), deleted) == 0))
    {
        *error = "the program of the process that asked for the authorization cannot be found";
        return false;
    }
    request->clientExecutable = executable;
    request->clientUser = creator.uid;
    return true;
}

std::string Answer(const std::string& line, const Platform::BlessRequest& request)
{
    std::string error;
    if (line == "bless")
        return Platform::BlessHelper(request, &error) ? "ok" : "error " + error;
    const std::string authorize = "authorize ";
    if (line.compare(0, authorize.size(), authorize) == 0)
    {
        std::string token;
        if (!Platform::GrantFreshAuthorization(request.clientUser, line.substr(authorize.size()), &token, &error))
            return "error " + error;
        // The token goes back as hex of its raw bytes, two digits per byte, so binary bytes cannot
        // break the line-based exchange.
        return "ok " + Poco::DigestEngine::digestToHex(Poco::DigestEngine::Digest(token.begin(), token.end()));
    }
    return "error unknown request";
}
} // namespace

int RunBlessAgent(const std::string& idleSeconds, int lifetimeSeconds)
{
    // The deadline is fixed before any check, so the agent's whole life, including the wait for
    // the first line, counts toward lifetimeSeconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lifetimeSeconds);
    if (::geteuid() != 0)
    {
        std::cerr << "UpdaterHelper: the blessing agent must run as root\n";
        return 1;
    }
    Platform::BlessRequest request;
    std::string error;
    if (!FindAuthorizingProcess(&request, &error))
    {
        RootLog::Write("blessing agent refused: " + error);
        std::cerr << "UpdaterHelper: " << error << '\n';
        return 1;
    }
    request.helperProgram = Platform::HelperInstallation::ProcessExecutable(::getpid());
    // The installer is expected in the same folder as the running helper program.
    request.installerProgram = request.helperProgram.parent_path() / "installer";
    request.idleSeconds = idleSeconds;
    RootLog::Write("blessing agent started for uid " + std::to_string(request.clientUser) + " running " +
                   request.clientExecutable.string());

    // The "ready" line tells the parent the checks passed; if that write fails the agent ends with
    // status 1.
    if (!WriteAll(STDOUT_FILENO, "ready\n", WriteBy::kSend))
        return 1;
    std::string line;
    // ReadLine returning false, at end of input or once the deadline passes, ends the loop with
    // status 0.
    while (Platform::ReadLine(STDIN_FILENO, &line, deadline))
    {
        const std::string answer = Answer(line, request);
        if (answer.rfind("error ", 0) == 0)
            RootLog::Write("blessing agent refused \"" + line.substr(0, 64) + "\": " + answer.substr(6));
        if (!WriteAll(STDOUT_FILENO, answer + "\n", WriteBy::kSend))
            return 1;
    }
    return 0;
}
} // namespace Velmora::Helper
