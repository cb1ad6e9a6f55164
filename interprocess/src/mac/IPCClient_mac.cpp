/*
 * Sends text messages to a mach service over XPC and collects at most one reply at a time. The
 * public methods run on the caller's thread and connect lazily through ReconnectIfNeeded. The
 * connection's event and reply handlers run elsewhere and report back through the shared
 * Implementation: a reply handler fills the reply text and fulfils that exchange's promise, and
 * either handler clears mConnected when the connection becomes invalid. A valid mPendingReply
 * future marks an exchange in progress, so AsyncSendWithReply must be followed by ReceiveReply
 * before the next send. The generation number ties each handler to the connection it was set up
 * for.
 */
#include "interprocess/src/mac/IPCClient_mac.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include "interprocess/src/IPCCommon.h"

namespace Velmora::IPC
{
namespace xpc = Platform::xpc;

using ReplyPromise = std::promise<IPCErrorCode>;

class IPCClient::Implementation
{
public:
    Implementation(unsigned int replyTimeoutMs, bool privileged)
        : mReplyTimeoutMs(replyTimeoutMs), mPrivileged(privileged)
    {
    }

    void HandleReply(const xpc::object_t& reply, ReplyPromise& promise, std::uint64_t generation);
    void HandleEvent(const xpc::object_t& event, std::uint64_t generation,
                     const std::weak_ptr<xpc::Connection>& connection);

    xpc::connection_t mConnection;
    // Set true before a connection is created and cleared by the handlers or by a reply time-out,
    // so a send connects again only after one of those.
    std::atomic<bool> mConnected{false};
    std::future<IPCErrorCode> mPendingReply;
    // One promise per exchange, shared with that exchange's reply handler.
    std::shared_ptr<ReplyPromise> mReplyPromise = std::make_shared<ReplyPromise>();
    // Written by HandleReply on the handler's thread and read by ReceiveReply only once the future
    // is ready.
    std::string mReplyText;
    std::string mAuthorization;
    MessageEntries mEntries;
    std::uint32_t mReplyTimeoutMs;
    bool mPrivileged;
    // Numbers the connections, so that a late event of a replaced connection
    // does not mark the current one as gone.
    std::atomic<std::uint64_t> mGeneration{0};
};

void IPCClient::Implementation::HandleReply(const xpc::object_t& reply, ReplyPromise& promise, std::uint64_t generation)
{
    // An invalid connection is final. Marked here as well as by the event that follows,
    // so that a send made as soon as this reply is received connects again.
    if (reply == xpc::ERROR_CONNECTION_INVALID && generation == mGeneration.load())
        mConnected = false;
    // Error replies other than an invalid or interrupted connection stay kUnknownError. A reply
    // without message data still counts as success, with the text left empty.
    IPCErrorCode code(kUnknownError);
    if (xpc::get_type(reply) != xpc::TYPE_ERROR)
    {
        std::size_t length = 0;
        if (const void* bytes = xpc::dictionary_get_data(reply, kPropertyMessage, &length))
            mReplyText.assign(static_cast<const char*>(bytes), length);
        code = IPCErrorCode::ok;
    }
    else if (reply == xpc::ERROR_CONNECTION_INVALID || reply == xpc::ERROR_CONNECTION_INTERRUPTED)
    {
        code = IPCErrorCode(kServerConnectionFailed);
    }
    // Wakes ReceiveReply, whose get() returns this code.
    promise.set_value(code);
}

void IPCClient::Implementation::HandleEvent(const xpc::object_t& event, std::uint64_t generation,
                                            const std::weak_ptr<xpc::Connection>& connection)
{
    if (xpc::get_type(event) != xpc::TYPE_ERROR)
        return;
    // The service is about to exit. The connection is cancelled only if it is still alive, and XPC
    // then delivers an invalid-connection event that clears mConnected below.
    if (event == xpc::ERROR_TERMINATION_IMMINENT)
    {
        if (xpc::connection_t current = connection.lock())
            xpc::connection_cancel(current);
        return;
    }
    // An interrupted connection connects again by itself on the next message.
    if (event == xpc::ERROR_CONNECTION_INTERRUPTED)
        return;
    // An event from an older generation is ignored, so it cannot mark a newer connection as gone.
    if (generation == mGeneration.load())
        mConnected = false;
}

xpc::object_t CreateMessage(const std::string& source, const std::string& message, const std::string& authorization,
                            const MessageEntries& entries)
{
    xpc::object_t sourceValue = xpc::string_create(source);
    xpc::object_t messageValue = xpc::data_create(message.data(), message.size());
    xpc::object_t dictionary = xpc::dictionary_create({kPropertySource, kPropertyMessage}, {sourceValue, messageValue});
    if (!authorization.empty())
        xpc::dictionary_set_data(dictionary, kPropertyAuthorization, authorization.data(), authorization.size());
    for (const auto& [key, value] : entries)
        xpc::dictionary_set_value(dictionary, key, value);
    // Only the two values created here are released; the entries' values stay with the caller, and
    // the caller releases the returned dictionary, as Send does.
    xpc::release(sourceValue);
    xpc::release(messageValue);
    return dictionary;
}

IPCClient::IPCClient(std::string clientName, std::string serverName, unsigned int replyTimeoutMs, bool privileged)
    : IMessageClient(std::move(clientName), std::move(serverName)),
      mImplementation(std::make_shared<Implementation>(replyTimeoutMs, privileged))
{
    // Connects at once, so the event handler is in place before the first send.
    ReconnectIfNeeded();
}

IPCClient::~IPCClient()
{
    Implementation& impl = *mImplementation;
    if (impl.mConnected)
    {
        // Cancelling leads to an invalid-connection event that clears mConnected. The loop below
        // waits up to about 100 ms for it (ten waits of 10 ms), so the handler has run before the
        // connection is released.
        xpc::connection_cancel(impl.mConnection);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Blocks until an outstanding reply handler has set its promise, so no exchange is left half
    // done.
    if (impl.mPendingReply.valid())
        impl.mPendingReply.get();
    for (int wait = 0; wait < 10 && impl.mConnected; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    xpc::release(impl.mConnection);
    // Handlers that run after this fail to lock their weak pointers and do nothing.
    mImplementation.reset();
}

IPCErrorCode IPCClient::ReconnectIfNeeded()
{
    Implementation& impl = *mImplementation;
    if (impl.mConnected)
        return IPCErrorCode::ok;
    // The old connection has reported the end of that exchange already.
    if (impl.mPendingReply.valid())
        impl.mPendingReply.get();
    // A fresh promise and an empty future, so no exchange counts as pending on the new connection.
    impl.mReplyPromise = std::make_shared<ReplyPromise>();
    impl.mPendingReply = std::future<IPCErrorCode>();

    const std::string serviceName = kMacDomainName + mServerName;
    xpc::release(impl.mConnection);
    // The generation is bumped and mConnected set before the handler exists. Events and replies of
    // earlier connections then carry an old number and cannot clear the flag.
    const std::uint64_t generation = ++impl.mGeneration;
    impl.mConnected = true;
    impl.mConnection = xpc::connection_create_mach_service(
        serviceName, impl.mPrivileged ? xpc::CONNECTION_MACH_SERVICE_PRIVILEGED : 0);

    std::weak_ptr<Implementation> weakImpl = mImplementation;
    // Weak pointers only, so the handler keeps neither the client nor the connection alive.
    std::weak_ptr<xpc::Connection> weakConnection = impl.mConnection;
    xpc::connection_set_event_handler(impl.mConnection, [weakImpl, generation, weakConnection](xpc::object_t event) {
        if (std::shared_ptr<Implementation> owner = weakImpl.lock())
            owner->HandleEvent(event, generation, weakConnection);
    });
    // Returns ok without checking that the service exists; a missing service shows up later as an
    // invalid-connection event or reply.
    xpc::connection_resume(impl.mConnection);
    return IPCErrorCode::ok;
}

void IPCClient::SetAuthorization(const std::string& authorization)
{
    mImplementation->mAuthorization = authorization;
}

void IPCClient::SetEntries(MessageEntries entries)
{
    mImplementation->mEntries = std::move(entries);
}

xpc::connection_t IPCClient::CurrentConnection() const
{
    return mImplementation->mConnection;
}

IPCErrorCode IPCClient::Send(const std::string& message)
{
    Implementation& impl = *mImplementation;
    // Refused while a reply is awaited; only ReceiveReply ends an exchange.
    if (impl.mPendingReply.valid())
        return IPCErrorCode(kOperationInProgress);
    // Its result is not checked; it returns ok on every path.
    ReconnectIfNeeded();
    xpc::object_t request = CreateMessage(mClientName, message, impl.mAuthorization, impl.mEntries);
    xpc::connection_send_message(impl.mConnection, request);
    xpc::release(request);
    return IPCErrorCode::ok;
}

IPCErrorCode IPCClient::AsyncSendWithReply(const std::string& message)
{
    Implementation& impl = *mImplementation;
    if (impl.mPendingReply.valid())
        return IPCErrorCode(kOperationInProgress);
    ReconnectIfNeeded();
    // The handler holds its own reference to the promise, so the promise lives until it is set,
    // even if mReplyPromise is replaced.
    std::shared_ptr<ReplyPromise> promise = std::make_shared<ReplyPromise>();
    impl.mReplyPromise = promise;
    impl.mPendingReply = promise->get_future();
    // Cleared so that a reply without message data yields an empty text instead of the previous
    // reply.
    impl.mReplyText.clear();

    xpc::object_t request = CreateMessage(mClientName, message, impl.mAuthorization, impl.mEntries);
    std::weak_ptr<Implementation> weakImpl = mImplementation;
    // Captured now so that HandleReply ignores an invalid-connection reply from a connection that
    // has since been replaced.
    const std::uint64_t generation = impl.mGeneration.load();
    xpc::connection_send_message_with_reply(impl.mConnection, request,
                                            [weakImpl, promise, generation](xpc::object_t reply) {
                                                // Nobody waits any more once the client is gone.
                                                if (std::shared_ptr<Implementation> owner = weakImpl.lock())
                                                    owner->HandleReply(reply, *promise, generation);
                                            });
    xpc::release(request);
    return IPCErrorCode::ok;
}

IPCErrorCode IPCClient::ReceiveReply(std::string& reply)
{
    Implementation& impl = *mImplementation;
    if (!impl.mPendingReply.valid())
        return IPCErrorCode(kNoMessageSent);
    // With a time-out of 0 the get() below blocks until the reply handler runs.
    if (impl.mReplyTimeoutMs != 0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(impl.mReplyTimeoutMs);
        if (impl.mPendingReply.wait_until(deadline) != std::future_status::ready)
        {
            // Cancelling makes the reply handler report the connection as invalid.
            xpc::connection_cancel(impl.mConnection);
            // Known to be of no further use: the next send connects again.
            impl.mConnected = false;
            // Blocks until the cancelled exchange's handler sets the promise. The reply string is
            // left untouched on this path.
            return impl.mPendingReply.get();
        }
    }
    // get() also invalidates the future, which ends the exchange and lets the next send through.
    IPCErrorCode code = impl.mPendingReply.get();
    reply = impl.mReplyText;
    return code;
}
} // namespace Velmora::IPC
