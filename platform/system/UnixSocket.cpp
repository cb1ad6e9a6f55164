/*
 * Wraps Unix domain stream sockets. MakeAddress builds the sockaddr_un that both Connect and
 * Listen use. Describe turns the errno of a failed call into a message, so it must run straight
 * after that call. Listen calls Connect to probe a socket file already at the path: it removes the
 * file only when nothing answers, so a live service is never displaced. SendWithDescriptors
 * attaches the descriptors to its first sendmsg only, then hands any bytes not yet sent to
 * WriteAll.
 */
#include "platform/system/UnixSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/filesystem/operations.hpp>

#include "basictools/DescriptorWrite.h"

namespace fs = boost::filesystem;

namespace Velmora::Platform::UnixSocket
{
namespace
{
bool MakeAddress(const fs::path& path, sockaddr_un* address, std::string* error)
{
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    const std::string text = path.string();
    // The path and its terminating NUL must both fit in sun_path. On Linux sun_path holds 108
    // bytes, so a 107-character path fits and a 108-character one is refused. Empty text is
    // refused as well.
    if (text.empty() || text.size() >= sizeof(address->sun_path))
    {
        *error = "socket path too long: " + text;
        return false;
    }
    // Copying size + 1 bytes takes the terminator along. Since the text is not empty, sun_path
    // never starts with NUL, which on Linux would name an abstract socket rather than a file.
    std::memcpy(address->sun_path, text.c_str(), text.size() + 1);
    return true;
}

std::string Describe(const std::string& what, const fs::path& path)
{
    return what + " " + path.string() + ": " + std::strerror(errno);
}
} // namespace

FileDescriptor Connect(const fs::path& path, std::string* error)
{
    sockaddr_un address;
    if (!MakeAddress(path, &address, error))
        return FileDescriptor();
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.Valid())
    {
        *error = Describe("cannot create a socket for", path);
        return socket;
    }
    // A connect interrupted by a signal is tried again rather than reported as a failure.
    int rc;
    do
        rc = ::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    while (rc < 0 && errno == EINTR);
    if (rc < 0)
    {
        *error = Describe("cannot connect to", path);
        return FileDescriptor();
    }
    return socket;
}

FileDescriptor Listen(const fs::path& path, std::string* error)
{
    sockaddr_un address;
    if (!MakeAddress(path, &address, error))
        return FileDescriptor();

    boost::system::error_code fsError;
    const fs::path folder = path.parent_path();
    // create_directories may make several levels of folders, but the chmod below sets 0755 on the
    // last of them only.
    if (!fs::exists(folder, fsError))
    {
        fs::create_directories(folder, fsError);
        if (fsError)
        {
            *error = "cannot create " + folder.string() + ": " + fsError.message();
            return FileDescriptor();
        }
        ::chmod(folder.c_str(), 0755);
    }

    struct stat existing;
    // lstat does not follow a link at path, so a link counts as "not a socket" and is refused.
    if (::lstat(path.c_str(), &existing) == 0)
    {
        if (!S_ISSOCK(existing.st_mode))
        {
            *error = path.string() + " exists and is not a socket";
            return FileDescriptor();
        }
        std::string ignored;
        // The probe succeeds only when a process is accepting at path. If it fails, the file is
        // stale and is unlinked, because bind would fail on an existing file.
        if (Connect(path, &ignored).Valid())
        {
            *error = "a service already listens at " + path.string();
            return FileDescriptor();
        }
        ::unlink(path.c_str());
    }

    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.Valid())
    {
        *error = Describe("cannot create a socket for", path);
        return socket;
    }
    if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0)
    {
        *error = Describe("cannot bind", path);
        return FileDescriptor();
    }
    ::chmod(path.c_str(), 0666);
    // The chmod to 0666 before this line lets any local user connect. Up to 16 pending connections
    // may queue. If listen fails, the bound file is removed so that no stale socket is left
    // behind.
    if (::listen(socket.Get(), 16) < 0)
    {
        *error = Describe("cannot listen at", path);
        ::unlink(path.c_str());
        return FileDescriptor();
    }
    return socket;
}

bool ReadPeerCredentials(int socket, PeerCredentials* credentials)
{
    ucred peer{};
    socklen_t length = sizeof(peer);
    // SO_PEERCRED reports the peer as it was at connect time. The length check makes sure the
    // whole ucred was filled.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) < 0 || length != sizeof(peer))
        return false;
    credentials->pid = peer.pid;
    credentials->uid = peer.uid;
    return true;
}

bool SendWithDescriptors(int socket, std::string_view bytes, const std::vector<int>& descriptors)
{
    if (descriptors.empty())
        return WriteAll(socket, bytes, WriteBy::kSend);
    // Ancillary data needs at least one byte of ordinary data to travel with it.
    if (bytes.empty())
        return false;
    // CMSG_SPACE adds the header and alignment padding to the descriptor payload; for two
    // descriptors the payload is 8 bytes.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * descriptors.size()), 0);
    iovec data{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr header{};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    // Only the numbers are copied here. The kernel gives the receiver its own descriptors, and the
    // caller's stay open.
    std::memcpy(CMSG_DATA(rights), descriptors.data(), sizeof(int) * descriptors.size());
    ssize_t n;
    // MSG_NOSIGNAL makes a vanished peer fail with EPIPE instead of raising SIGPIPE.
    do
        n = ::sendmsg(socket, &header, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    // sendmsg may send only part of the bytes, and the descriptors went with that first part. For
    // example, if 60 of 100 bytes were sent, WriteAll sends the last 40. A return of 0 counts as
    // failure.
    return n > 0 && WriteAll(socket, bytes.substr(static_cast<std::size_t>(n)), WriteBy::kSend);
}
} // namespace Velmora::Platform::UnixSocket
