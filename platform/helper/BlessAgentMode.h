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
int RunBlessAgent(const std::string& idleSeconds);
} // namespace Velmora::Helper
