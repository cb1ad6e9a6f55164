#pragma once

#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/xpc/Xpc.h"

namespace Velmora::PlatformTesting
{
namespace xpc = Platform::xpc;

// A listener for a mach service. By default it answers each request with its
// "message" data prefixed by "echo:", followed by " file:" and the contents of the
// file its "file" descriptor holds, when it has one; a test can instead close the connection on the
// first requests, or hold requests without answering. A request whose message is
// "throw:bad_alloc", "throw:runtime_error" or "throw:int" makes the handler throw that.
class EchoService
{
public:
    enum class Behaviour
    {
        kEcho,
        kCloseFirstRequest, // closes the connection of the first request, echoes later ones
        kNeverAnswer,
        kThrowOnFirstPeer, // the listener's handler throws for the first peer, echoes later ones
    };

    EchoService(const std::string& service, Behaviour behaviour) : mBehaviour(behaviour)
    {
        mListener = xpc::connection_create_mach_service(service, xpc::CONNECTION_MACH_SERVICE_LISTENER);
        xpc::connection_set_event_handler(mListener, [this](xpc::object_t event) { OnPeer(event); });
        xpc::connection_resume(mListener);
    }

    ~EchoService()
    {
        xpc::connection_cancel(mListener);
        xpc::release(mListener);
        std::set<xpc::connection_t> peers;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            peers.swap(mPeers);
        }
        for (const xpc::connection_t& peer : peers)
            xpc::connection_cancel(peer);
    }

    EchoService(const EchoService&) = delete;
    EchoService& operator=(const EchoService&) = delete;

    int RequestsReceived() const { return mRequests; }
    int PeersClosed() const { return mPeersClosed; }

private:
    void OnPeer(const xpc::object_t& event)
    {
        xpc::connection_t peer = xpc::as_connection(event);
        if (!peer)
            return;
        if (mBehaviour == Behaviour::kThrowOnFirstPeer && ++mPeersSeen == 1)
            throw std::bad_alloc();
        std::weak_ptr<xpc::Connection> weak = peer;
        xpc::connection_set_event_handler(peer, [this, weak](xpc::object_t message) {
            if (xpc::connection_t self = weak.lock())
                OnMessage(self, message);
        });
        std::lock_guard<std::mutex> lock(mMutex);
        mPeers.insert(peer);
        xpc::connection_resume(peer);
    }

    void OnMessage(const xpc::connection_t& peer, const xpc::object_t& message)
    {
        if (xpc::get_type(message) != xpc::TYPE_DICTIONARY)
        {
            ++mPeersClosed;
            return;
        }
        const int request = ++mRequests;
        std::size_t length = 0;
        const void* bytes = xpc::dictionary_get_data(message, "message", &length);
        const std::string received = bytes ? std::string(static_cast<const char*>(bytes), length) : "";
        if (received == "throw:bad_alloc")
            throw std::bad_alloc();
        if (received == "throw:runtime_error")
            throw std::runtime_error("handler failed");
        if (received == "throw:int")
            throw 7;
        if (mBehaviour == Behaviour::kNeverAnswer)
            return;
        if (mBehaviour == Behaviour::kCloseFirstRequest && request == 1)
        {
            xpc::connection_cancel(peer);
            return;
        }
        xpc::object_t reply = xpc::dictionary_create_reply(message);
        if (!reply)
            return;
        const std::string text = "echo:" + received + FileText(message);
        xpc::dictionary_set_data(reply, "message", text.data(), text.size());
        xpc::connection_send_message(peer, reply);
    }

    static std::string FileText(const xpc::object_t& message)
    {
        const int file = xpc::dictionary_dup_fd(message, "file");
        if (file < 0)
            return std::string();
        char buffer[256];
        const ssize_t n = ::pread(file, buffer, sizeof(buffer), 0);
        ::close(file);
        return " file:" + std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    }

    const Behaviour mBehaviour;
    xpc::connection_t mListener;
    std::mutex mMutex;
    std::set<xpc::connection_t> mPeers;
    std::atomic<int> mRequests{0};
    std::atomic<int> mPeersClosed{0};
    std::atomic<int> mPeersSeen{0};
};
} // namespace Velmora::PlatformTesting
