// UpdaterHelper: the privileged helper tool. Run as root, it serves the mach service
// com.Velmora.UpdaterHelper: for an updater recorded at blessing, run by the user who
// authorized (or root), with a fresh authorization, it installs a package from an
// attached volume with the package installer, and refuses everything else.
//
//   UpdaterHelper [--root FOLDER] [--user UID] [--idle-seconds N]   serve (root "/", user 0)
//   UpdaterHelper --bless-agent [--root FOLDER] [--idle-seconds N] [--agent-seconds N]
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "basictools/program/ProgramConventions.h"
#include "platform/authorization/BlessAgent.h"
#include "platform/helper/BlessAgentMode.h"
#include "platform/helper/HelperService.h"
#include "platform/helper/RootLog.h"
#include "platform/system/PlatformPaths.h"
#include "platform/system/ProcessState.h"
#include "platform/system/UserId.h"

namespace
{
constexpr int kDefaultIdleSeconds = 30;
constexpr int kMaxIdleSeconds = 3600;
// How long a blessing agent lives at most; whoever starts it may only shorten that.
constexpr int kMaxAgentSeconds = 300;
const char* const kUsage = "usage: UpdaterHelper [--bless-agent [--agent-seconds 1-300]] [--root FOLDER] [--user UID] "
                           "[--idle-seconds 1-3600]\n";

struct Options
{
    bool agent = false;
    std::string root = "/";
    std::string idleSeconds;
    int agentSeconds = kMaxAgentSeconds;
    uid_t user = 0;
};

// A whole number of seconds from 1 to max.
bool ParseSeconds(const std::string& text, int max, int* seconds)
{
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *seconds = std::stoi(text);
    return *seconds >= 1 && *seconds <= max;
}

bool Parse(const std::vector<std::string>& args, Options* options)
{
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        if (args[i] == Velmora::Platform::kBlessAgentOption)
            options->agent = true;
        else if (args[i] == "--root" && i + 1 < args.size() && !args[i + 1].empty() && args[i + 1].front() == '/')
            options->root = args[++i];
        else if (args[i] == "--idle-seconds" && i + 1 < args.size())
            options->idleSeconds = args[++i];
        else if (args[i] == "--agent-seconds" && i + 1 < args.size() &&
                 ParseSeconds(args[i + 1], kMaxAgentSeconds, &options->agentSeconds))
            ++i;
        else if (args[i] == "--user" && i + 1 < args.size() &&
                 Velmora::Platform::ParseUser(args[i + 1], &options->user))
            ++i;
        else
            return false;
    }
    int ignored;
    return options->idleSeconds.empty() || ParseSeconds(options->idleSeconds, kMaxIdleSeconds, &ignored);
}
} // namespace

int main(int argc, char** argv)
{
    // Nothing that whoever started us chose carries over: umask, limits, signal
    // handling, working folder, open descriptors.
    Velmora::Platform::ProcessState::ResetInherited();
    Velmora::Platform::ProcessState::CloseInheritedDescriptors();
    if (Velmora::ProgramConventions::AnswerHelpOrVersion(argc, argv, Velmora::Platform::kHelperProgramName, kUsage))
        return 0;
    Options options;
    if (!Parse(std::vector<std::string>(argv + 1, argv + argc), &options))
    {
        std::cerr << kUsage;
        return 2;
    }
    // The root comes from the command line of whoever started us as root, never from a
    // message; everything below resolves its paths under it.
    ::setenv(Velmora::Platform::kPlatformRootVariable, options.root.c_str(), 1);
    ::unsetenv(Velmora::Platform::kPlatformToolsVariable);
    Velmora::Helper::RootLog::Open(Velmora::Platform::kHelperProgramName);

    if (options.agent)
        return Velmora::Helper::RunBlessAgent(options.idleSeconds, options.agentSeconds);

    const std::string limits = Velmora::Platform::ProcessState::LimitsProblem();
    if (!limits.empty())
    {
        Velmora::Helper::RootLog::Write("refused to start: " + limits);
        std::cerr << "UpdaterHelper: " << limits << '\n';
        return 1;
    }

    // Termination signals are taken by the service's main loop; block them before any
    // thread starts so that none of them receives one.
    sigset_t termination;
    sigemptyset(&termination);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&termination, signal);
    ::sigprocmask(SIG_BLOCK, &termination, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    int idleSeconds = kDefaultIdleSeconds;
    if (!options.idleSeconds.empty())
        ParseSeconds(options.idleSeconds, kMaxIdleSeconds, &idleSeconds);
    Velmora::Helper::HelperService service{std::chrono::seconds(idleSeconds), options.user};
    return service.Run();
}
