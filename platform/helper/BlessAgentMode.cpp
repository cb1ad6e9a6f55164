#include "platform/helper/BlessAgentMode.h"

#include <unistd.h>

#include <iostream>

#include <boost/filesystem/operations.hpp>

#include "platform/HelperBlessing.h"
#include "platform/HelperInstallation.h"
#include "platform/UnixSocket.h"

namespace fs = boost::filesystem;
namespace Platform = Velmora::Platform;

int RunBlessAgent(const std::string& idleSeconds)
{
    if (::geteuid() != 0)
    {
        std::cerr << "UpdaterHelper: the blessing agent must run as root\n";
        return 1;
    }
    Platform::BlessRequest request;
    request.clientExecutable = Platform::HelperInstallation::ProcessExecutable(::getppid());
    request.helperProgram = Platform::HelperInstallation::ProcessExecutable(::getpid());
    request.installerProgram = request.helperProgram.parent_path() / "installer";
    request.idleSeconds = idleSeconds;

    if (!Platform::UnixSocket::WriteAll(STDOUT_FILENO, "ready\n"))
        return 1;
    std::string line;
    while (std::getline(std::cin, line))
    {
        std::string answer = "error unknown request";
        if (line == "bless")
        {
            std::string error;
            answer = Platform::BlessHelper(request, &error) ? "ok" : "error " + error;
        }
        if (!Platform::UnixSocket::WriteAll(STDOUT_FILENO, answer + "\n"))
            return 1;
    }
    return 0;
}
