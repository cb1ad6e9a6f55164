#pragma once

#include <string>

#include "interprocess/src/IPCErrorCode.h"

namespace Velmora::IPC
{
// A client that sends text messages to a named server and receives text replies.
// One exchange with reply at a time; transport failures come back as error codes.
class IMessageClient
{
public:
    IMessageClient(std::string clientName, std::string serverName);
    virtual ~IMessageClient() = default;

    IMessageClient(const IMessageClient&) = delete;
    IMessageClient& operator=(const IMessageClient&) = delete;

    virtual void SetClientName(const std::string& clientName);

    // Sends without waiting for a reply.
    virtual IPCErrorCode Send(const std::string& message) = 0;
    // Sends and arranges for the reply to be caught; does not wait.
    virtual IPCErrorCode AsyncSendWithReply(const std::string& message) = 0;
    // Waits for the reply of the last AsyncSendWithReply.
    virtual IPCErrorCode ReceiveReply(std::string& reply) = 0;

    IPCErrorCode SyncSendWithReply(const std::string& message, std::string& reply);

    const std::string& GetClientName() const { return mClientName; }
    const std::string& GetServerName() const { return mServerName; }

protected:
    std::string mClientName;
    std::string mServerName;
};
} // namespace Velmora::IPC
