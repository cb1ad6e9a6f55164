/*
 * Exercises the connection layer end to end over the Unix socket that each service name maps to.
 * Clients made with connection_create_mach_service talk to an in-process EchoService, to an echo
 * server started as another user, to hand-written raw sockets or to the RawService below.
 * SendAndWait turns the asynchronous reply handler into a blocking call with a 20-second limit.
 * EventLog collects what event handlers receive so a test can wait for an error or count it. The
 * fixture gives UPDATER_PLATFORM_ROOT a folder inside a temporary folder before any test body
 * runs.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "basictools/DescriptorWrite.h"
#include "platform/system/PlatformPaths.h"
#include "platform/system/UnixSocket.h"
#include "platform/xpc/Xpc.h"
#include "platform/xpc/XpcFrame.h"
#include "tests/platform/xpc/XpcTestSupport.h"
#include "tests/support/EchoService.h"
#include "tests/support/PlatformTestSupport.h"

using namespace Velmora::PlatformTesting;
using namespace std::chrono_literals;

namespace
{
// Every connection, service and raw socket in these tests uses this one name, whose socket path
// comes from ServiceSocketPath.
const std::string kService = "com.Velmora.TransportTest";

// What one call of a reply handler delivered: the reply and the thread that ran the handler. A
// default-constructed Delivery, with a null object, means no reply came in time.
struct Delivery
{
    xpc::object_t object;
    std::thread::id thread;
};

// Blocks up to 20 seconds for the reply. The promise is shared with the handler so it stays alive
// if this returns on timeout and the reply comes later. That case returns an empty Delivery, whose
// null object fails the callers' checks.
Delivery SendAndWait(const xpc::connection_t& connection, const xpc::object_t& request)
{
    auto promise = std::make_shared<std::promise<Delivery>>();
    std::future<Delivery> future = promise->get_future();
    xpc::connection_send_message_with_reply(connection, request, [promise](xpc::object_t reply) {
        promise->set_value({reply, std::this_thread::get_id()});
    });
    if (future.wait_for(20s) != std::future_status::ready)
        return {};
    return future.get();
}

// Wraps text in Request's dictionary, a source string plus the text as data under message, before
// sending.
Delivery SendAndWait(const xpc::connection_t& connection, const std::string& text)
{
    return SendAndWait(connection, Request(text));
}

// Collects what a connection's event handler receives.
class EventLog
{
public:
    // Appends each event under the mutex and wakes waiters. The handler captures this, so the log
    // must outlive every connection it is given to.
    xpc::handler_t Handler()
    {
        return [this](xpc::object_t event) {
            std::lock_guard<std::mutex> lock(mMutex);
            mEvents.push_back(event);
            mChanged.notify_all();
        };
    }

    // object_t values compare as pointers, so shared error objects such as
    // ERROR_CONNECTION_INVALID match by identity.
    bool WaitFor(const xpc::object_t& event)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, 20s, [&] { return Count(event) > 0; });
    }

    // Expects mMutex already held, as inside the WaitFor predicate; callers without the lock use
    // CountLocked.
    int Count(const xpc::object_t& event) const
    {
        return static_cast<int>(std::count(mEvents.begin(), mEvents.end(), event));
    }

    int CountLocked(const xpc::object_t& event)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return Count(event);
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    // Every event in arrival order, repeats included, so Count can tell how often an error came.
    std::vector<xpc::object_t> mEvents;
};

// Members are built in declaration order: mRoot first, because the environment setting takes a
// path from it.
class XpcConnectionTest : public ::testing::Test
{
protected:
    // Installs mEvents' handler before resuming. Tests pass CONNECTION_MACH_SERVICE_PRIVILEGED to
    // accept only a server running as root.
    xpc::connection_t Client(std::uint64_t flags = 0)
    {
        xpc::connection_t client = xpc::connection_create_mach_service(kService, flags);
        xpc::connection_set_event_handler(client, mEvents.Handler());
        xpc::connection_resume(client);
        return client;
    }

    TempFolder mRoot;
    // Sets UPDATER_PLATFORM_ROOT to a folder under mRoot for the fixture's lifetime.
    ScopedEnvironment mEnvironment{"UPDATER_PLATFORM_ROOT", mRoot.Path("root").string()};
    EventLog mEvents;
};

// True when the other end closes the socket after reading bytes.
bool ClosedAfter(const std::string& bytes)
{
    std::string error;
    const Velmora::Platform::FileDescriptor socket =
        Velmora::Platform::UnixSocket::Connect(Velmora::Platform::ServiceSocketPath(kService), &error);
    // A failed connect counts as not closed, so a missing service never passes as a refused frame.
    if (!socket.Valid())
        return false;
    Velmora::WriteAll(socket.Get(), bytes, Velmora::WriteBy::kSend);
    // Waits up to 20 seconds for readability. A recv of 0 (orderly close) or -1 (an error) then
    // counts as closed, while any reply byte means the frame was accepted.
    pollfd wait{socket.Get(), POLLIN, 0};
    char byte;
    return ::poll(&wait, 1, 20000) == 1 && ::recv(socket.Get(), &byte, 1, 0) <= 0;
}

TEST_F(XpcConnectionTest, RepliesArriveOnTheLayersThread)
{
    EchoService service(kService, EchoService::Behaviour::kEcho);
    xpc::connection_t client = Client();
    // Built with an explicit length of 12 so the embedded zero byte and what follows it reach the
    // service.
    const std::string text("run \0 binary", 12);
    const Delivery first = SendAndWait(client, text);
    ASSERT_TRUE(first.object);
    EXPECT_EQ(xpc::TYPE_DICTIONARY, xpc::get_type(first.object));
    EXPECT_EQ("echo:" + text, MessageText(first.object));
    // The reply handler runs on a thread other than the test's own.
    EXPECT_NE(std::this_thread::get_id(), first.thread);
    EXPECT_EQ("echo:second", MessageText(SendAndWait(client, "second").object));
    // A body of exactly kMaxFrameSize bytes cannot fit once its dictionary is encoded around it.
    // Only that send fails with CONNECTION_INVALID, and the third message is still echoed on the
    // same connection.
    const std::string tooLarge(Velmora::Platform::xpc::kMaxFrameSize, 'x');
    EXPECT_EQ(xpc::ERROR_CONNECTION_INVALID, SendAndWait(client, tooLarge).object);
    EXPECT_EQ("echo:third", MessageText(SendAndWait(client, "third").object));
    xpc::connection_cancel(client);
}

// With no service listening, both the reply and the event handler get CONNECTION_INVALID, and a
// later send fails the same way.
TEST_F(XpcConnectionTest, NoServerMakesTheConnectionInvalid)
{
    xpc::connection_t client = Client();
    EXPECT_EQ(xpc::ERROR_CONNECTION_INVALID, SendAndWait(client, "hello").object);
    EXPECT_TRUE(mEvents.WaitFor(xpc::ERROR_CONNECTION_INVALID));
    EXPECT_EQ(xpc::ERROR_CONNECTION_INVALID, SendAndWait(client, "again").object);
    xpc::connection_cancel(client);
}

TEST_F(XpcConnectionTest, ServerClosingAfterConnectInterruptsAndTheNextMessageReconnects)
{
    // kCloseFirstRequest drops the first request, so the reply and the event handler get
    // CONNECTION_INTERRUPTED. Unlike INVALID this is not final: the next send is echoed.
    EchoService service(kService, EchoService::Behaviour::kCloseFirstRequest);
    xpc::connection_t client = Client();
    EXPECT_EQ(xpc::ERROR_CONNECTION_INTERRUPTED, SendAndWait(client, "first").object);
    EXPECT_TRUE(mEvents.WaitFor(xpc::ERROR_CONNECTION_INTERRUPTED));
    EXPECT_EQ("echo:second", MessageText(SendAndWait(client, "second").object));
    xpc::connection_cancel(client);
}

TEST_F(XpcConnectionTest, CancelFailsPendingRepliesAndEndsTheHandlers)
{
    EchoService service(kService, EchoService::Behaviour::kNeverAnswer);
    xpc::connection_t client = Client();
    auto promise = std::make_shared<std::promise<xpc::object_t>>();
    std::future<xpc::object_t> reply = promise->get_future();
    xpc::connection_send_message_with_reply(client, Request("held"),
                                            [promise](xpc::object_t r) { promise->set_value(r); });
    // Cancels only once the service holds the request, so a reply is really pending when cancel
    // runs.
    ASSERT_TRUE(WaitFor([&] { return service.RequestsReceived() == 1; }));

    xpc::connection_cancel(client);
    ASSERT_EQ(std::future_status::ready, reply.wait_for(20s));
    EXPECT_EQ(xpc::ERROR_CONNECTION_INVALID, reply.get());
    EXPECT_TRUE(mEvents.WaitFor(xpc::ERROR_CONNECTION_INVALID));
    // After cancel the event handler is done: a termination signal must add no event, and sends
    // fail with CONNECTION_INVALID.
    xpc::connection_signal_termination_imminent(client);
    EXPECT_EQ(xpc::ERROR_CONNECTION_INVALID, SendAndWait(client, "after").object);
    EXPECT_EQ(0, mEvents.CountLocked(xpc::ERROR_TERMINATION_IMMINENT));
}

TEST_F(XpcConnectionTest, TerminationImminentReachesTheEventHandler)
{
    xpc::connection_t client = Client();
    // Needs no service: the signal reaches the event handler as ERROR_TERMINATION_IMMINENT.
    xpc::connection_signal_termination_imminent(client);
    EXPECT_TRUE(mEvents.WaitFor(xpc::ERROR_TERMINATION_IMMINENT));
    xpc::connection_cancel(client);
}

TEST_F(XpcConnectionTest, PrivilegedClientsAcceptOnlyServersRunningAsRoot)
{
    // Starting the server as nobody through setpriv needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a server as another user";
    {
        // The in-process service runs as root like the test, so the privileged client is answered
        // and reports euid 0. Leaving the scope stops it before the other server takes the same
        // name.
        EchoService rootService(kService, EchoService::Behaviour::kEcho);
        xpc::connection_t client = Client(xpc::CONNECTION_MACH_SERVICE_PRIVILEGED);
        EXPECT_EQ("echo:root", MessageText(SendAndWait(client, "root").object));
        EXPECT_EQ(0, xpc::connection_get_euid(client));
        xpc::connection_cancel(client);
    }

    // The same service, served by an unprivileged user.
    const fs::path sockets = Velmora::Platform::SocketsFolder();
    fs::create_directories(sockets);
    OpenToAll(mRoot.Path("."), sockets);
    ::chmod(sockets.c_str(), 0777);
    const fs::path server = mRoot.Path("EchoServer");
    fs::copy_file(ECHO_SERVER, server);
    Velmora::Platform::ChildProcess process;
    Velmora::Platform::ChildProcess::Setup setup;
    // setpriv switches real and effective user and group to nobody and nogroup and clears
    // supplementary groups, then runs the copied server with the service name.
    setup.arguments = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                       "--clear-groups",   server.string(),  kService};
    setup.errors = 2;
    std::string error;
    ASSERT_TRUE(process.Start(setup, &error)) << error;
    // A successful connect means the child's socket is listening.
    const bool listening = WaitFor([&] {
        std::string ignored;
        return Velmora::Platform::UnixSocket::Connect(Velmora::Platform::ServiceSocketPath(kService), &ignored).Valid();
    });

    // A privileged client must refuse this server, while a plain client on the same name is
    // answered. The plain client's events go to a handler that drops them, not to mEvents.
    xpc::connection_t privileged = Client(xpc::CONNECTION_MACH_SERVICE_PRIVILEGED);
    const Delivery refused = SendAndWait(privileged, "hello");
    xpc::connection_t plain = xpc::connection_create_mach_service(kService, 0);
    xpc::connection_set_event_handler(plain, [](xpc::object_t) {});
    xpc::connection_resume(plain);
    const Delivery answered = SendAndWait(plain, "hello");
    xpc::connection_cancel(privileged);
    xpc::connection_cancel(plain);
    ::kill(process.Pid(), SIGTERM);
    process.Wait();

    ASSERT_TRUE(listening);
    EXPECT_EQ(xpc::ERROR_CONNECTION_INVALID, refused.object);
    EXPECT_EQ("echo:hello", MessageText(answered.object));
}

TEST_F(XpcConnectionTest, MalformedOrOversizedFramesCloseTheConnection)
{
    EchoService service(kService, EchoService::Behaviour::kEcho);
    plist_t array = plist_new_array();
    plist_array_append_item(array, plist_new_string("x"));
    plist_t withInteger = plist_new_dict();
    plist_dict_set_item(withInteger, "message", plist_new_uint(7));
    const std::string arrayBody = BinaryPlist(array);
    const std::string integerBody = BinaryPlist(withInteger);
    const std::string garbage = "bplist00 this is not a property list";

    // Each frame goes on its own raw connection and must be closed unanswered. The cases are a
    // declared length over the limit, a maximal length field with a short body, a body with the
    // property list magic that is not one, and an array instead of a dictionary. Then a dictionary
    // whose integer entry names a descriptor place with no descriptor sent, that body under the
    // unknown kind 9, and an empty body.
    const std::string frames[] = {
        Frame(Velmora::Platform::xpc::kMaxFrameSize + 1, 1, ""),
        Frame(0xffffffffu, 1, "abc"),
        Frame(static_cast<std::uint32_t>(garbage.size()), 1, garbage),
        Frame(static_cast<std::uint32_t>(arrayBody.size()), 1, arrayBody),
        Frame(static_cast<std::uint32_t>(integerBody.size()), 1, integerBody),
        Frame(static_cast<std::uint32_t>(integerBody.size()), 9, integerBody),
        Frame(0, 1, ""),
    };
    for (const std::string& frame : frames)
        EXPECT_TRUE(ClosedAfter(frame)) << frame.size() << " bytes";
    // None of them reached the handler, and a normal client is still served afterwards.
    EXPECT_EQ(0, service.RequestsReceived());

    xpc::connection_t client = Client();
    EXPECT_EQ("echo:still serving", MessageText(SendAndWait(client, "still serving").object));
    xpc::connection_cancel(client);
}
long PeakMemoryKilobytes()
{
    // ru_maxrss is the process's peak resident size, which only grows, so the difference of two
    // readings shows how far a step raised the peak.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// 40,000 entries sharing one 400 KB value: under 1 MB sent, 16 GB if each entry were
// given its copy.
TEST_F(XpcConnectionTest, AFrameThatDecodesToFarMoreThanItsSizeClosesItsConnectionOnly)
{
    EchoService service(kService, EchoService::Behaviour::kEcho);
    xpc::connection_t client = Client();
    EXPECT_EQ("echo:before", MessageText(SendAndWait(client, "before").object));
    // The encoded body must still fit one frame; otherwise only the size limit would be tested.
    const std::string body = SharedValuePlist(40000, 400 * 1024);
    ASSERT_LE(body.size(), Velmora::Platform::xpc::kMaxFrameSize);
    const long peakBefore = PeakMemoryKilobytes();

    EXPECT_TRUE(ClosedAfter(Frame(static_cast<std::uint32_t>(body.size()), 1, body)));

    // The peak may rise by less than 65,536 KB (64 MB), far below what giving every entry its own
    // copy would take.
    EXPECT_LT(PeakMemoryKilobytes() - peakBefore, 64 * 1024) << "kilobytes more at the peak";
    // Only the earlier "before" request reached the handler. The oversized decode closed the raw
    // connection alone, and the client is still answered.
    EXPECT_EQ(1, service.RequestsReceived());
    EXPECT_EQ("echo:after", MessageText(SendAndWait(client, "after").object));
    xpc::connection_cancel(client);
}

TEST_F(XpcConnectionTest, AnExceptionInOneConnectionsHandlerClosesThatConnectionOnly)
{
    EchoService service(kService, EchoService::Behaviour::kEcho);
    xpc::connection_t bystander = Client();
    EXPECT_EQ("echo:before", MessageText(SendAndWait(bystander, "before").object));
    // Each request named after a thrown type goes on its own connection and gets
    // CONNECTION_INTERRUPTED. The bystander, opened first, must still be answered after each.
    for (const char* request : {"throw:bad_alloc", "throw:runtime_error", "throw:int"})
    {
        xpc::connection_t thrower = xpc::connection_create_mach_service(kService, 0);
        xpc::connection_set_event_handler(thrower, [](xpc::object_t) {});
        xpc::connection_resume(thrower);
        EXPECT_EQ(xpc::ERROR_CONNECTION_INTERRUPTED, SendAndWait(thrower, request).object) << request;
        xpc::connection_cancel(thrower);
        EXPECT_EQ(std::string("echo:after ") + request,
                  MessageText(SendAndWait(bystander, std::string("after ") + request).object));
    }
    xpc::connection_cancel(bystander);
}
TEST_F(XpcConnectionTest, AListenerHandlerThatThrowsDropsThatPeerOnly)
{
    // kThrowOnFirstPeer fails only the first peer. The client's next send connects as a new peer
    // and is echoed.
    EchoService service(kService, EchoService::Behaviour::kThrowOnFirstPeer);
    xpc::connection_t client = Client();
    EXPECT_EQ(xpc::ERROR_CONNECTION_INTERRUPTED, SendAndWait(client, "first").object);
    EXPECT_EQ("echo:second", MessageText(SendAndWait(client, "second").object));
    xpc::connection_cancel(client);
}
TEST_F(XpcConnectionTest, DescriptorsCrossTheConnectionBesideTheirMessage)
{
    EchoService service(kService, EchoService::Behaviour::kEcho);
    xpc::connection_t client = Client();
    const fs::path file = mRoot.Path("file");
    WriteFile(file, "contents");
    const int opened = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    xpc::object_t request = Request("read");
    xpc::dictionary_set_fd(request, "file", opened);
    ::close(opened);
    EXPECT_EQ("echo:read file:contents", MessageText(SendAndWait(client, request).object));

    // More than a frame may carry: not sent, and the connection goes on.
    Pipe pipe;
    xpc::object_t crowded = Request("crowded");
    // Runs kMaxFrameDescriptors + 1 times, one entry over what a frame carries, each entry a copy
    // of the same write end.
    for (std::size_t i = 0; i <= xpc::kMaxFrameDescriptors; ++i)
        xpc::dictionary_set_fd(crowded, "file" + std::to_string(i), pipe.WriteEnd());
    // The refused send fails with CONNECTION_INVALID, yet the same connection answers the next
    // message.
    EXPECT_EQ(xpc::ERROR_CONNECTION_INVALID, SendAndWait(client, crowded).object);
    EXPECT_EQ("echo:after", MessageText(SendAndWait(client, "after").object));
    xpc::connection_cancel(client);
    xpc::release(crowded);
    // With the connection cancelled, the request released and the test's end closed, end of stream
    // proves no copy made for the refused send stayed open.
    pipe.CloseWriteEnd();
    EXPECT_TRUE(pipe.WriteEndGone());
}

TEST_F(XpcConnectionTest, ADescriptorNoEntryNamesIsClosedAndTooManyCloseTheConnection)
{
    EchoService service(kService, EchoService::Behaviour::kEcho);
    xpc::object_t request = Request("plain");
    // Encoded once with no descriptor entries and sent on a fresh socket per case. With one
    // descriptor the service answers and must close the unnamed descriptor; with
    // kMaxFrameDescriptors + 1 it must close the connection.
    const std::string frame = xpc::EncodeFrame(*xpc::AsDictionary(request), xpc::MessageKind::kExpectsReply);
    for (const std::size_t sent : {std::size_t(1), xpc::kMaxFrameDescriptors + 1})
    {
        std::vector<std::unique_ptr<Pipe>> pipes;
        std::vector<int> descriptors;
        for (std::size_t i = 0; i < sent; ++i)
        {
            pipes.push_back(std::make_unique<Pipe>());
            descriptors.push_back(pipes.back()->WriteEnd());
        }
        std::string error;
        const Velmora::Platform::FileDescriptor socket =
            Velmora::Platform::UnixSocket::Connect(Velmora::Platform::ServiceSocketPath(kService), &error);
        ASSERT_TRUE(socket.Valid()) << error;
        ASSERT_TRUE(Velmora::Platform::UnixSocket::SendWithDescriptors(socket.Get(), frame, descriptors));
        // One too many: the service closes the connection unanswered; otherwise it answers.
        char reply[256];
        pollfd wait{socket.Get(), POLLIN, 0};
        // Something must become readable within 20 seconds: reply bytes with one descriptor, end
        // of stream otherwise.
        ASSERT_EQ(1, ::poll(&wait, 1, 20000)) << sent;
        EXPECT_EQ(sent == 1, ::recv(socket.Get(), reply, sizeof(reply), 0) > 0) << sent;
        // End of stream after closing the test's ends proves the service closed every descriptor
        // it received, in both cases.
        for (auto& pipe : pipes)
        {
            pipe->CloseWriteEnd();
            EXPECT_TRUE(pipe->WriteEndGone()) << sent << " sent: the service still holds one";
        }
    }
    // Only the one-descriptor request reached the handler.
    EXPECT_EQ(1, service.RequestsReceived());
}
// A peer's client goes away: a client that cancels, a socket closed without a word, one
// closed halfway through a frame that brought a descriptor. The peer hears it once
// (CONNECTION_INVALID) and closes the descriptor of the unfinished frame.
TEST_F(XpcConnectionTest, APeerWhoseClientHasGoneBecomesInvalidAndClosesWhatItHeld)
{
    EchoService service(kService, EchoService::Behaviour::kEcho);
    {
        xpc::connection_t client = Client();
        EXPECT_EQ("echo:hello", MessageText(SendAndWait(client, "hello").object));
        xpc::connection_cancel(client);
    }
    // A cancelling client is the first closed peer.
    ASSERT_TRUE(WaitFor([&] { return service.PeersClosed() == 1; }));

    {
        std::string error;
        // Second peer: a socket opened and closed at the end of this block without a byte sent.
        Velmora::Platform::FileDescriptor socket =
            Velmora::Platform::UnixSocket::Connect(Velmora::Platform::ServiceSocketPath(kService), &error);
        ASSERT_TRUE(socket.Valid()) << error;
    }
    ASSERT_TRUE(WaitFor([&] { return service.PeersClosed() == 2; }));

    Pipe pipe;
    {
        const std::string frame = xpc::EncodeFrame(*xpc::AsDictionary(Request("half")), xpc::MessageKind::kMessage);
        std::string error;
        Velmora::Platform::FileDescriptor socket =
            Velmora::Platform::UnixSocket::Connect(Velmora::Platform::ServiceSocketPath(kService), &error);
        ASSERT_TRUE(socket.Valid()) << error;
        // Third peer: half an encoded frame carrying the pipe's write end, then the socket closes
        // at the end of the block.
        ASSERT_TRUE(Velmora::Platform::UnixSocket::SendWithDescriptors(socket.Get(), frame.substr(0, frame.size() / 2),
                                                                       {pipe.WriteEnd()}));
    }
    ASSERT_TRUE(WaitFor([&] { return service.PeersClosed() == 3; }));
    pipe.CloseWriteEnd();
    EXPECT_TRUE(pipe.WriteEndGone()) << "the peer still holds the descriptor of the unfinished frame";
    // Only the first client's hello was handled, and each peer was counted exactly once.
    EXPECT_EQ(1, service.RequestsReceived());
    EXPECT_EQ(3, service.PeersClosed());
}

// A listener only listens: one for a service another listener serves cannot start, and
// sends nothing; a listener that ends removes its own socket file, never another's.
TEST_F(XpcConnectionTest, AListenerSendsNothingAndLeavesALiveServiceAlone)
{
    // Checked with symlink_status so the socket file's own entry is tested without following it.
    const fs::path socketFile = Velmora::Platform::ServiceSocketPath(kService);
    {
        EchoService service(kService, EchoService::Behaviour::kEcho);
        // A second listener on a name the service already holds reports CONNECTION_INVALID to its
        // handler and cannot send.
        xpc::connection_t second = xpc::connection_create_mach_service(kService, xpc::CONNECTION_MACH_SERVICE_LISTENER);
        xpc::connection_set_event_handler(second, mEvents.Handler());
        xpc::connection_resume(second);
        EXPECT_TRUE(mEvents.WaitFor(xpc::ERROR_CONNECTION_INVALID));
        EXPECT_EQ(xpc::ERROR_CONNECTION_INVALID, SendAndWait(second, "from a listener").object);
        xpc::connection_cancel(second);
        xpc::release(second);

        // Cancelling and releasing that listener leaves the service's socket file and its clients
        // alone.
        EXPECT_TRUE(fs::exists(fs::symlink_status(socketFile)));
        xpc::connection_t client = Client();
        EXPECT_EQ("echo:still served", MessageText(SendAndWait(client, "still served").object));
        xpc::connection_cancel(client);
    }
    // Stopping the service removes the socket file it made.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socketFile)));
}

// A service that answers the first message of its first client with bytes of its own,
// then waits for the client to close the connection.
class RawService
{
public:
    // The thread accepts one peer and reads its first chunk of up to 4096 bytes, waiting up to 20
    // seconds. It writes answer as given, then waits again to see end of stream.
    explicit RawService(std::string answer)
    {
        std::string error;
        mListening = Velmora::Platform::UnixSocket::Listen(Velmora::Platform::ServiceSocketPath(kService), &error);
        EXPECT_TRUE(mListening.Valid()) << error;
        // The thread reads mListening, which is assigned before the thread starts.
        mThread = std::thread([this, answer = std::move(answer)] {
            Velmora::Platform::FileDescriptor peer(::accept4(mListening.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            char request[4096];
            pollfd wait{peer.Get(), POLLIN, 0};
            if (::poll(&wait, 1, 20000) != 1 || ::recv(peer.Get(), request, sizeof(request), 0) <= 0)
                return;
            Velmora::WriteAll(peer.Get(), answer, Velmora::WriteBy::kSend);
            mClientClosed = ::poll(&wait, 1, 20000) == 1 && ::recv(peer.Get(), request, sizeof(request), 0) == 0;
        });
    }
    // Blocks until the thread ends. accept4 waits without a limit, so a client must connect before
    // the object goes.
    ~RawService() { mThread.join(); }

    bool ClientClosed() const { return mClientClosed; }

private:
    Velmora::Platform::FileDescriptor mListening;
    std::thread mThread;
    // Atomic because the test thread polls it while the service thread sets it.
    std::atomic<bool> mClientClosed{false};
};

// A client refuses what its server sends that is no frame of a dictionary, or a reply
// it did not ask for: the connection becomes invalid (not interrupted, as when the
// server merely goes), the reply awaited fails, and the client closes its socket.
TEST_F(XpcConnectionTest, AClientGivenAnInvalidFrameBecomesInvalid)
{
    // A valid reply frame, sent to a client that used connection_send_message and so awaits no
    // reply.
    const std::string reply = xpc::EncodeFrame(*xpc::AsDictionary(Request("unasked")), xpc::MessageKind::kReply);
    const std::string garbage = "bplist00 this is not a property list";
    const struct
    {
        const char* what;
        std::string answer;
        bool expectsReply;
    } cases[] = {
        {"a frame too large", Frame(xpc::kMaxFrameSize + 1, 2, ""), true},
        {"an unknown kind", Frame(static_cast<std::uint32_t>(garbage.size()), 9, garbage), true},
        {"a body that is no property list", Frame(static_cast<std::uint32_t>(garbage.size()), 2, garbage), true},
        {"a reply nobody waits for", reply, false},
    };
    // Each case builds its own EventLog and RawService inside the loop. Events of one case never
    // count in another, and the server thread is joined at the end of each iteration.
    for (const auto& c : cases)
    {
        EventLog events;
        RawService server(c.answer);
        xpc::connection_t client = xpc::connection_create_mach_service(kService, 0);
        xpc::connection_set_event_handler(client, events.Handler());
        xpc::connection_resume(client);
        // Cases that answer a request also check that the awaited reply fails.
        if (c.expectsReply)
            EXPECT_EQ(xpc::ERROR_CONNECTION_INVALID, SendAndWait(client, "request").object) << c.what;
        else
            xpc::connection_send_message(client, Request("request"));
        EXPECT_TRUE(events.WaitFor(xpc::ERROR_CONNECTION_INVALID)) << c.what;
        // An invalid frame must not be reported as an interruption.
        EXPECT_EQ(0, events.CountLocked(xpc::ERROR_CONNECTION_INTERRUPTED)) << c.what;
        // End of stream at the server shows the client closed its socket after refusing the frame.
        EXPECT_TRUE(WaitFor([&] { return server.ClientClosed(); })) << c.what;
        xpc::connection_cancel(client);
        xpc::release(client);
    }
}
} // namespace
