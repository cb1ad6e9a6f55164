#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "interprocess/src/IMessageClient.h"
#include "platform/xpc/Xpc.h"

namespace Velmora::IPC
{
// Entries a request carries besides its text: key and value (a string, data or a
// descriptor).
using MessageEntries = std::vector<std::pair<std::string, Platform::xpc::object_t>>;

// A new request dictionary: "source" = the sender's name as a string, "message" =
// the bytes of the message text as data, when authorization is not empty,
// "authorization" = its bytes as data, and the entries. Owned by the caller.
Platform::xpc::object_t CreateMessage(const std::string& source, const std::string& message,
                                      const std::string& authorization = std::string(),
                                      const MessageEntries& entries = {});

// Message client on a mach service named kMacDomainName + server name.
// Called from one thread at a time; the connection's handlers run on its own thread.
class IPCClient : public IMessageClient
{
public:
    // A reply time-out of 0 waits without limit. privileged: accept only a service
    // that runs as root.
    IPCClient(std::string clientName, std::string serverName, unsigned int replyTimeoutMs, bool privileged);
    ~IPCClient() override;

    IPCErrorCode Send(const std::string& message) override;
    IPCErrorCode AsyncSendWithReply(const std::string& message) override;
    IPCErrorCode ReceiveReply(std::string& reply) override;

    // Connects unless connected.
    virtual IPCErrorCode ReconnectIfNeeded();

    // Every request sent from now on carries this one-time authorization (empty: none).
    void SetAuthorization(const std::string& authorization);
    // Every request sent from now on carries these entries as well.
    void SetEntries(MessageEntries entries);

protected:
    // The connection in use, for a subclass that signals events on it.
    Platform::xpc::connection_t CurrentConnection() const;

private:
    class Implementation;

    // Shared with the connection's handlers only so that a handler that runs late
    // finds live memory; the client is its owner.
    std::shared_ptr<Implementation> mImplementation;
};
} // namespace Velmora::IPC
