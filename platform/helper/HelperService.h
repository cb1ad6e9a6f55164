#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "platform/helper/FreshAuthorizations.h"
#include "platform/helper/PeerCheck.h"
#include "platform/helper/RequestPolicy.h"
#include "platform/protocol/HelperProtocol.h"
#include "platform/system/FileDescriptor.h"
#include "platform/xpc/Xpc.h"

namespace Velmora::Helper
{
// Serves the helper's mach service for the user whose authorization started it (and for
// root) until nothing authorized has happened for the idle time, or a termination
// signal arrives.
//
// Other users are refused as they connect. Each request is served by its type, as the
// table in RouteOf says: who may send it, whether it needs a one-time authorization and
// what serves it; a request that names no type the helper serves is refused. Root grants
// the authorizations (FreshAuthorizations), each for one type of request. An install
// request comes from a recorded updater with a fresh authorization granted for it, and
// installs only from a copy of the disk image it was handed that root made and checked
// itself (RequestPolicy, StagedImage, ImageCheck, AttachedImage). Every refusal is
// logged. Refused connections and requests do not keep the helper alive, a peer that
// stays silent is dropped, and each user may hold a few connections at most. Installs
// run one at a time (all go to the same target): a request that comes during another
// install waits for it to end, for kInstallWait at most, and is refused after that.
class HelperService
{
public:
    // How long an install request waits for the install before it to end.
    static constexpr std::chrono::minutes kInstallWait{15};

    HelperService(std::chrono::seconds idleTime, uid_t servedUser);

    // Returns the process's exit status. The caller blocks the termination signals in
    // every thread before calling.
    int Run();

private:
    using Clock = std::chrono::steady_clock;
    struct Peer
    {
        uid_t user;
        Clock::time_point silenceEnds; // dropped at this time unless it is being answered
        bool answering = false;
    };

    // Who may send a request.
    enum class Sender
    {
        kRoot,            // root alone
        kRecordedUpdater, // an updater recorded at blessing, run by the served user or root
    };
    using Handler = std::string (HelperService::*)(const Velmora::Platform::xpc::connection_t& peer,
                                                   const Velmora::Platform::xpc::object_t& message);
    // How a request of one type is served.
    struct Route
    {
        Velmora::HelperProtocol::RequestType type;
        Sender sender;
        const char* othersRefused; // the refusal of a sender but root, for Sender::kRoot
        bool needsAuthorization;   // carries a one-time authorization granted for its type
        Handler handler;           // reads the request with its validator and serves it
    };
    static const Route& RouteOf(Velmora::HelperProtocol::RequestType type);

    static bool OwnsServiceSocket();
    bool Serves(uid_t user) const { return user == 0 || user == mServedUser; }
    void OnListenerEvent(const Velmora::Platform::xpc::object_t& event);
    void OnPeerEvent(const Velmora::Platform::xpc::connection_t& peer, const Velmora::Platform::xpc::object_t& event);
    std::string Answer(const Velmora::Platform::xpc::connection_t& peer,
                       const Velmora::Platform::xpc::object_t& message);
    std::string SenderRefusal(const Route& route, const Velmora::Platform::xpc::connection_t& peer);
    std::string AnswerGrant(const Velmora::Platform::xpc::connection_t& peer,
                            const Velmora::Platform::xpc::object_t& message);
    std::string AnswerInstall(const Velmora::Platform::xpc::connection_t& peer,
                              const Velmora::Platform::xpc::object_t& message);
    std::string InstallImage(const InstallRequest& request);
    void SetAnswering(const Velmora::Platform::xpc::connection_t& peer, bool answering);
    void DropSilentPeers(Clock::time_point now);
    void Forget(const Velmora::Platform::xpc::connection_t& peer);

    const std::chrono::seconds mIdleTime;
    const uid_t mServedUser;
    std::string mFolderError;
    const Velmora::Platform::FileDescriptor mHelperToolsFolder;
    const Velmora::Platform::FileDescriptor mSocketsFolder;
    PeerCheck mPeerCheck;
    FreshAuthorizations mAuthorizations;

    std::timed_mutex mInstalling; // held by the install that runs
    std::mutex mMutex;
    std::map<Velmora::Platform::xpc::connection_t, Peer> mPeers;
    Clock::time_point mLastActivity;
    int mRequestsRunning = 0;
    bool mListenerFailed = false;
};
} // namespace Velmora::Helper
