#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

// Installing, recording and starting the privileged helper tool. Runs as root, either
// in the updater itself or in the helper program's blessing agent (Authorization.h).
namespace Velmora::Platform
{
struct BlessRequest
{
    boost::filesystem::path helperProgram;     // the UpdaterHelper to install
    boost::filesystem::path installerProgram;  // the installer stand-in the helper runs
    boost::filesystem::path clientExecutable;  // the updater that may talk to the helper
    std::string idleSeconds;                   // how long the helper waits idle; empty: its own default
};

// Installs the helper and its installer under the privileged helper tools folder when
// they are missing or differ, records the client, stops a running helper that is not
// the installed program, and starts the helper unless it runs already. True once the
// helper answers on its socket.
bool BlessHelper(const BlessRequest& request, std::string* error);

// True when a process running as root accepts connections on the helper's socket.
bool HelperAnswers();
}  // namespace Velmora::Platform
