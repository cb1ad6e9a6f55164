#pragma once

#include <string>

namespace Velmora::Helper
{
// The helper program started by pkexec for an authorization: says "ready" on standard
// output, then answers each line on standard input, until the input ends: "bless"
// blesses the helper, "authorize" grants it a one-time authorization. It acts for the
// process that started pkexec, found by the kernel's word: the creator of the socket
// that is our standard input, which must still be our parent. That process's program,
// recorded as the helper's client, must be one that only root can change.
//
// The agent ends lifetimeSeconds after it started, whatever its parent does (a parent
// stopped with its channel open must not keep a root agent for whoever takes that
// channel); a request under way is answered first.
int RunBlessAgent(const std::string& idleSeconds, int lifetimeSeconds);
} // namespace Velmora::Helper
