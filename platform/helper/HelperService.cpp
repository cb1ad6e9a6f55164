/*
 * Runs the root helper service. It listens on the helper's service socket, admits peer connections
 * per user, and routes each dictionary request by its type to a grant or install handler. It quits
 * after mIdleTime with no activity and no running request. Listener and peer events arrive on
 * other threads and share mPeers, mLastActivity, mRequestsRunning and mListenerFailed under
 * mMutex, while Run's loop polls them every 100 ms. An install first redeems a one-time
 * authorization that root granted earlier, then stages a copy of the image, checks it, attaches it
 * and runs the package installer, one install at a time.
 */
#include "platform/helper/HelperService.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "platform/authorization/HelperInstallation.h"
#include "platform/helper/AttachedImage.h"
#include "platform/helper/ImageCheck.h"
#include "platform/helper/PackageInstallRun.h"
#include "platform/helper/RootLog.h"
#include "platform/helper/StagedImage.h"
#include "platform/protocol/HelperProtocol.h"
#include "platform/system/PlatformPaths.h"
#include "platform/system/UnixSocket.h"

namespace xpc = Velmora::Platform::xpc;
namespace HelperInstallation = Velmora::Platform::HelperInstallation;
namespace HelperProtocol = Velmora::HelperProtocol;

namespace Velmora::Helper
{
namespace
{
// Updaters talk to the helper one at a time; a few more connections are tolerated.
constexpr std::size_t kMaxPeersPerUser = 4;
// How long a peer may stay silent before it is dropped.
constexpr auto kSilencePermitted = std::chrono::seconds(5);

// Writes our pid for the blessing service, which stops a helper that is not current.
class PidFile
{
public:
    // The pid file records this pid with the served user; a failed write is only printed, and the
    // service still runs.
    PidFile(int socketsFolder, uid_t servedUser) : mSocketsFolder(socketsFolder)
    {
        std::string error;
        if (!HelperInstallation::WritePidFile(mSocketsFolder, {::getpid(), servedUser}, &error))
            std::cerr << "UpdaterHelper: " << error << '\n';
    }
    ~PidFile()
    {
        // The file is removed only while it still names this process, so a helper that took over
        // keeps its entry.
        if (HelperInstallation::ReadPidFile(mSocketsFolder).pid == ::getpid())
            ::unlinkat(mSocketsFolder, HelperInstallation::PidFilePath().filename().c_str(), 0);
    }
    PidFile(const PidFile&) = delete;
    PidFile& operator=(const PidFile&) = delete;

private:
    int mSocketsFolder;
};

std::string Text(const xpc::object_t& message, const char* key)
{
    std::size_t length = 0;
    const void* bytes = xpc::dictionary_get_data(message, key, &length);
    // A missing key gives an empty string, a length Grant never stores, so Redeem refuses it as
    // unknown.
    return bytes ? std::string(static_cast<const char*>(bytes), length) : std::string();
}

// "connection of uid U (pid P)", for the root log.
std::string PeerName(const xpc::connection_t& peer)
{
    return "connection of uid " + std::to_string(xpc::connection_get_euid(peer)) + " (pid " +
           std::to_string(xpc::connection_get_pid(peer)) + ")";
}
} // namespace

// True when the service's socket leads to this process: then the pid file may name us.
bool HelperService::OwnsServiceSocket()
{
    std::string error;
    // Connecting to the service's own socket and reading the listener's pid shows whether this
    // process or another one listens at that path.
    const Velmora::Platform::FileDescriptor socket = Velmora::Platform::UnixSocket::Connect(
        Velmora::Platform::ServiceSocketPath(Velmora::Platform::kHelperLabel), &error);
    Velmora::Platform::UnixSocket::PeerCredentials listener;
    return socket.Valid() && Velmora::Platform::UnixSocket::ReadPeerCredentials(socket.Get(), &listener) &&
           listener.pid == ::getpid();
}

HelperService::HelperService(std::chrono::seconds idleTime, uid_t servedUser)
    : mIdleTime(idleTime),
      mServedUser(servedUser),
      mHelperToolsFolder(HelperInstallation::OpenHelperToolsFolder(false, &mFolderError)),
      mSocketsFolder(HelperInstallation::OpenSocketsFolder(true, &mFolderError)),
      mPeerCheck(mHelperToolsFolder.Get()),
      mLastActivity(Clock::now())
{
}

int HelperService::Run()
{
    if (!mHelperToolsFolder.Valid() || !mSocketsFolder.Valid())
    {
        std::cerr << "UpdaterHelper: " << mFolderError << '\n';
        return 1;
    }
    // Leftover staged copies are cleared before listening, so no earlier image remains when
    // requests start.
    StagedImage::RemoveLeftovers(mHelperToolsFolder.Get());
    xpc::connection_t listener =
        xpc::connection_create_mach_service(Velmora::Platform::kHelperLabel, xpc::CONNECTION_MACH_SERVICE_LISTENER);
    xpc::connection_set_event_handler(listener, [this](xpc::object_t event) { OnListenerEvent(event); });
    xpc::connection_resume(listener);

    // This is checked after resume, once the listener is set up. If another process answers at the
    // path, the helper stops with status 1 before writing any pid file.
    if (!OwnsServiceSocket())
    {
        std::cerr << "UpdaterHelper: cannot listen on "
                  << Velmora::Platform::ServiceSocketPath(Velmora::Platform::kHelperLabel).string() << '\n';
        xpc::connection_cancel(listener);
        return 1;
    }
    RootLog::Write("started for uid " + std::to_string(mServedUser));
    int status = 0;
    {
        // The pid file lives only inside this block, so it is removed before the listener is torn
        // down.
        PidFile pidFile(mSocketsFolder.Get(), mServedUser);
        sigset_t termination;
        sigemptyset(&termination);
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
            sigaddset(&termination, signal);
        // Each wait lasts at most 100 ms, so silence and idleness are checked about ten times a
        // second, and a pending SIGTERM, SIGINT or SIGHUP ends the loop at once.
        const timespec tick{0, 100 * 1000 * 1000};
        for (;;)
        {
            if (::sigtimedwait(&termination, nullptr, &tick) > 0)
                break;
            const Clock::time_point now = Clock::now();
            std::lock_guard<std::mutex> lock(mMutex);
            if (mListenerFailed)
            {
                std::cerr << "UpdaterHelper: cannot listen on "
                          << Velmora::Platform::ServiceSocketPath(Velmora::Platform::kHelperLabel).string() << '\n';
                status = 1;
                break;
            }
            DropSilentPeers(now);
            // Idle time ends the helper only while no authorized request runs. With mIdleTime 30 s
            // and the last activity 31 s ago, the loop waits until mRequestsRunning is back to 0.
            if (mRequestsRunning == 0 && now - mLastActivity >= mIdleTime)
                break;
        }
    }

    xpc::connection_cancel(listener);
    xpc::release(listener); // waits for the listener's thread, which removes the socket
    // Peers are moved out under the lock and cancelled after it is released, leaving mPeers empty.
    std::map<xpc::connection_t, Peer> peers;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        peers.swap(mPeers);
    }
    for (const auto& peer : peers)
        xpc::connection_cancel(peer.first);
    return status;
}

void HelperService::OnListenerEvent(const xpc::object_t& event)
{
    xpc::connection_t peer = xpc::as_connection(event);
    std::lock_guard<std::mutex> lock(mMutex);
    if (!peer)
    {
        // Any event that is not a connection is ignored, except the invalid-connection error,
        // which Run's loop reports before exiting.
        if (event == xpc::ERROR_CONNECTION_INVALID)
            mListenerFailed = true;
        return;
    }
    const uid_t user = xpc::connection_get_euid(peer);
    std::size_t held = 0;
    for (const auto& other : mPeers)
        held += other.second.user == user ? 1 : 0;
    std::string refusal;
    // Root's connections come from blessing and granting, which need no recorded program.
    if (!Serves(user) || held >= kMaxPeersPerUser ||
        (user != 0 && !mPeerCheck.Allows(xpc::connection_get_pid(peer), user, &refusal)))
    {
        RootLog::Write(PeerName(peer) + " refused: " +
                       (!Serves(user)              ? "this helper serves another user"
                        : held >= kMaxPeersPerUser ? "too many connections of this user"
                                                   : refusal));
        xpc::connection_cancel(peer);
        return;
    }
    const Clock::time_point now = Clock::now();
    // Only root's connections count as activity when they arrive; other users keep the helper
    // alive only through their requests.
    if (user == 0)
        mLastActivity = now;
    // A new peer has kSilencePermitted to send its first request before DropSilentPeers cancels
    // it.
    mPeers[peer] = Peer{user, now + kSilencePermitted};
    // The handler holds only a weak pointer, so it does not keep its own connection alive, and
    // events arriving after the connection is gone are dropped.
    xpc::connection_set_event_handler(peer, [this, weak = std::weak_ptr<xpc::Connection>(peer)](xpc::object_t event) {
        if (xpc::connection_t self = weak.lock())
            OnPeerEvent(self, event);
    });
    xpc::connection_resume(peer);
}

void HelperService::OnPeerEvent(const xpc::connection_t& peer, const xpc::object_t& event)
{
    // Any event that is not a dictionary removes the peer.
    if (xpc::get_type(event) != xpc::TYPE_DICTIONARY)
    {
        Forget(peer);
        return;
    }
    xpc::object_t reply = xpc::dictionary_create_reply(event);
    if (!reply)
        return; // a request nobody waits for runs nothing
    // Marking the peer as answering keeps DropSilentPeers from cancelling it during a long
    // install; clearing the mark afterwards restarts its silence window.
    SetAnswering(peer, true);
    const std::string answer = Answer(peer, event);
    if (HelperProtocol::IsRefusal(answer))
        RootLog::Write("request of " + PeerName(peer) + " " + answer);
    xpc::dictionary_set_data(reply, HelperProtocol::kMessageKey, answer.data(), answer.size());
    xpc::connection_send_message(peer, reply);
    SetAnswering(peer, false);
}

// The requests the helper serves: who may send each, whether it needs a one-time
// authorization granted for its type, and what serves it.
const HelperService::Route& HelperService::RouteOf(HelperProtocol::RequestType type)
{
    using HelperProtocol::RequestType;
    // Each route gives the request type, who may send it, the refusal for others, whether it needs
    // a one-time authorization, and its handler.
    static const Route routes[] = {
        {RequestType::kGrant, Sender::kRoot, "only root grants authorizations", false, &HelperService::AnswerGrant},
        {RequestType::kInstall, Sender::kRecordedUpdater, nullptr, true, &HelperService::AnswerInstall},
    };
    return *std::find_if(std::begin(routes), std::end(routes), [type](const Route& r) { return r.type == type; });
}

std::string HelperService::Answer(const xpc::connection_t& peer, const xpc::object_t& message)
{
    // The user is checked again on each request, not only when the peer connected.
    if (!Serves(xpc::connection_get_euid(peer)))
        return HelperProtocol::Refusal("this helper serves another user");
    const std::optional<HelperProtocol::RequestType> type =
        HelperProtocol::RequestTypeNamed(xpc::dictionary_get_string(message, HelperProtocol::kRequestTypeKey));
    if (!type)
        return HelperProtocol::Refusal("the request names no type the helper serves");
    const Route& route = RouteOf(*type);
    if (std::string refusal = SenderRefusal(route, peer); !refusal.empty())
        return refusal;
    std::size_t length = 0;
    // Only the presence of an authorization is checked here; the token itself is judged when the
    // handler redeems it.
    if (route.needsAuthorization &&
        xpc::dictionary_get_data(message, HelperProtocol::kAuthorizationKey, &length) == nullptr)
        return HelperProtocol::Refusal("the request carries no authorization");
    // Calls the route's handler as a member function of this service.
    return (this->*route.handler)(peer, message);
}

// Empty when the peer may send the route's requests; the refusal otherwise.
std::string HelperService::SenderRefusal(const Route& route, const xpc::connection_t& peer)
{
    const uid_t user = xpc::connection_get_euid(peer);
    if (route.sender == Sender::kRoot)
        return user == 0 ? std::string() : HelperProtocol::Refusal(route.othersRefused);
    // A recorded updater, checked again: the process may have become another program
    // since it connected.
    std::string refusal;
    return mPeerCheck.Allows(xpc::connection_get_pid(peer), user, &refusal) ? std::string() : refusal;
}

std::string HelperService::AnswerGrant(const xpc::connection_t&, const xpc::object_t& message)
{
    std::string refusal;
    const std::optional<GrantRequest> grant = RequestPolicy::ReadGrant(message, &refusal);
    if (!grant)
        return refusal;
    // A grant is refused for a user this helper does not serve, so no token is stored for another
    // user.
    if (!Serves(grant->user))
        return HelperProtocol::Refusal("this helper serves another user");
    // Grants are accepted only for request types that will redeem them, which in routes means
    // kInstall.
    if (!RouteOf(grant->authorizes).needsAuthorization)
        return HelperProtocol::Refusal("the grant is for a request that takes no authorization");
    const Clock::time_point now = Clock::now();
    if (!mAuthorizations.Grant(grant->token, grant->user, grant->authorizes, grant->imageSha256, now))
        return HelperProtocol::Refusal("the authorization is malformed");
    std::lock_guard<std::mutex> lock(mMutex);
    // A successful grant counts as activity, so the helper stays up for the install that follows.
    mLastActivity = now;
    return HelperProtocol::kSuccessReply;
}

std::string HelperService::AnswerInstall(const xpc::connection_t& peer, const xpc::object_t& message)
{
    std::string refusal;
    const std::optional<InstallRequest> request = RequestPolicy::ReadInstall(message, &refusal);
    if (!request)
        return refusal;
    // The authorization was made for one image: this request's, whose copy must hash to it.
    if (!mAuthorizations.Redeem(Text(message, HelperProtocol::kAuthorizationKey), xpc::connection_get_euid(peer),
                                HelperProtocol::RequestType::kInstall, request->sha256, Clock::now(), &refusal))
        return refusal;

    // An authorized request keeps the helper until it is answered.
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The running count keeps Run's idle check from ending the helper while this install is
        // under way.
        ++mRequestsRunning;
    }
    const std::string install = "install for " + PeerName(peer) + " of " + Text(message, HelperProtocol::kMessageKey);
    std::string result;
    // The peer is being answered meanwhile, so it is not dropped as silent; an install that
    // never ends must not hold every later request forever.
    if (std::unique_lock<std::timed_mutex> turn(mInstalling, kInstallWait); turn.owns_lock())
    {
        RootLog::Write(install + " started");
        result = InstallImage(*request);
        RootLog::Write(install + (result == HelperProtocol::kSuccessReply ? " succeeded" : " failed: " + result));
    }
    else
    {
        // The wait for mInstalling timed out, so the install in progress is left running and this
        // request is refused.
        result = "refused: another install is still running";
    }
    std::lock_guard<std::mutex> lock(mMutex);
    --mRequestsRunning;
    // Finishing counts as activity, so the idle period starts from the end of the install.
    mLastActivity = Clock::now();
    return result;
}

// Installs from root's own copy of the image, checked before anything else is done
// with it; the copy and its mount point go whatever happens.
std::string HelperService::InstallImage(const InstallRequest& request)
{
    std::string error;
    StagedImage copy;
    // The checks and the install use the staged copy, not the caller's descriptor, so the file
    // checked is the file installed.
    if (!copy.Copy(mHelperToolsFolder.Get(), request.image.Get(), &error))
        return "cannot copy the disk image: " + error;
    const std::string refusal = ImageCheck::Refusal(copy, request, ImageCheck::TrustedKeys(mHelperToolsFolder.Get()));
    // Any non-empty text from ImageCheck is returned as the answer, and nothing is attached.
    if (!refusal.empty())
        return refusal;
    // volume is declared after copy and so destroyed first: the image is detached before its
    // staged copy goes.
    AttachedImage volume;
    if (!volume.Attach(copy.Descriptor(), &error))
        return "cannot attach the disk image: " + error;
    const Velmora::Platform::FileDescriptor package = volume.OpenPackage(&error);
    if (!package.Valid())
        return error;
    return PackageInstallRun::Run(mHelperToolsFolder.Get(), package.Get());
}

void HelperService::SetAnswering(const xpc::connection_t& peer, bool answering)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto known = mPeers.find(peer);
    if (known == mPeers.end())
        return;
    known->second.answering = answering;
    // Every change of state resets the silence window, so a peer has kSilencePermitted after each
    // answer.
    known->second.silenceEnds = Clock::now() + kSilencePermitted;
}

void HelperService::DropSilentPeers(Clock::time_point now)
{
    // Peers are only cancelled here, not erased; erasing happens in Forget.
    for (const auto& peer : mPeers)
        if (!peer.second.answering && now >= peer.second.silenceEnds)
            xpc::connection_cancel(peer.first);
}

void HelperService::Forget(const xpc::connection_t& peer)
{
    // Cancelling comes before mMutex is taken, so the lock is not held while the connection is
    // cancelled.
    xpc::connection_cancel(peer);
    std::lock_guard<std::mutex> lock(mMutex);
    mPeers.erase(peer);
}
} // namespace Velmora::Helper
