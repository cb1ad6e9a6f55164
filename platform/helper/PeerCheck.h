#pragma once

#include <sys/types.h>

#include <string>

// Decides whether the process at the other end of a connection may use the helper: it
// must run an updater executable recorded at blessing, unchanged since.
class PeerCheck
{
public:
    // pid and uid as the connection reported them when the peer connected.
    static bool Allows(pid_t pid, uid_t uid, std::string* refusal);
};
