#pragma once

#include <sys/types.h>

#include <string>

#include "platform/helper/ExecutableDigests.h"

namespace Velmora::Helper
{
// Decides whether the process at the other end of a connection may use the helper: it
// must run an updater executable recorded at blessing, unchanged since.
class PeerCheck
{
public:
    // The record is read from the helper tools folder, held open by the caller.
    explicit PeerCheck(int helperToolsFolder) : mHelperToolsFolder(helperToolsFolder) {}

    // pid and uid as the connection reported them when the peer connected.
    bool Allows(pid_t pid, uid_t uid, std::string* refusal);

private:
    const int mHelperToolsFolder;
    ExecutableDigests mDigests;
};
} // namespace Velmora::Helper
