#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>

#include <plist/plist.h>

#include <gtest/gtest.h>

#include "basictools/DescriptorWrite.h"
#include "platform/system/PlatformPaths.h"
#include "platform/system/UnixSocket.h"
#include "platform/xpc/Xpc.h"
#include "platform/xpc/XpcFrame.h"
#include "tests/support/EchoService.h"
#include "tests/support/PlatformTestSupport.h"

using namespace Velmora::PlatformTesting;
using namespace std::chrono_literals;

namespace
{
const std::string kService = "com.Velmora.TransportTest";

xpc::object_t Request(const std::string& text)
{
    xpc::object_t source = xpc::string_create("test");
    xpc::object_t message = xpc::data_create(text.data(), text.size());
    return xpc::dictionary_create({"source", "message"}, {source, message});
}

std::string MessageText(const xpc::object_t& reply)
{
    std::size_t length = 0;
    const void* bytes = xpc::dictionary_get_data(reply, "message", &length);
    return bytes ? std::string(static_cast<const char*>(bytes), length) : std::string();
}

struct Delivery
{
    xpc::object_t object;
    std::thread::id thread;
};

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

Delivery SendAndWait(const xpc::connection_t& connection, const std::string& text)
{
    return SendAndWait(connection, Request(text));
}

// A pipe whose write end a test hands over: once every copy of that end is closed,
// wherever it went, the read end reads the end of the stream.
class Pipe
{
public:
    Pipe()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0)
        {
            mRead = ends[0];
            mWrite = ends[1];
        }
    }
    ~Pipe()
    {
        CloseWriteEnd();
        if (mRead >= 0)
            ::close(mRead);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int WriteEnd() const { return mWrite; }
    void CloseWriteEnd()
    {
        if (mWrite >= 0)
            ::close(mWrite);
        mWrite = -1;
    }
    // After CloseWriteEnd: true once no copy of the write end is open anywhere.
    bool WriteEndGone() const
    {
        pollfd wait{mRead, POLLIN, 0};
        char byte;
        return ::poll(&wait, 1, 20000) == 1 && ::read(mRead, &byte, 1) == 0;
    }
    // True when bytes written through descriptor come out of this pipe.
    bool Carries(int descriptor) const
    {
        char byte = 0;
        pollfd wait{mRead, POLLIN, 0};
        return ::write(descriptor, "p", 1) == 1 && ::poll(&wait, 1, 20000) == 1 && ::read(mRead, &byte, 1) == 1 &&
               byte == 'p';
    }

private:
    int mRead = -1;
    int mWrite = -1;
};

// Collects what a connection's event handler receives.
class EventLog
{
public:
    xpc::handler_t Handler()
    {
        return [this](xpc::object_t event) {
            std::lock_guard<std::mutex> lock(mMutex);
            mEvents.push_back(event);
            mChanged.notify_all();
        };
    }

    bool WaitFor(const xpc::object_t& event)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, 20s, [&] { return Count(event) > 0; });
    }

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
    std::vector<xpc::object_t> mEvents;
};

class XpcTest : public ::testing::Test
{
protected:
    xpc::connection_t Client(std::uint64_t flags = 0)
    {
        xpc::connection_t client = xpc::connection_create_mach_service(kService, flags);
        xpc::connection_set_event_handler(client, mEvents.Handler());
        xpc::connection_resume(client);
        return client;
    }

    TempFolder mRoot;
    ScopedEnvironment mEnvironment{"UPDATER_PLATFORM_ROOT", mRoot.Path("root").string()};
    EventLog mEvents;
};

TEST(XpcObjects, DictionariesHoldStringsAndData)
{
    const std::string bytes("a\0b", 3);
    xpc::object_t text = xpc::string_create("updater");
    xpc::object_t data = xpc::data_create(bytes.data(), bytes.size());
    xpc::object_t dictionary = xpc::dictionary_create({"source", "message", "nested"}, {text, data, Request("x")});

    EXPECT_EQ(xpc::TYPE_DICTIONARY, xpc::get_type(dictionary));
    EXPECT_EQ(xpc::TYPE_STRING, xpc::get_type(text));
    EXPECT_EQ(xpc::TYPE_DATA, xpc::get_type(data));
    EXPECT_EQ(xpc::TYPE_ERROR, xpc::get_type(xpc::ERROR_CONNECTION_INTERRUPTED));
    EXPECT_STREQ("updater", xpc::dictionary_get_string(dictionary, "source"));
    EXPECT_EQ(bytes, MessageText(dictionary));
    std::size_t length = 7;
    EXPECT_EQ(nullptr, xpc::dictionary_get_data(dictionary, "source", &length)); // a string, not data
    EXPECT_EQ(0u, length);
    EXPECT_EQ(nullptr, xpc::dictionary_get_string(dictionary, "nested")); // only values are kept
    EXPECT_EQ(nullptr, xpc::dictionary_get_string(dictionary, "missing"));
    EXPECT_EQ(nullptr, xpc::dictionary_create_reply(dictionary)); // nobody waits for it
}

TEST(XpcFrames, CarryUnicodeTextAndBinaryDataAcrossAnyCut)
{
    const std::string text = "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9d\x84\x9e"; // two-, three- and four-byte forms
    const std::string bytes("\x00\xff\x01bplist00", 11);
    auto message = std::static_pointer_cast<xpc::DictionaryObject>(xpc::dictionary_create(
        {"source", "message"}, {xpc::string_create(text), xpc::data_create(bytes.data(), bytes.size())}));
    const std::string frame = xpc::EncodeFrame(*message, xpc::MessageKind::kExpectsReply);

    xpc::FrameReader reader;
    std::shared_ptr<xpc::DictionaryObject> decoded;
    for (std::size_t i = 0; i + 1 < frame.size(); ++i)
    {
        reader.Append(&frame[i], 1);
        ASSERT_EQ(xpc::FrameReader::Result::kNeedMore, reader.Next(&decoded));
    }
    reader.Append(&frame.back(), 1);
    ASSERT_EQ(xpc::FrameReader::Result::kFrame, reader.Next(&decoded));
    EXPECT_EQ(xpc::MessageKind::kExpectsReply, decoded->kind);
    EXPECT_STREQ(text.c_str(), xpc::dictionary_get_string(decoded, "source"));
    EXPECT_EQ(bytes, MessageText(decoded));
    EXPECT_EQ(xpc::FrameReader::Result::kNeedMore, reader.Next(&decoded));
}

TEST_F(XpcTest, RepliesArriveOnTheLayersThread)
{
    EchoService service(kService, EchoService::Behaviour::kEcho);
    xpc::connection_t client = Client();
    const std::string text("run \0 binary", 12);
    const Delivery first = SendAndWait(client, text);
    ASSERT_TRUE(first.object);
    EXPECT_EQ(xpc::TYPE_DICTIONARY, xpc::get_type(first.object));
    EXPECT_EQ("echo:" + text, MessageText(first.object));
    EXPECT_NE(std::this_thread::get_id(), first.thread);
    EXPECT_EQ("echo:second", MessageText(SendAndWait(client, "second").object));
    const std::string tooLarge(Velmora::Platform::xpc::kMaxFrameSize, 'x');
    EXPECT_EQ(xpc::ERROR_CONNECTION_INVALID, SendAndWait(client, tooLarge).object);
    EXPECT_EQ("echo:third", MessageText(SendAndWait(client, "third").object));
    xpc::connection_cancel(client);
}

TEST_F(XpcTest, NoServerMakesTheConnectionInvalid)
{
    xpc::connection_t client = Client();
    EXPECT_EQ(xpc::ERROR_CONNECTION_INVALID, SendAndWait(client, "hello").object);
    EXPECT_TRUE(mEvents.WaitFor(xpc::ERROR_CONNECTION_INVALID));
    EXPECT_EQ(xpc::ERROR_CONNECTION_INVALID, SendAndWait(client, "again").object);
    xpc::connection_cancel(client);
}

TEST_F(XpcTest, ServerClosingAfterConnectInterruptsAndTheNextMessageReconnects)
{
    EchoService service(kService, EchoService::Behaviour::kCloseFirstRequest);
    xpc::connection_t client = Client();
    EXPECT_EQ(xpc::ERROR_CONNECTION_INTERRUPTED, SendAndWait(client, "first").object);
    EXPECT_TRUE(mEvents.WaitFor(xpc::ERROR_CONNECTION_INTERRUPTED));
    EXPECT_EQ("echo:second", MessageText(SendAndWait(client, "second").object));
    xpc::connection_cancel(client);
}

TEST_F(XpcTest, CancelFailsPendingRepliesAndEndsTheHandlers)
{
    EchoService service(kService, EchoService::Behaviour::kNeverAnswer);
    xpc::connection_t client = Client();
    auto promise = std::make_shared<std::promise<xpc::object_t>>();
    std::future<xpc::object_t> reply = promise->get_future();
    xpc::connection_send_message_with_reply(client, Request("held"),
                                            [promise](xpc::object_t r) { promise->set_value(r); });
    ASSERT_TRUE(WaitFor([&] { return service.RequestsReceived() == 1; }));

    xpc::connection_cancel(client);
    ASSERT_EQ(std::future_status::ready, reply.wait_for(20s));
    EXPECT_EQ(xpc::ERROR_CONNECTION_INVALID, reply.get());
    EXPECT_TRUE(mEvents.WaitFor(xpc::ERROR_CONNECTION_INVALID));
    xpc::connection_signal_termination_imminent(client);
    EXPECT_EQ(xpc::ERROR_CONNECTION_INVALID, SendAndWait(client, "after").object);
    EXPECT_EQ(0, mEvents.CountLocked(xpc::ERROR_TERMINATION_IMMINENT));
}

TEST_F(XpcTest, TerminationImminentReachesTheEventHandler)
{
    xpc::connection_t client = Client();
    xpc::connection_signal_termination_imminent(client);
    EXPECT_TRUE(mEvents.WaitFor(xpc::ERROR_TERMINATION_IMMINENT));
    xpc::connection_cancel(client);
}

TEST_F(XpcTest, PrivilegedClientsAcceptOnlyServersRunningAsRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a server as another user";
    {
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
    setup.arguments = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                       "--clear-groups",   server.string(),  kService};
    setup.errors = 2;
    std::string error;
    ASSERT_TRUE(process.Start(setup, &error)) << error;
    const bool listening = WaitFor([&] {
        std::string ignored;
        return Velmora::Platform::UnixSocket::Connect(Velmora::Platform::ServiceSocketPath(kService), &ignored).Valid();
    });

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

std::string Frame(std::uint32_t length, unsigned char kind, const std::string& body)
{
    std::string frame;
    for (int shift : {24, 16, 8, 0})
        frame.push_back(static_cast<char>((length >> shift) & 0xff));
    frame.push_back(static_cast<char>(kind));
    return frame + body;
}

std::string BinaryPlist(plist_t node)
{
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    std::string body(bytes, length);
    plist_to_bin_free(bytes);
    plist_free(node);
    return body;
}

// True when the other end closes the socket after reading bytes.
bool ClosedAfter(const std::string& bytes)
{
    std::string error;
    const Velmora::Platform::FileDescriptor socket =
        Velmora::Platform::UnixSocket::Connect(Velmora::Platform::ServiceSocketPath(kService), &error);
    if (!socket.Valid())
        return false;
    Velmora::WriteAll(socket.Get(), bytes, Velmora::WriteBy::kSend);
    pollfd wait{socket.Get(), POLLIN, 0};
    char byte;
    return ::poll(&wait, 1, 20000) == 1 && ::recv(socket.Get(), &byte, 1, 0) <= 0;
}

TEST_F(XpcTest, MalformedOrOversizedFramesCloseTheConnection)
{
    EchoService service(kService, EchoService::Behaviour::kEcho);
    plist_t array = plist_new_array();
    plist_array_append_item(array, plist_new_string("x"));
    plist_t withInteger = plist_new_dict();
    plist_dict_set_item(withInteger, "message", plist_new_uint(7));
    const std::string arrayBody = BinaryPlist(array);
    const std::string integerBody = BinaryPlist(withInteger);
    const std::string garbage = "bplist00 this is not a property list";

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
    EXPECT_EQ(0, service.RequestsReceived());

    xpc::connection_t client = Client();
    EXPECT_EQ("echo:still serving", MessageText(SendAndWait(client, "still serving").object));
    xpc::connection_cancel(client);
}
void AppendNumber(std::string& out, std::uint64_t value, unsigned bytes)
{
    for (unsigned i = bytes; i-- > 0;)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A binary property list whose dictionary has keys entries, every one referring to the
// same data object of dataSize bytes: small to send, huge when each entry gets its copy.
std::string SharedValuePlist(std::size_t keys, std::size_t dataSize)
{
    const std::uint64_t objects = keys + 2; // the dictionary, the data, the keys
    const unsigned referenceSize = objects < 0x100 ? 1 : objects < 0x10000 ? 2 : 4;
    std::string body = "bplist00";
    std::vector<std::uint64_t> offsets;
    offsets.push_back(body.size());
    body.push_back(static_cast<char>(0xdf));
    body.push_back(0x12);
    AppendNumber(body, keys, 4);
    for (std::size_t i = 0; i < keys; ++i)
        AppendNumber(body, i + 2, referenceSize);
    for (std::size_t i = 0; i < keys; ++i)
        AppendNumber(body, 1, referenceSize);
    offsets.push_back(body.size());
    body.push_back(0x4f);
    body.push_back(0x12);
    AppendNumber(body, dataSize, 4);
    body.append(dataSize, 'x');
    for (std::size_t i = 0; i < keys; ++i)
    {
        char key[16];
        const int length = std::snprintf(key, sizeof(key), "k%05zx", i);
        offsets.push_back(body.size());
        body.push_back(static_cast<char>(0x50 | length));
        body.append(key, static_cast<std::size_t>(length));
    }
    const std::uint64_t offsetTable = body.size();
    const unsigned offsetSize = offsetTable < 0x10000 ? 2 : 4;
    for (std::uint64_t offset : offsets)
        AppendNumber(body, offset, offsetSize);
    body.append(6, '\0');
    body.push_back(static_cast<char>(offsetSize));
    body.push_back(static_cast<char>(referenceSize));
    AppendNumber(body, objects, 8);
    AppendNumber(body, 0, 8);
    AppendNumber(body, offsetTable, 8);
    return body;
}

TEST(XpcFrames, EachEntryCountsItsOwnCopyOfASharedValueAgainstTheDecodedLimit)
{
    const std::size_t dataSize = 100 * 1024;
    const struct
    {
        std::size_t keys;
        bool decodes;
    } cases[] = {
        {1, true},
        {20, true},  // 20 copies stay below the limit
        {21, false}, // 21 copies do not
        {40000, false},
    };
    for (const auto& c : cases)
    {
        const std::string body = SharedValuePlist(c.keys, dataSize);
        ASSERT_LE(body.size(), Velmora::Platform::xpc::kMaxFrameSize);
        const std::shared_ptr<xpc::DictionaryObject> decoded = xpc::DecodeDictionary(body.data(), body.size());
        EXPECT_EQ(c.decodes, decoded != nullptr) << c.keys << " keys";
        std::size_t length = 0;
        if (decoded && xpc::dictionary_get_data(decoded, "k00000", &length))
        {
            EXPECT_EQ(dataSize, length);
        }
    }
}

long PeakMemoryKilobytes()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// 40,000 entries sharing one 400 KB value: under 1 MB sent, 16 GB if each entry were
// given its copy.
TEST_F(XpcTest, AFrameThatDecodesToFarMoreThanItsSizeClosesItsConnectionOnly)
{
    EchoService service(kService, EchoService::Behaviour::kEcho);
    xpc::connection_t client = Client();
    EXPECT_EQ("echo:before", MessageText(SendAndWait(client, "before").object));
    const std::string body = SharedValuePlist(40000, 400 * 1024);
    ASSERT_LE(body.size(), Velmora::Platform::xpc::kMaxFrameSize);
    const long peakBefore = PeakMemoryKilobytes();

    EXPECT_TRUE(ClosedAfter(Frame(static_cast<std::uint32_t>(body.size()), 1, body)));

    EXPECT_LT(PeakMemoryKilobytes() - peakBefore, 64 * 1024) << "kilobytes more at the peak";
    EXPECT_EQ(1, service.RequestsReceived());
    EXPECT_EQ("echo:after", MessageText(SendAndWait(client, "after").object));
    xpc::connection_cancel(client);
}

TEST_F(XpcTest, AnExceptionInOneConnectionsHandlerClosesThatConnectionOnly)
{
    EchoService service(kService, EchoService::Behaviour::kEcho);
    xpc::connection_t bystander = Client();
    EXPECT_EQ("echo:before", MessageText(SendAndWait(bystander, "before").object));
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
TEST_F(XpcTest, AListenerHandlerThatThrowsDropsThatPeerOnly)
{
    EchoService service(kService, EchoService::Behaviour::kThrowOnFirstPeer);
    xpc::connection_t client = Client();
    EXPECT_EQ(xpc::ERROR_CONNECTION_INTERRUPTED, SendAndWait(client, "first").object);
    EXPECT_EQ("echo:second", MessageText(SendAndWait(client, "second").object));
    xpc::connection_cancel(client);
}
} // namespace

namespace
{
TEST(XpcObjects, ADescriptorValueHoldsItsOwnCopyUntilTheLastHolderGoes)
{
    Pipe pipe;
    xpc::object_t value = xpc::fd_create(pipe.WriteEnd());
    ASSERT_TRUE(value);
    EXPECT_EQ(xpc::TYPE_FD, xpc::get_type(value));
    pipe.CloseWriteEnd();
    xpc::object_t dictionary = xpc::dictionary_create({"file", "text"}, {value, xpc::string_create("x")});
    xpc::release(value);

    const int copy = xpc::dictionary_dup_fd(dictionary, "file");
    ASSERT_GE(copy, 0);
    EXPECT_EQ(FD_CLOEXEC, ::fcntl(copy, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(pipe.Carries(copy));
    ::close(copy);
    EXPECT_EQ(-1, xpc::dictionary_dup_fd(dictionary, "text"));
    EXPECT_EQ(-1, xpc::dictionary_dup_fd(dictionary, "missing"));
    EXPECT_EQ(nullptr, xpc::fd_create(-1));
    xpc::release(dictionary);
    EXPECT_TRUE(pipe.WriteEndGone());
}

// A frame whose entries name the given places, each a descriptor value.
std::string FrameNaming(const std::vector<std::uint64_t>& places)
{
    plist_t dictionary = plist_new_dict();
    plist_dict_set_item(dictionary, "source", plist_new_string("test"));
    for (std::size_t i = 0; i < places.size(); ++i)
        plist_dict_set_item(dictionary, ("file" + std::to_string(i)).c_str(), plist_new_uint(places[i]));
    const std::string body = BinaryPlist(dictionary);
    return Frame(static_cast<std::uint32_t>(body.size()), 1, body);
}

std::vector<Velmora::Platform::FileDescriptor> Duplicates(const std::vector<std::unique_ptr<Pipe>>& pipes)
{
    std::vector<Velmora::Platform::FileDescriptor> duplicates;
    for (const auto& pipe : pipes)
        duplicates.emplace_back(::fcntl(pipe->WriteEnd(), F_DUPFD_CLOEXEC, 0));
    return duplicates;
}

TEST(XpcFrames, AFrameTakesOnlyTheDescriptorsThatCameWithItAndClosesTheRest)
{
    using Result = xpc::FrameReader::Result;
    const struct
    {
        const char* what;
        std::vector<std::uint64_t> places;
        std::size_t sent;
        Result result;
    } cases[] = {
        {"one named, one sent", {0}, 1, Result::kFrame},
        {"two named, two sent", {1, 0}, 2, Result::kFrame},
        {"none named, two sent", {}, 2, Result::kFrame},
        {"one named, none sent", {0}, 0, Result::kMalformed},
        {"a place beyond those sent", {1}, 1, Result::kMalformed},
        {"one place named twice", {0, 0}, 1, Result::kMalformed},
    };
    for (const auto& c : cases)
    {
        std::vector<std::unique_ptr<Pipe>> pipes;
        for (std::size_t i = 0; i < c.sent; ++i)
            pipes.push_back(std::make_unique<Pipe>());
        const std::string frame = FrameNaming(c.places);
        {
            xpc::FrameReader reader;
            ASSERT_TRUE(reader.Append(frame.data(), frame.size(), Duplicates(pipes))) << c.what;
            std::shared_ptr<xpc::DictionaryObject> message;
            ASSERT_EQ(c.result, reader.Next(&message)) << c.what;
            for (std::size_t i = 0; c.result == Result::kFrame && i < c.places.size(); ++i)
            {
                const int received = xpc::dictionary_dup_fd(message, "file" + std::to_string(i));
                EXPECT_TRUE(pipes.at(c.places[i])->Carries(received)) << c.what << ", entry " << i;
                ::close(received);
            }
        }
        // Nothing the reader took stays open once the message is gone.
        for (std::size_t i = 0; i < pipes.size(); ++i)
        {
            pipes[i]->CloseWriteEnd();
            EXPECT_TRUE(pipes[i]->WriteEndGone()) << c.what << ", descriptor " << i << " still open";
        }
    }
}

// A read may end one frame and begin the next, and the descriptors that came with that
// read belong to the frame they were sent with: the second.
TEST(XpcFrames, DescriptorsOfTheNextFrameAreNotTakenByTheOneThatEndsInTheSameRead)
{
    Pipe pipe;
    const std::string first = FrameNaming({});
    const std::string second = FrameNaming({0});
    const std::string together = first + second.substr(0, 3);
    std::vector<Velmora::Platform::FileDescriptor> sent;
    sent.emplace_back(::fcntl(pipe.WriteEnd(), F_DUPFD_CLOEXEC, 0));
    xpc::FrameReader reader;
    ASSERT_TRUE(reader.Append(together.data(), together.size(), std::move(sent)));
    std::shared_ptr<xpc::DictionaryObject> message;
    ASSERT_EQ(xpc::FrameReader::Result::kFrame, reader.Next(&message));
    ASSERT_EQ(xpc::FrameReader::Result::kNeedMore, reader.Next(&message));
    reader.Append(second.data() + 3, second.size() - 3);
    ASSERT_EQ(xpc::FrameReader::Result::kFrame, reader.Next(&message));
    const int received = xpc::dictionary_dup_fd(message, "file0");
    EXPECT_TRUE(pipe.Carries(received));
    ::close(received);
}

TEST(XpcFrames, MoreDescriptorsThanOneFrameMayCarryMakeTheStreamMalformed)
{
    std::vector<std::unique_ptr<Pipe>> pipes;
    for (std::size_t i = 0; i <= xpc::kMaxFrameDescriptors; ++i)
        pipes.push_back(std::make_unique<Pipe>());
    const std::string frame = FrameNaming({0});
    xpc::FrameReader reader;
    EXPECT_FALSE(reader.Append(frame.data(), 2, Duplicates(pipes)));
}

TEST_F(XpcTest, DescriptorsCrossTheConnectionBesideTheirMessage)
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
    for (std::size_t i = 0; i <= xpc::kMaxFrameDescriptors; ++i)
        xpc::dictionary_set_fd(crowded, "file" + std::to_string(i), pipe.WriteEnd());
    EXPECT_EQ(xpc::ERROR_CONNECTION_INVALID, SendAndWait(client, crowded).object);
    EXPECT_EQ("echo:after", MessageText(SendAndWait(client, "after").object));
    xpc::connection_cancel(client);
    xpc::release(crowded);
    pipe.CloseWriteEnd();
    EXPECT_TRUE(pipe.WriteEndGone());
}

TEST_F(XpcTest, ADescriptorNoEntryNamesIsClosedAndTooManyCloseTheConnection)
{
    EchoService service(kService, EchoService::Behaviour::kEcho);
    xpc::object_t request = Request("plain");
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
        ASSERT_EQ(1, ::poll(&wait, 1, 20000)) << sent;
        EXPECT_EQ(sent == 1, ::recv(socket.Get(), reply, sizeof(reply), 0) > 0) << sent;
        for (auto& pipe : pipes)
        {
            pipe->CloseWriteEnd();
            EXPECT_TRUE(pipe->WriteEndGone()) << sent << " sent: the service still holds one";
        }
    }
    EXPECT_EQ(1, service.RequestsReceived());
}
} // namespace
