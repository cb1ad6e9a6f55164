#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/system/FileDescriptor.h"
#include "platform/xpc/XpcObjects.h"

namespace Velmora::Platform::xpc
{
class ConnectionCore;

// The handle behind connection_t: a listener's, a client's, or a peer's that a
// listener accepted (ListenerCore and StreamCore in XpcConnection.cpp). Its last
// reference cancels the connection and ends the connection's thread.
class Connection : public Object
{
public:
    explicit Connection(std::shared_ptr<ConnectionCore> core);
    // A peer accepted by a listener, with the credentials read at accept time.
    Connection(FileDescriptor socket, pid_t pid, uid_t uid);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    type_t Type() const override { return TYPE_CONNECTION; }

    void SetEventHandler(handler_t handler);
    void Resume();
    void Send(const object_t& message, handler_t replyHandler);
    void Cancel();
    void Signal(object_t event);
    pid_t Pid() const;
    uid_t Euid() const;

private:
    std::shared_ptr<ConnectionCore> mCore;
};
} // namespace Velmora::Platform::xpc
