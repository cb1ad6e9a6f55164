#pragma once

#include <string>

#include "platform/ChildProcess.h"

// The root side of an authorization obtained through polkit: pkexec runs the helper
// program (shipped beside the updater) as a blessing agent, which stays until the
// authorization is freed and blesses the helper on request. Lines over a socket pair
// that is the agent's standard input and output:
// the agent says "ready" once it runs as root; to "bless" it answers "ok" or
// "error <reason>".
namespace Velmora::Platform
{
extern const char* const kBlessAgentOption;  // "--bless-agent": the helper program's agent mode

class BlessAgent
{
public:
    enum class Outcome
    {
        kReady,      // runs as root
        kNoPkexec,   // there is no pkexec on PATH
        kCancelled,  // the user dismissed the dialog or failed to authenticate
        kFailed,     // anything else
    };

    BlessAgent() = default;
    ~BlessAgent() { Stop(); }
    BlessAgent(const BlessAgent&) = delete;
    BlessAgent& operator=(const BlessAgent&) = delete;

    // Asks pkexec for the agent and waits until it is ready or refused.
    Outcome Start();
    bool Running() const { return mChannel >= 0; }
    // The agent blesses the helper; false with the reason in *error.
    bool Bless(std::string* error);
    // Ends the agent and waits for it.
    void Stop();

private:
    bool ReadLine(std::string* line);

    ChildProcess mProcess;
    int mChannel = -1;  // a socket: writing to a gone agent cannot raise SIGPIPE
};
}  // namespace Velmora::Platform
