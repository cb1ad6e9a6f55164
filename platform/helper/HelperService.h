#pragma once

#include <chrono>
#include <mutex>
#include <set>

#include "platform/Xpc.h"
#include "platform/helper/PeerCheck.h"
#include "platform/helper/RequestPolicy.h"

// Serves the helper's mach service until it has had no connection for the idle time,
// or a termination signal arrives.
class HelperService
{
public:
    explicit HelperService(std::chrono::seconds idleTime);

    // Returns the process's exit status. The caller blocks the termination signals in
    // every thread before calling.
    int Run();

private:
    static bool OwnsServiceSocket();
    void OnListenerEvent(const Velmora::Platform::xpc::object_t& event);
    void OnPeerEvent(const Velmora::Platform::xpc::connection_t& peer, const Velmora::Platform::xpc::object_t& event);
    std::string Answer(const Velmora::Platform::xpc::connection_t& peer,
                       const Velmora::Platform::xpc::object_t& message) const;
    void Forget(const Velmora::Platform::xpc::connection_t& peer);
    bool IdleLongEnough();

    const std::chrono::seconds mIdleTime;
    const RequestPolicy mPolicy;
    mutable PeerCheck mPeerCheck;

    std::mutex mMutex;
    std::set<Velmora::Platform::xpc::connection_t> mPeers;
    std::chrono::steady_clock::time_point mLastActivity;
    bool mListenerFailed = false;
};
