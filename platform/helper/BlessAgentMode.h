#pragma once

#include <string>

// The helper program started by pkexec for an authorization: says "ready" on standard
// output, then blesses the helper for each "bless" line on standard input, until the
// input ends. The updater to record is the process that started pkexec.
int RunBlessAgent(const std::string& idleSeconds);
