#include "platform/xpc/XpcConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/system/FileDescriptor.h"
#include "platform/system/PlatformPaths.h"
#include "platform/system/UnixSocket.h"
#include "platform/xpc/XpcFrame.h"

namespace fs = boost::filesystem;

namespace Velmora::Platform::xpc
{
using Velmora::Platform::FileDescriptor;

// The part of a connection shared by its handle and its thread: the thread's loop, and
// what callers hand it (messages, signals, a cancel, the event handler). Everything but
// the fields under mMutex is touched by the connection's thread only; that holds for
// the fields of ListenerCore and StreamCore too, which say what the socket is for.
class ConnectionCore : public std::enable_shared_from_this<ConnectionCore>
{
public:
    virtual ~ConnectionCore() = default;
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    void SetEventHandler(handler_t handler)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mCancelled)
            mEventHandler = std::move(handler);
    }

    UnixSocket::PeerCredentials Credentials() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPeer;
    }

    void Resume()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mThread.joinable() || mClosing)
            return;
        Prepare();
        mThread = std::thread([self = shared_from_this()] { self->Run(); });
    }

    void Enqueue(const object_t& message, handler_t replyHandler)
    {
        Outgoing item;
        item.replyHandler = std::move(replyHandler);
        if (const DictionaryObject* dictionary = AsDictionary(message))
        {
            item.kind = dictionary->kind == MessageKind::kReply ? MessageKind::kReply
                        : item.replyHandler                     ? MessageKind::kExpectsReply
                                                                : MessageKind::kMessage;
            std::vector<int> descriptors;
            item.frame = EncodeFrame(*dictionary, item.kind, &descriptors);
            // Held by the message until it is sent, whatever the sender does with its dictionary.
            for (int descriptor : descriptors)
                item.descriptors.emplace_back(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
            const bool held = std::all_of(item.descriptors.begin(), item.descriptors.end(),
                                          [](const FileDescriptor& descriptor) { return descriptor.Valid(); });
            if (!held || item.descriptors.size() > kMaxFrameDescriptors)
                item.frame.clear();
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mOutgoing.push_back(std::move(item));
        }
        Wake();
    }

    void Signal(object_t event)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mSignals.push_back(std::move(event));
        }
        Wake();
    }

    void Cancel()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mCancelRequested = true;
        }
        Wake();
    }

    // Called by the handle's destructor: cancels, and ends the thread.
    void Close()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mCancelRequested = true;
            mClosing = true;
        }
        Wake();
        if (!mThread.joinable())
            return;
        if (mThread.get_id() == std::this_thread::get_id())
            mThread.detach();
        else
            mThread.join();
    }

protected:
    struct Outgoing
    {
        std::string frame; // empty: the message was not a dictionary, or cannot be sent
        std::vector<FileDescriptor> descriptors;
        MessageKind kind = MessageKind::kMessage;
        handler_t replyHandler;
    };

    explicit ConnectionCore(FileDescriptor socket)
        : mSocket(std::move(socket)), mWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }

    // Runs under mMutex on the resuming thread, before the connection's thread starts.
    virtual void Prepare() {}
    // Runs first on the connection's thread.
    virtual void Start() {}
    // The socket has something to read, or the other end has gone.
    virtual void Readable() = 0;
    // Sends a message a caller handed over, or tells its reply handler it cannot go.
    virtual void Transmit(Outgoing& item) = 0;
    // Lets go of what the connection holds, now that it is of no further use.
    virtual void Drop() = 0;

    void SetCredentials(const UnixSocket::PeerCredentials& credentials)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mPeer = credentials;
    }

    void DeliverEvent(const object_t& event)
    {
        handler_t handler;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            handler = mEventHandler;
        }
        if (handler)
            handler(event);
    }

    // For news of the connection's end: a handler that throws now changes nothing.
    template <typename Deliver>
    static void Quietly(Deliver&& deliver)
    {
        try
        {
            deliver();
        }
        catch (...)
        {
        }
    }

    // The connection is of no further use: it lets go of what it holds, and the event
    // handler hears it once.
    void BecomeInvalid()
    {
        const bool first = !mInvalid;
        mInvalid = true;
        Drop();
        if (first)
            Quietly([this] { DeliverEvent(ERROR_CONNECTION_INVALID); });
    }

    bool Invalid() const { return mInvalid; }

    FileDescriptor mSocket; // the listening or the connected socket; invalid when there is none

private:
    void Wake()
    {
        if (!mWake.Valid())
            return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(mWake.Get(), &one, sizeof(one));
    }

    void Run()
    {
        Start();
        for (;;)
        {
            pollfd fds[2] = {{mWake.Get(), POLLIN, 0}, {mSocket.Get(), POLLIN, 0}};
            const nfds_t count = (mSocket.Valid() && !mCancelled) ? 2 : 1;
            if (::poll(fds, count, -1) < 0 && errno != EINTR)
                return;
            std::uint64_t drained;
            while (::read(mWake.Get(), &drained, sizeof(drained)) > 0)
            {
            }

            std::deque<Outgoing> outgoing;
            std::deque<object_t> signals;
            bool cancel;
            bool closing;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                outgoing.swap(mOutgoing);
                signals.swap(mSignals);
                cancel = mCancelRequested && !mCancelled;
                closing = mClosing;
            }
            if (cancel)
                CancelNow();
            for (object_t& event : signals)
                Isolated([&] { DeliverEvent(event); });
            for (Outgoing& item : outgoing)
                Isolated([&] { Transmit(item); });
            if (closing)
                return;
            if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && mSocket.Valid())
                Isolated([&] { Readable(); });
        }
    }

    // Runs one piece of this connection's work. An exception from it (an allocation
    // that failed, a handler that threw) ends this connection only: the process and
    // its other connections go on.
    template <typename Work>
    void Isolated(Work&& work)
    {
        try
        {
            work();
            return;
        }
        catch (...)
        {
        }
        BecomeInvalid();
    }

    void CancelNow()
    {
        BecomeInvalid();
        std::lock_guard<std::mutex> lock(mMutex);
        mCancelled = true;
        mEventHandler = nullptr;
    }

    const FileDescriptor mWake; // an eventfd: callers wake the thread through it
    bool mInvalid = false;

    mutable std::mutex mMutex;
    handler_t mEventHandler;
    std::deque<Outgoing> mOutgoing;
    std::deque<object_t> mSignals;
    UnixSocket::PeerCredentials mPeer;
    bool mCancelRequested = false;
    bool mCancelled = false;
    bool mClosing = false;
    std::thread mThread;
};

// A service's listener: binds the socket at resume and hands each peer that connects
// to the event handler. It sends nothing.
class ListenerCore : public ConnectionCore
{
public:
    explicit ListenerCore(fs::path socketPath) : ConnectionCore(FileDescriptor()), mSocketPath(std::move(socketPath)) {}

private:
    // Binds before connection_resume returns, so that the service is reachable then.
    void Prepare() override
    {
        std::string error;
        mSocket = UnixSocket::Listen(mSocketPath, &error);
        struct stat bound;
        if (mSocket.Valid() && ::lstat(mSocketPath.c_str(), &bound) == 0)
            mBoundSocketFile = {bound.st_dev, bound.st_ino};
    }

    // A listener that could not bind is of no use from the start.
    void Start() override
    {
        if (!mSocket.Valid())
            BecomeInvalid();
    }

    void Readable() override
    {
        FileDescriptor socket(::accept4(mSocket.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket.Valid())
            return;
        UnixSocket::PeerCredentials credentials;
        if (!UnixSocket::ReadPeerCredentials(socket.Get(), &credentials))
            return;
        // A peer that cannot be set up or taken by the event handler is dropped; the
        // listener goes on.
        connection_t peer;
        try
        {
            peer = std::make_shared<Connection>(std::move(socket), credentials.pid, credentials.uid);
        }
        catch (...)
        {
            return;
        }
        try
        {
            DeliverEvent(peer);
        }
        catch (...)
        {
            peer->Cancel();
        }
    }

    void Transmit(Outgoing& item) override
    {
        if (item.replyHandler)
            item.replyHandler(ERROR_CONNECTION_INVALID);
    }

    void Drop() override
    {
        if (mSocket.Valid())
            RemoveSocketFile();
        mSocket.Reset();
    }

    // Removes the socket file, unless another listener has put its own there.
    void RemoveSocketFile()
    {
        struct stat current;
        if (::lstat(mSocketPath.c_str(), &current) == 0 &&
            std::make_pair(current.st_dev, current.st_ino) == mBoundSocketFile)
            ::unlink(mSocketPath.c_str());
    }

    const fs::path mSocketPath;
    std::pair<dev_t, ino_t> mBoundSocketFile{0, 0};
};

// Frames both ways over one connected socket: a client's, which connects when its
// first message goes and again after its server closed the connection, or a peer's
// that a listener accepted.
class StreamCore : public ConnectionCore
{
public:
    // Where a client connects.
    struct Server
    {
        fs::path socketPath;
        bool privileged = false; // only a server running as root is accepted
    };

    explicit StreamCore(Server server) : ConnectionCore(FileDescriptor()), mServer(std::move(server)) {}

    StreamCore(FileDescriptor socket, const UnixSocket::PeerCredentials& credentials)
        : ConnectionCore(std::move(socket))
    {
        SetCredentials(credentials);
    }

private:
    void Transmit(Outgoing& item) override
    {
        // What the other end would refuse is not sent at all.
        const bool sendable = !item.frame.empty() && item.frame.size() <= kFrameHeaderSize + kMaxFrameSize;
        if (!sendable || Invalid())
        {
            if (item.replyHandler)
                item.replyHandler(ERROR_CONNECTION_INVALID);
            return;
        }
        if (!ConnectIfNeeded())
        {
            BecomeInvalid();
            if (item.replyHandler)
                item.replyHandler(ERROR_CONNECTION_INVALID);
            return;
        }
        std::vector<int> descriptors;
        for (const FileDescriptor& descriptor : item.descriptors)
            descriptors.push_back(descriptor.Get());
        const bool sent = UnixSocket::SendWithDescriptors(mSocket.Get(), item.frame, descriptors);
        if (item.replyHandler)
            mAwaitingReply.push_back(std::move(item.replyHandler));
        if (!sent)
            LoseConnection();
    }

    void Drop() override
    {
        mSocket.Reset();
        mReader = FrameReader(); // closes the descriptors that came with an unfinished frame
        FailAwaitingReplies(ERROR_CONNECTION_INVALID);
    }

    void FailAwaitingReplies(const object_t& error)
    {
        std::deque<handler_t> awaiting;
        awaiting.swap(mAwaitingReply);
        for (handler_t& handler : awaiting)
            Quietly([&] { handler(error); });
    }

    // A client's server went away after the connection was made: the next message
    // connects again.
    void BecomeInterrupted()
    {
        mSocket.Reset();
        mReader = FrameReader();
        FailAwaitingReplies(ERROR_CONNECTION_INTERRUPTED);
        DeliverEvent(ERROR_CONNECTION_INTERRUPTED);
    }

    // The other end has gone: a client may connect again, a peer is done.
    void LoseConnection()
    {
        if (mServer)
            BecomeInterrupted();
        else
            BecomeInvalid();
    }

    // A peer is connected from the start; a client connects when it has none.
    bool ConnectIfNeeded()
    {
        if (mSocket.Valid() || !mServer)
            return mSocket.Valid();
        std::string error;
        FileDescriptor socket = UnixSocket::Connect(mServer->socketPath, &error);
        UnixSocket::PeerCredentials credentials;
        if (!socket.Valid() || !UnixSocket::ReadPeerCredentials(socket.Get(), &credentials) ||
            (mServer->privileged && credentials.uid != 0))
            return false;
        mSocket = std::move(socket);
        SetCredentials(credentials);
        return true;
    }

    // Reads what is there, with the descriptors that came with it, like recv. *overflow
    // is set when the other end sent more descriptors than a frame may carry.
    static ssize_t Receive(int socket, char* buffer, std::size_t size, std::vector<FileDescriptor>* descriptors,
                           bool* overflow)
    {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFrameDescriptors)];
        iovec data{buffer, size};
        msghdr header{};
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof(control);
        ssize_t n;
        do
            n = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return n;
        for (cmsghdr* message = CMSG_FIRSTHDR(&header); message; message = CMSG_NXTHDR(&header, message))
        {
            if (message->cmsg_level != SOL_SOCKET || message->cmsg_type != SCM_RIGHTS)
                continue;
            const std::size_t count = (message->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i)
            {
                int descriptor;
                std::memcpy(&descriptor, CMSG_DATA(message) + i * sizeof(int), sizeof(int));
                descriptors->emplace_back(descriptor);
            }
        }
        // Descriptors beyond the room given were closed by the kernel.
        *overflow = (header.msg_flags & MSG_CTRUNC) != 0;
        return n;
    }

    void Readable() override
    {
        char buffer[64 * 1024];
        std::vector<FileDescriptor> descriptors;
        bool overflow = false;
        const ssize_t n = Receive(mSocket.Get(), buffer, sizeof(buffer), &descriptors, &overflow);
        if (n <= 0)
        {
            LoseConnection();
            return;
        }
        if (!mReader.Append(buffer, static_cast<std::size_t>(n), std::move(descriptors)) || overflow)
        {
            BecomeInvalid();
            return;
        }
        for (;;)
        {
            std::shared_ptr<DictionaryObject> message;
            const FrameReader::Result result = mReader.Next(&message);
            if (result == FrameReader::Result::kNeedMore)
                return;
            const bool unexpectedReply =
                result == FrameReader::Result::kFrame && message->kind == MessageKind::kReply && mAwaitingReply.empty();
            if (result == FrameReader::Result::kMalformed || unexpectedReply)
            {
                BecomeInvalid();
                return;
            }
            if (message->kind == MessageKind::kReply)
            {
                handler_t handler = std::move(mAwaitingReply.front());
                mAwaitingReply.pop_front();
                handler(message);
            }
            else
            {
                DeliverEvent(message);
            }
            if (!mSocket.Valid())
                return;
        }
    }

    const std::optional<Server> mServer; // unset for a peer
    FrameReader mReader;
    std::deque<handler_t> mAwaitingReply;
};

Connection::Connection(std::shared_ptr<ConnectionCore> core) : mCore(std::move(core))
{
}

Connection::Connection(FileDescriptor socket, pid_t pid, uid_t uid)
    : Connection(std::make_shared<StreamCore>(std::move(socket), UnixSocket::PeerCredentials{pid, uid}))
{
}

Connection::~Connection()
{
    mCore->Close();
}

void Connection::SetEventHandler(handler_t handler)
{
    mCore->SetEventHandler(std::move(handler));
}
void Connection::Resume()
{
    mCore->Resume();
}
void Connection::Send(const object_t& message, handler_t replyHandler)
{
    mCore->Enqueue(message, std::move(replyHandler));
}
void Connection::Cancel()
{
    mCore->Cancel();
}
void Connection::Signal(object_t event)
{
    mCore->Signal(std::move(event));
}
pid_t Connection::Pid() const
{
    return mCore->Credentials().pid;
}
uid_t Connection::Euid() const
{
    return mCore->Credentials().uid;
}

connection_t connection_create_mach_service(const std::string& name, std::uint64_t flags)
{
    fs::path socketPath = ServiceSocketPath(name);
    if (flags & CONNECTION_MACH_SERVICE_LISTENER)
        return std::make_shared<Connection>(std::make_shared<ListenerCore>(std::move(socketPath)));
    const bool privileged = (flags & CONNECTION_MACH_SERVICE_PRIVILEGED) != 0;
    return std::make_shared<Connection>(
        std::make_shared<StreamCore>(StreamCore::Server{std::move(socketPath), privileged}));
}

connection_t as_connection(const object_t& object)
{
    return std::dynamic_pointer_cast<Connection>(object);
}

void connection_set_event_handler(const connection_t& connection, handler_t handler)
{
    connection->SetEventHandler(std::move(handler));
}

void connection_resume(const connection_t& connection)
{
    connection->Resume();
}

void connection_send_message(const connection_t& connection, const object_t& message)
{
    connection->Send(message, nullptr);
}

void connection_send_message_with_reply(const connection_t& connection, const object_t& message, handler_t replyHandler)
{
    connection->Send(message, replyHandler ? std::move(replyHandler) : handler_t([](object_t) {}));
}

void connection_cancel(const connection_t& connection)
{
    connection->Cancel();
}

void connection_signal_termination_imminent(const connection_t& connection)
{
    connection->Signal(ERROR_TERMINATION_IMMINENT);
}

pid_t connection_get_pid(const connection_t& connection)
{
    return connection->Pid();
}
uid_t connection_get_euid(const connection_t& connection)
{
    return connection->Euid();
}

void release(connection_t& connection)
{
    connection.reset();
}
} // namespace Velmora::Platform::xpc
