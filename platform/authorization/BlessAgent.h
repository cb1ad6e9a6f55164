#pragma once

#include <string>

#include "platform/system/ChildProcess.h"
#include "platform/system/FileDescriptor.h"

// The root side of an authorization obtained through polkit: pkexec runs the helper
// program (shipped beside the updater) as a blessing agent, which stays until the
// authorization is freed, or at most a fixed time after it started, and acts for the
// process that started pkexec, and for its user. Lines over a socket pair that is the agent's standard input and
// output: the agent says "ready" once it runs as root; to "bless" it answers "ok" or "error <reason>"; to "authorize"
// it answers "ok <hex>" with a one-time authorization it granted the helper for one request, or "error <reason>".
//
// pkexec is /usr/bin/pkexec. Tests may name a stand-in with the environment variable
// UPDATER_PKEXEC; it is honoured only for a program that only root can change, in
// folders likewise (TrustedFiles.h), and otherwise nothing is run.
namespace Velmora::Platform
{
extern const char* const kBlessAgentOption; // "--bless-agent": the helper program's agent mode
extern const char* const kPkexecVariable;   // "UPDATER_PKEXEC"
// "UPDATER_AGENT_SECONDS": passed to the agent as --agent-seconds, which only shortens its
// lifetime (300 seconds at most from its start).
extern const char* const kAgentSecondsVariable;

class BlessAgent
{
public:
    enum class Outcome
    {
        kReady,     // runs as root
        kNoPkexec,  // there is no pkexec (or its stand-in cannot be trusted)
        kCancelled, // the user dismissed the dialog or failed to authenticate
        kFailed,    // anything else
    };

    BlessAgent() = default;
    ~BlessAgent() { Stop(); }
    BlessAgent(const BlessAgent&) = delete;
    BlessAgent& operator=(const BlessAgent&) = delete;

    // Asks pkexec for the agent and waits until it is ready or refused.
    Outcome Start();
    bool Running() const { return mChannel.Valid(); }
    // The agent blesses the helper; false with the reason in *error.
    bool Bless(std::string* error);
    // The agent grants the helper a one-time authorization for the disk image whose
    // SHA-256 is imageSha256, and hands it over.
    bool Authorize(const std::string& imageSha256, std::string* token, std::string* error);
    // Ends the agent and waits for it.
    void Stop();

private:
    // Sends request, reads the answer's text after "ok" (ok) or "error " (false).
    bool Ask(const std::string& request, std::string* answer, std::string* error);

    ChildProcess mProcess;
    FileDescriptor mChannel; // a socket: writing to a gone agent by send cannot raise SIGPIPE
};
} // namespace Velmora::Platform
