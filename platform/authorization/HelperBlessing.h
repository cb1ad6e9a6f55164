#pragma once

#include <sys/types.h>

#include <string>

#include <boost/filesystem/path.hpp>

// Installing, recording and starting the privileged helper tool, and granting it one-time
// authorizations. Runs as root, either in the updater itself or in the helper program's
// blessing agent (Authorization.h).
namespace Velmora::Platform
{
struct BlessRequest
{
    boost::filesystem::path helperProgram;    // the UpdaterHelper to install
    boost::filesystem::path installerProgram; // the installer stand-in the helper runs
    boost::filesystem::path clientExecutable; // the updater that may talk to the helper
    uid_t clientUser = 0;                     // the user who authorized: the one the helper serves
    std::string idleSeconds;                  // how long the helper waits idle; empty: its own default
};

// Installs the helper and its installer under the privileged helper tools folder when
// they are missing or differ, records the client, stops a running helper that is not
// the installed program or serves another user (root's own blessing keeps any), and
// starts the helper unless it runs already. True once the helper answers on its socket.
// The platform root, the folders written and the programs installed and recorded must
// be trusted (TrustedFiles.h): root's alone, in folders that are root's alone.
bool BlessHelper(const BlessRequest& request, std::string* error);

// True when a process running as root accepts connections on the helper's socket.
bool HelperAnswers();

// Hands the running helper a new one-time authorization for one install request of user
// for the image whose SHA-256 is imageSha256, over a connection that only root can make,
// and gives it in *token.
bool GrantFreshAuthorization(uid_t user, const std::string& imageSha256, std::string* token, std::string* error);
} // namespace Velmora::Platform
