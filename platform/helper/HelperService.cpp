#include "platform/helper/HelperService.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include <boost/filesystem/operations.hpp>

#include "platform/HelperInstallation.h"
#include "platform/PlatformPaths.h"
#include "platform/UnixSocket.h"
#include "platform/helper/PackageInstallRun.h"
#include "platform/helper/PeerCheck.h"

namespace xpc = Velmora::Platform::xpc;
namespace fs = boost::filesystem;

namespace
{
const char* const kMessageKey = "message";
// Updaters talk to the helper one at a time; a few more connections are tolerated.
constexpr std::size_t kMaxPeers = 8;

// Writes our pid for the blessing service, which stops a helper that is not current.
class PidFile
{
public:
    PidFile() : mPath(Velmora::Platform::HelperInstallation::PidFilePath())
    {
        std::ofstream(mPath.string(), std::ios::trunc) << ::getpid() << '\n';
    }
    ~PidFile()
    {
        long written = -1;
        std::ifstream(mPath.string()) >> written;
        boost::system::error_code error;
        if (written == ::getpid())
            fs::remove(mPath, error);
    }
    PidFile(const PidFile&) = delete;
    PidFile& operator=(const PidFile&) = delete;

private:
    fs::path mPath;
};
}  // namespace

// True when the service's socket leads to this process: then the pid file may name us.
bool HelperService::OwnsServiceSocket()
{
    std::string error;
    const int socket =
        Velmora::Platform::UnixSocket::Connect(Velmora::Platform::ServiceSocketPath(Velmora::Platform::kHelperLabel), &error);
    if (socket < 0)
        return false;
    Velmora::Platform::UnixSocket::PeerCredentials listener;
    const bool ours = Velmora::Platform::UnixSocket::ReadPeerCredentials(socket, &listener) && listener.pid == ::getpid();
    ::close(socket);
    return ours;
}

HelperService::HelperService(std::chrono::seconds idleTime)
    : mIdleTime(idleTime), mPolicy(Velmora::Platform::VolumesFolder()), mLastActivity(std::chrono::steady_clock::now())
{
}

int HelperService::Run()
{
    xpc::connection_t listener =
        xpc::connection_create_mach_service(Velmora::Platform::kHelperLabel, xpc::CONNECTION_MACH_SERVICE_LISTENER);
    xpc::connection_set_event_handler(listener, [this](xpc::object_t event) { OnListenerEvent(event); });
    xpc::connection_resume(listener);

    if (!OwnsServiceSocket())
    {
        std::cerr << "UpdaterHelper: cannot listen on "
                  << Velmora::Platform::ServiceSocketPath(Velmora::Platform::kHelperLabel).string() << '\n';
        xpc::connection_cancel(listener);
        return 1;
    }
    int status = 0;
    {
        PidFile pidFile;
        sigset_t termination;
        sigemptyset(&termination);
        for (int signal : {SIGTERM, SIGINT, SIGHUP})
            sigaddset(&termination, signal);
        const timespec tick{0, 100 * 1000 * 1000};
        for (;;)
        {
            if (::sigtimedwait(&termination, nullptr, &tick) > 0)
                break;
            std::lock_guard<std::mutex> lock(mMutex);
            if (mListenerFailed)
            {
                std::cerr << "UpdaterHelper: cannot listen on "
                          << Velmora::Platform::ServiceSocketPath(Velmora::Platform::kHelperLabel).string() << '\n';
                status = 1;
                break;
            }
            if (mPeers.empty() && std::chrono::steady_clock::now() - mLastActivity >= mIdleTime)
                break;
        }
    }

    xpc::connection_cancel(listener);
    xpc::release(listener);  // waits for the listener's thread, which removes the socket
    std::set<xpc::connection_t> peers;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        peers.swap(mPeers);
    }
    for (const xpc::connection_t& peer : peers)
        xpc::connection_cancel(peer);
    return status;
}

void HelperService::OnListenerEvent(const xpc::object_t& event)
{
    xpc::connection_t peer = xpc::as_connection(event);
    std::lock_guard<std::mutex> lock(mMutex);
    mLastActivity = std::chrono::steady_clock::now();
    if (!peer)
    {
        if (event == xpc::ERROR_CONNECTION_INVALID)
            mListenerFailed = true;
        return;
    }
    std::string refusal;
    if (mPeers.size() >= kMaxPeers ||
        !mPeerCheck.Allows(xpc::connection_get_pid(peer), xpc::connection_get_euid(peer), &refusal))
    {
        xpc::connection_cancel(peer);
        return;
    }
    mPeers.insert(peer);
    xpc::connection_set_event_handler(peer, [this, weak = std::weak_ptr<xpc::Connection>(peer)](xpc::object_t event) {
        if (xpc::connection_t self = weak.lock())
            OnPeerEvent(self, event);
    });
    xpc::connection_resume(peer);
}

void HelperService::OnPeerEvent(const xpc::connection_t& peer, const xpc::object_t& event)
{
    if (xpc::get_type(event) != xpc::TYPE_DICTIONARY)
    {
        Forget(peer);
        return;
    }
    xpc::object_t reply = xpc::dictionary_create_reply(event);
    if (!reply)
        return;  // a request nobody waits for runs nothing
    const std::string answer = Answer(peer, event);
    xpc::dictionary_set_data(reply, kMessageKey, answer.data(), answer.size());
    xpc::connection_send_message(peer, reply);
}

std::string HelperService::Answer(const xpc::connection_t& peer, const xpc::object_t& message) const
{
    std::string refusal;
    // Checked again: the process may have become another program since it connected.
    if (!mPeerCheck.Allows(xpc::connection_get_pid(peer), xpc::connection_get_euid(peer), &refusal))
        return refusal;
    std::size_t length = 0;
    const void* bytes = xpc::dictionary_get_data(message, kMessageKey, &length);
    if (bytes == nullptr)
        return "refused: the request has no \"message\" data";
    const int package = mPolicy.OpenRequestedPackage(std::string(static_cast<const char*>(bytes), length), &refusal);
    if (package < 0)
        return refusal;
    const std::string result = PackageInstallRun::Run(package);
    ::close(package);
    return result;
}

void HelperService::Forget(const xpc::connection_t& peer)
{
    xpc::connection_cancel(peer);
    std::lock_guard<std::mutex> lock(mMutex);
    mPeers.erase(peer);
    mLastActivity = std::chrono::steady_clock::now();
}
