/*
 * Listens on a mach service name in-process. For each accepted peer it installs a handler that
 * records incoming dictionaries and answers them as the responder chooses. All mutable data lives
 * in a State shared by shared_ptr with the listener and peer handlers, so a handler firing after
 * the server object is gone still finds valid memory. The public methods read that State under its
 * mutex, and the Wait methods block on a condition variable notified whenever a request arrives or
 * a peer ends.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/protocol/HelperProtocol.h"
#include "platform/xpc/Xpc.h"

namespace Velmora::Testing
{
// An in-process service on the platform's message transport. It records every
// request and answers it as the responder says. Link the test with `platform`.
class XpcTestServer
{
public:
    // The flags let a test tell a missing or wrongly typed source or message from an empty one.
    struct Request
    {
        bool sourceIsString = false;
        std::string source;
        bool messageIsData = false;
        std::string message;
        std::optional<std::string> authorization; // the "authorization" data, when there is one
    };

    // What to answer to a request expecting a reply.
    struct Answer
    {
        enum Kind
        {
            kText,      // a reply whose "message" is the text
            kNoMessage, // a reply without "message"
            // With kNever the request is kept in State until destruction, and no reply is ever
            // sent for it.
            kNever,     // no reply at all
            kClose,     // no reply: the server closes the connection in the middle of the exchange
        };
        Kind kind = kText;
        std::string text;
    };
    using Responder = std::function<Answer(const std::string& message)>;

    // The listener's handler captures the State, not this, and hands every new connection to
    // Accept; events that are not connections are ignored.
    XpcTestServer(const std::string& serviceName, Responder responder) : mState(std::make_shared<State>())
    {
        namespace xpc = Platform::xpc;
        mState->mResponder = std::move(responder);
        mListener = xpc::connection_create_mach_service(serviceName, xpc::CONNECTION_MACH_SERVICE_LISTENER);
        xpc::connection_set_event_handler(mListener, [state = mState](xpc::object_t event) {
            if (xpc::connection_t peer = xpc::as_connection(event))
                state->Accept(state, peer);
        });
        xpc::connection_resume(mListener);
    }

    ~XpcTestServer()
    {
        namespace xpc = Platform::xpc;
        // The listener is cancelled first, so no new peer is accepted while the known ones are
        // taken out below.
        xpc::connection_cancel(mListener);
        xpc::release(mListener);
        std::vector<xpc::connection_t> peers;
        {
            // Peers are swapped out under the lock but cancelled after it is released, so a peer
            // handler that takes the mutex during cancellation cannot block on this destructor.
            std::lock_guard<std::mutex> lock(mState->mMutex);
            peers.swap(mState->mPeers);
            // Releases the requests held for kNever answers.
            mState->mHeld.clear();
        }
        for (xpc::connection_t& peer : peers)
        {
            xpc::connection_cancel(peer);
            xpc::release(peer);
        }
    }

    XpcTestServer(const XpcTestServer&) = delete;
    XpcTestServer& operator=(const XpcTestServer&) = delete;

    std::vector<Request> Requests() const
    {
        std::lock_guard<std::mutex> lock(mState->mMutex);
        return mState->mRequests;
    }

    // Connections accepted so far.
    std::size_t PeerCount() const
    {
        std::lock_guard<std::mutex> lock(mState->mMutex);
        return mState->mPeerCount;
    }

    // Connections that have ended, from either side, so far.
    std::size_t EndedPeerCount() const
    {
        std::lock_guard<std::mutex> lock(mState->mMutex);
        return mState->mEndedPeerCount;
    }

    // Waits until count connections have ended; false after a generous limit.
    bool WaitForEndedPeers(std::size_t count) const
    {
        std::unique_lock<std::mutex> lock(mState->mMutex);
        // wait_for with a predicate checks before sleeping, so a count already reached returns
        // true at once; at the timeout it returns the predicate's value.
        return mState->mChanged.wait_for(lock, std::chrono::seconds(20),
                                         [&] { return mState->mEndedPeerCount >= count; });
    }

    // Waits until count requests have arrived; false after a generous limit.
    bool WaitForRequests(std::size_t count) const
    {
        std::unique_lock<std::mutex> lock(mState->mMutex);
        return mState->mChanged.wait_for(lock, std::chrono::seconds(20),
                                         [&] { return mState->mRequests.size() >= count; });
    }

    // Waits until a request with this message text has arrived; false after a generous limit.
    bool WaitForMessage(const std::string& message) const
    {
        std::unique_lock<std::mutex> lock(mState->mMutex);
        // Every wake-up rescans all recorded requests, so a matching request recorded before the
        // call also counts.
        return mState->mChanged.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const Request& request : mState->mRequests)
                if (request.message == message)
                    return true;
            return false;
        });
    }

private:
    // Shared with the connections' handlers, which may still run while the server goes.
    struct State
    {
        // self is the State pointer the listener handler owns; the peer handler copies it so State
        // outlives the server object for as long as the peer is alive.
        void Accept(const std::shared_ptr<State>& self, const Platform::xpc::connection_t& peer)
        {
            namespace xpc = Platform::xpc;
            // The handler holds the peer only weakly, because a strong capture would form a cycle
            // between the connection and its own handler.
            std::weak_ptr<xpc::Connection> weakPeer = peer;
            xpc::connection_set_event_handler(peer, [self, weakPeer](xpc::object_t event) {
                // An invalid connection counts as ended; as it is not a dictionary, the type check
                // below then returns.
                if (event == xpc::ERROR_CONNECTION_INVALID)
                    self->Ended();
                if (xpc::get_type(event) != xpc::TYPE_DICTIONARY)
                    return;
                if (xpc::connection_t current = weakPeer.lock())
                    self->Receive(current, event);
            });
            {
                // Recording happens before resume, so the peer count is raised before any Ended
                // call for this peer.
                std::lock_guard<std::mutex> lock(mMutex);
                mPeers.push_back(peer);
                ++mPeerCount;
            }
            xpc::connection_resume(peer);
        }

        void Ended()
        {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                ++mEndedPeerCount;
            }
            // Notifying after the lock is released lets woken waiters take the mutex at once.
            mChanged.notify_all();
        }

        void Receive(const Platform::xpc::connection_t& peer, const Platform::xpc::object_t& request)
        {
            namespace xpc = Platform::xpc;
            Request received;
            // Only a non-null result sets a flag, so an absent key leaves the field at its
            // default.
            if (const char* source = xpc::dictionary_get_string(request, HelperProtocol::kSourceKey))
            {
                received.sourceIsString = true;
                received.source = source;
            }
            std::size_t length = 0;
            if (const void* bytes = xpc::dictionary_get_data(request, HelperProtocol::kMessageKey, &length))
            {
                received.messageIsData = true;
                received.message.assign(static_cast<const char*>(bytes), length);
            }
            // length is reused from the message lookup; a present authorization is copied with its
            // exact byte count.
            if (const void* bytes = xpc::dictionary_get_data(request, HelperProtocol::kAuthorizationKey, &length))
                received.authorization = std::string(static_cast<const char*>(bytes), length);
            // The responder runs before the lock is taken, so a slow responder does not hold up
            // the public methods; it gets an empty string when the message was absent.
            const Answer answer = mResponder(received.message);
            // A request that expects no reply gets a null reply and is only recorded.
            xpc::object_t reply = xpc::dictionary_create_reply(request);
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mRequests.push_back(received);
                if (reply && answer.kind == Answer::kNever)
                    mHeld.push_back(request);
            }
            mChanged.notify_all();
            // kClose cancels after recording and notifying, so a test can see the request before
            // the connection ends.
            if (answer.kind == Answer::kClose)
                xpc::connection_cancel(peer);
            if (!reply || answer.kind == Answer::kNever || answer.kind == Answer::kClose)
                return;
            if (answer.kind == Answer::kText)
                xpc::dictionary_set_data(reply, HelperProtocol::kMessageKey, answer.text.data(), answer.text.size());
            else
                xpc::dictionary_set_string(reply, "note", "no message here");
            xpc::connection_send_message(peer, reply);
        }

        Responder mResponder;
        std::mutex mMutex;
        std::condition_variable mChanged;
        std::vector<Platform::xpc::connection_t> mPeers;
        // Accepted peers ever, while mPeers keeps their connections alive until destruction.
        std::size_t mPeerCount = 0;
        std::size_t mEndedPeerCount = 0;
        // Requests answered kNever, kept until the destructor clears them.
        std::vector<Platform::xpc::object_t> mHeld;
        std::vector<Request> mRequests;
    };

    std::shared_ptr<State> mState;
    Platform::xpc::connection_t mListener;
};
} // namespace Velmora::Testing
