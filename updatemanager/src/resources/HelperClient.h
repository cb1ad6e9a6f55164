#pragma once

#include <chrono>
#include <string>

#include "interprocess/src/IMessageClient.h"
#include "interprocess/src/mac/IPCClient_mac.h"
#include "platform/authorization/Authorization.h"

namespace Velmora::UpdateManager
{
// The updater's side of the privileged helper tool: has it run one install request.
// Each step that fails is logged in the "install" category and ends the request.
class HelperClient
{
public:
    // Obtains administrator rights (the user may be asked), starts the helper with them,
    // has root grant a one-time authorization for the disk image whose SHA-256 is
    // imageSha256, and sends the request kRunPrefix + command with that authorization
    // and entries (HelperProtocol.h). True when the helper answered "ok".
    bool Run(const std::string& command, const IPC::MessageEntries& entries, const std::string& imageSha256) const;

    static constexpr int kMaxAttempts = 5;
    static constexpr auto kPauseAfterAttempt = std::chrono::milliseconds(100);

    // Sends a request to the privileged helper and waits for its answer, pausing after
    // every attempt. Only a transport error leads to another attempt, up to kMaxAttempts
    // attempts in all: a helper that answered has run the command, whatever it answered.
    // Returns the code of the last attempt; reply holds the answer when that code is not
    // an error.
    static IPC::IPCErrorCode SendUntilAnswered(IPC::IMessageClient& client, const std::string& message,
                                               std::string& reply);

private:
    static bool ObtainRights(const Platform::AuthorizationRef& authorization);
    static bool Bless(const Platform::AuthorizationRef& authorization);
    // The one-time authorization for the image, as the request carries it; empty when none.
    static std::string Authorize(const Platform::AuthorizationRef& authorization, const std::string& imageSha256);
    static bool Send(const std::string& command, const IPC::MessageEntries& entries, const std::string& authorization);
};
} // namespace Velmora::UpdateManager
