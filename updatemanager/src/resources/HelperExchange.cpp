/*
 * Repeats one helper request while the transport fails, sleeping after each attempt, the last one
 * included.
 */
#include "updatemanager/src/resources/HelperExchange.h"

#include <thread>

namespace Velmora::UpdateManager
{
IPC::IPCErrorCode SendUntilAnswered(IPC::IMessageClient& client, const std::string& message, std::string& reply)
{
    IPC::IPCErrorCode code(IPC::kUnknownError);
    // The code starts as an error so the loop runs at least once; a code that converts to false
    // ends it.
    for (int attempt = 0; attempt < kMaxHelperAttempts && code; ++attempt)
    {
        code = client.SyncSendWithReply(message, reply);
        std::this_thread::sleep_for(kPauseAfterHelperAttempt);
    }
    return code;
}
} // namespace Velmora::UpdateManager
