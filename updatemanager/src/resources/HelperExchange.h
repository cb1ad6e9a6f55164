#pragma once

#include <chrono>
#include <string>

#include "interprocess/src/IMessageClient.h"

namespace Velmora::UpdateManager
{
constexpr int kMaxHelperAttempts = 5;
constexpr auto kPauseAfterHelperAttempt = std::chrono::milliseconds(100);

// Sends a request to the privileged helper and waits for its answer, pausing after
// every attempt. Only a transport error leads to another attempt, up to
// kMaxHelperAttempts attempts in all: a helper that answered has run the command,
// whatever it answered. Returns the code of the last attempt; reply holds the answer
// when that code is not an error.
IPC::IPCErrorCode SendUntilAnswered(IPC::IMessageClient& client, const std::string& message, std::string& reply);
} // namespace Velmora::UpdateManager
