/*
 * Runs an HTTP/1.1 server on a loopback socket inside the test process, answering each path with a
 * scripted reply or a slice of a file and recording every request. A Factory gives each connection
 * a Handler that shares one State. The Handler records the request and picks the reply under
 * State's mutex, then detaches the socket and writes the head and body itself, so framing, cuts,
 * stalls, trickles and resets come out byte for byte. In strict mode State::Accept checks each
 * request against the declarations in order, and VerifyRequests turns what is left over into gtest
 * failures. Stop, ReleaseStalls and the handlers coordinate through mReleased, mStopping and a
 * release generation counter.
 */
#include "tests/support/LoopbackHttpServer.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/String.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include "tests/support/Files.h"

namespace Velmora::Testing
{
bool RecordedRequest::HasHeader(const std::string& name) const
{
    // Names compare without regard to case, so "range" finds "Range"; any one of several headers
    // with that name counts.
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return Poco::icompare(header.first, name) == 0; });
}

std::string RecordedRequest::Header(const std::string& name) const
{
    // With a repeated header the first value wins, and an empty result does not tell absent from
    // empty, which is why Matches checks HasHeader first.
    for (const auto& [key, value] : headers)
        if (Poco::icompare(key, name) == 0)
            return value;
    return {};
}

ExpectedRequest::ExpectedRequest(std::string method, std::string target)
    : mMethod(std::move(method)), mTarget(std::move(target))
{
}

ExpectedRequest ExpectedRequest::With(const std::string& name, const std::string& value) const
{
    // Each builder returns a changed copy and leaves this one as it was, so one base can seed
    // several declarations.
    ExpectedRequest request = *this;
    request.mHeaders.emplace_back(name, value);
    return request;
}

ExpectedRequest ExpectedRequest::Without(const std::string& name) const
{
    ExpectedRequest request = *this;
    // An empty optional means the header must be absent; Matches and Describe both read it that
    // way.
    request.mHeaders.emplace_back(name, std::nullopt);
    return request;
}

ExpectedRequest ExpectedRequest::FromOffset(std::int64_t offset) const
{
    // Offset 10 gives "bytes=10-"; an offset of 0 or less requires the request to have no Range
    // header.
    return offset > 0 ? With("Range", "bytes=" + std::to_string(offset) + "-") : Without("Range");
}

ExpectedRequest ExpectedRequest::Times(std::size_t count) const
{
    ExpectedRequest request = *this;
    // A count of 0 equals the starting came, so Accept skips the declaration at once and
    // VerifyRequests never reports it missing.
    request.mCount = count;
    return request;
}

bool ExpectedRequest::Matches(const RecordedRequest& request) const
{
    // The target compares exactly, query included, so "/a?x=1" does not match Get("/a").
    if (request.method != mMethod || request.target != mTarget)
        return false;
    return std::all_of(mHeaders.begin(), mHeaders.end(), [&](const auto& header) {
        const auto& [name, value] = header;
        // All header conditions must hold; values compare exactly and case-sensitively, and
        // headers the declaration does not name are ignored.
        return value ? request.HasHeader(name) && request.Header(name) == *value : !request.HasHeader(name);
    });
}

std::string ExpectedRequest::Describe() const
{
    std::string text = mMethod + " " + mTarget;
    const char* separator = " ";
    for (const auto& [name, value] : mHeaders)
    {
        // The first condition follows a space and the others a comma, e.g. "GET /f with Range:
        // bytes=10-, without Authorization".
        text += separator + (value ? "with " + name + ": " + *value : "without " + name);
        separator = ", ";
    }
    return text;
}

ExpectedRequest Get(const std::string& target)
{
    return ExpectedRequest("GET", target);
}

HttpReply HttpReply::Redirect(int status, const std::string& location)
{
    HttpReply reply;
    reply.status = status;
    reply.body = "<html>moved to " + location + "</html>";
    reply.headers.emplace_back("Location", location);
    return reply;
}

struct LoopbackHttpServer::State
{
    struct Route
    {
        HttpReply reply;
        // When set, the route serves this file and uses reply only as the fault template; when
        // unset, reply is sent as it stands.
        std::optional<boost::filesystem::path> file;
    };

    struct Declaration
    {
        ExpectedRequest request;
        std::source_location where;
        // Requests counted against this declaration so far; met once it equals request.Count().
        std::size_t came = 0;
    };

    // In strict mode: counts the request for the first declaration still waiting that it
    // matches, or keeps its description for VerifyRequests when none does.
    bool Accept(const RecordedRequest& request);

    mutable std::mutex mMutex;
    std::condition_variable mReleased;
    // Each handler takes the value when its request arrives, and a stalled answer waits for it to
    // change, so one ReleaseStalls frees the answers already under way, while later ones stall
    // again.
    std::uint64_t mReleaseGeneration = 0;
    // Set by Stop and cleared by Restart; it wakes stalled answers and ends trickled ones.
    bool mStopping = false;
    // Keyed by path without query.
    std::map<std::string, Route> mRoutes;
    std::vector<RecordedRequest> mRequests;
    bool mStrict = false;
    std::source_location mStrictSince;
    std::vector<Declaration> mDeclarations;
    std::size_t mNext = 0; // the declarations before it can no longer be met
    std::vector<std::string> mUnexpected;
};

struct LoopbackHttpServer::Runtime
{
    // Between 2 and 16 threads serve the connections at once.
    Poco::ThreadPool pool{2, 16};
    std::unique_ptr<Poco::Net::HTTPServer> server;
};

namespace
{
// Parses "bytes=N-" or "bytes=N-M"; false for anything else.
bool ParseRange(const std::string& value, std::size_t& first, std::optional<std::size_t>& last)
{
    // "bytes=5-" gives first 5 with last unset; "bytes=2-4" gives 2 and 4; a suffix range such as
    // "bytes=-5" is refused by the dash check.
    if (value.rfind("bytes=", 0) != 0)
        return false;
    const std::string spec = value.substr(6);
    const std::string::size_type dash = spec.find('-');
    if (dash == std::string::npos || dash == 0)
        return false;
    try
    {
        // Without an upper bound last is left as the caller passed it; FileReply passes it unset.
        first = std::stoull(spec.substr(0, dash));
        if (dash + 1 < spec.size())
            last = std::stoull(spec.substr(dash + 1));
    }
    catch (const std::exception&)
    {
        return false;
    }
    return true;
}

// "GET /a [Host: 127.0.0.1:80, Range: bytes=5-]"
std::string Describe(const RecordedRequest& request)
{
    // Headers are listed in the order read.
    std::string text = request.method + " " + request.target + " [";
    const char* separator = "";
    for (const auto& [name, value] : request.headers)
    {
        text += separator + name + ": " + value;
        separator = ", ";
    }
    return text + "]";
}

HttpReply FileReply(const boost::filesystem::path& file, HttpReply reply, const RecordedRequest& request)
{
    // The file is read again for every request, so a change between requests reaches the next
    // answer.
    const std::string content = ReadFile(file);
    const std::string size = std::to_string(content.size());
    std::size_t first = 0;
    std::optional<std::size_t> last;
    // A missing Range header, or one that does not parse, yields the whole file with 200.
    if (!request.HasHeader("Range") || !ParseRange(request.Header("Range"), first, last))
    {
        reply.status = 200;
        reply.body = content;
        return reply;
    }
    if (first >= content.size())
    {
        reply.status = 416;
        reply.body.clear();
        reply.headers.emplace_back("Content-Range", "bytes */" + size);
        return reply;
    }
    // For a 10-byte file, "bytes=3-" and "bytes=3-100" both give end 9: a 7-byte body with "bytes
    // 3-9/10". The template's own headers stay, and Content-Range is added after them.
    const std::size_t end = std::min(last.value_or(content.size() - 1), content.size() - 1);
    reply.status = 206;
    reply.body = content.substr(first, end - first + 1);
    reply.headers.emplace_back("Content-Range",
                               "bytes " + std::to_string(first) + "-" + std::to_string(end) + "/" + size);
    return reply;
}

std::string WireBody(const HttpReply& reply)
{
    if (reply.framing != HttpReply::Framing::kChunked)
        return reply.body;
    std::ostringstream wire;
    // A chunkSize of 0 is treated as 1, since a step of 0 would never move the loop forward.
    const std::size_t step = std::max<std::size_t>(reply.chunkSize, 1);
    for (std::size_t at = 0; at < reply.body.size(); at += step)
    {
        const std::string chunk = reply.body.substr(at, step);
        // Sizes go out in hex: a 2500-byte body in chunks of 1000 becomes 3e8, 3e8 and 1f4, then
        // the closing zero chunk. An empty body is only that closing chunk.
        wire << std::hex << chunk.size() << "\r\n" << chunk << "\r\n";
    }
    wire << "0\r\n\r\n";
    return wire.str();
}

std::string Head(const HttpReply& reply)
{
    std::ostringstream head;
    head << "HTTP/1.1 " << reply.status << " "
         << Poco::Net::HTTPResponse::getReasonForStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status))
         << "\r\n";
    for (const auto& [name, value] : reply.headers)
        head << name << ": " << value << "\r\n";
    switch (reply.framing)
    {
    case HttpReply::Framing::kContentLength:
        // An announced length that differs from the body lets a test send a short or overlong
        // body.
        head << "Content-Length: "
             << (reply.announcedLength >= 0 ? reply.announcedLength : static_cast<std::int64_t>(reply.body.size()))
             << "\r\n";
        break;
    case HttpReply::Framing::kChunked:
        head << "Transfer-Encoding: chunked\r\n";
        break;
    case HttpReply::Framing::kNoContentLength:
        break;
    }
    // Every answer says the connection closes, which matches the disabled keep-alive and the close
    // at the end of Send.
    head << "Connection: close\r\n\r\n";
    return head.str();
}

// Waits (a few seconds at most) until the peer has acknowledged every byte sent.
void WaitUntilAcknowledged(Poco::Net::StreamSocket& socket)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int unacknowledged = 0;
    // On Linux, SIOCOUTQ reports the bytes still in the send queue, unsent or not yet
    // acknowledged. The loop polls every millisecond and ends when the queue is empty, when ioctl
    // fails or when the 5-second deadline passes.
    while (::ioctl(socket.impl()->sockfd(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void SendAll(Poco::Net::StreamSocket& socket, const std::string& data, std::size_t from, std::size_t to)
{
    while (from < to)
    {
        // Sends at most 64 KiB per call and moves from forward by what was actually sent.
        const int sent =
            socket.sendBytes(data.data() + from, static_cast<int>(std::min<std::size_t>(to - from, 65536)));
        // A send that moves nothing ends quietly; errors that Poco throws reach the catch in
        // handleRequest.
        if (sent <= 0)
            return;
        from += static_cast<std::size_t>(sent);
    }
}
} // namespace

bool LoopbackHttpServer::State::Accept(const RecordedRequest& request)
{
    // Declarations already met are stepped over first.
    while (mNext < mDeclarations.size() && mDeclarations[mNext].came == mDeclarations[mNext].request.Count())
        ++mNext;
    // The search starts at mNext, so a declaration that was passed over can no longer match.
    for (std::size_t later = mNext; later < mDeclarations.size(); ++later)
        if (mDeclarations[later].request.Matches(request))
        {
            // The declarations passed over stay short of their count.
            mNext = later;
            ++mDeclarations[mNext].came;
            return true;
        }
    // Says "none" once every declaration is met.
    mUnexpected.push_back("Unexpected request " + Describe(request) + "; expected next: " +
                          (mNext < mDeclarations.size() ? mDeclarations[mNext].request.Describe() : "none"));
    return false;
}

// Writes the answer straight to the connection's socket, so that faults such as a
// cut chunk or a reset can be produced exactly.
class LoopbackHttpServer::Handler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit Handler(std::shared_ptr<State> state) : mState(std::move(state)) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse&) override
    {
        // Every request is recorded, whatever strict mode decides about it.
        RecordedRequest seen;
        seen.method = request.getMethod();
        seen.target = request.getURI();
        seen.version = request.getVersion();
        for (const auto& [name, value] : request)
            seen.headers.emplace_back(name, value);
        seen.clientPort = request.clientAddress().port();

        HttpReply reply;
        reply.status = 404;
        reply.body = "not found";
        std::uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> lock(mState->mMutex);
            mState->mRequests.push_back(seen);
            // The generation is taken under the same lock that records the request, so a
            // ReleaseStalls called after this point frees this answer's stall.
            generation = mState->mReleaseGeneration;
            std::string path;
            try
            {
                // Routes are keyed by path, so the query is dropped; when the target does not
                // parse as a URI, it is used whole.
                path = Poco::URI(seen.target).getPath();
            }
            catch (const std::exception&)
            {
                path = seen.target;
            }
            const auto route = mState->mRoutes.find(path);
            // In strict mode an unmatched request gets 500 even on a scripted path, while a
            // matched request for an unscripted path still gets 404.
            if (mState->mStrict && !mState->Accept(seen))
            {
                reply.status = 500;
                reply.body = "unexpected request";
            }
            else if (route != mState->mRoutes.end())
                reply = route->second.file ? FileReply(*route->second.file, route->second.reply, seen)
                                           : route->second.reply;
        }

        // Taking the socket from Poco leaves the response object unused; the cast relies on the
        // request being Poco's HTTPServerRequestImpl.
        Poco::Net::StreamSocket socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).detachSocket();
        try
        {
            Send(socket, reply, generation);
        }
        catch (const std::exception&)
        {
            // The client went away; nothing to answer.
        }
    }

private:
    // The head always goes out whole; cut, trickle and stall count wire bytes of the body, chunk
    // framing included. With 16 wire bytes, cutAfter 10, trickleAfter 6 and stallAfter 4: bytes
    // 0-4, stall, 4-6, then 6-10 one at a time, then close.
    void Send(Poco::Net::StreamSocket& socket, const HttpReply& reply, std::uint64_t generation)
    {
        const std::string head = Head(reply);
        SendAll(socket, head, 0, head.size());
        const std::string wire = WireBody(reply);
        const std::size_t end = std::min(wire.size(), reply.cutAfter.value_or(wire.size()));
        const std::size_t trickle = std::min(end, reply.trickleAfter.value_or(end));
        const std::size_t pause = std::min(trickle, reply.stallAfter.value_or(trickle));
        SendAll(socket, wire, 0, pause);
        if (reply.stallAfter)
        {
            std::unique_lock<std::mutex> lock(mState->mMutex);
            // Holds the lock only while waiting; Stop or a new generation ends the wait.
            mState->mReleased.wait(lock, [&] { return mState->mStopping || mState->mReleaseGeneration != generation; });
        }
        SendAll(socket, wire, pause, trickle);
        for (std::size_t at = trickle; at < end; ++at)
        {
            std::unique_lock<std::mutex> lock(mState->mMutex);
            // A true result means Stop was called: the rest is dropped and the connection closes
            // early. The lock is released before each send so a slow socket never blocks Stop.
            if (mState->mReleased.wait_for(lock, reply.trickleDelay, [&] { return mState->mStopping; }))
                break;
            lock.unlock();
            SendAll(socket, wire, at, at + 1);
        }
        // resetOnCut does nothing without cutAfter.
        if (reply.cutAfter && reply.resetOnCut)
        {
            // The bytes before the cut reach the client first: a reset discards what is still unsent.
            WaitUntilAcknowledged(socket);
            // A zero linger time makes close send a reset instead of a FIN.
            socket.setLinger(true, 0);
        }
        socket.close();
    }

    std::shared_ptr<State> mState;
};

class LoopbackHttpServer::Factory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit Factory(std::shared_ptr<State> state) : mState(std::move(state)) {}

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new Handler(mState);
    }

private:
    std::shared_ptr<State> mState;
};

LoopbackHttpServer::LoopbackHttpServer() : mState(std::make_shared<State>())
{
    // Port 0 lets the system choose the port.
    Start(0);
}

LoopbackHttpServer::LoopbackHttpServer(const TlsIdentity& identity)
    : mState(std::make_shared<State>()), mSecure(true), mIdentity(identity)
{
    Start(0);
}

LoopbackHttpServer::LoopbackHttpServer(LoopbackAddress address) : mState(std::make_shared<State>()), mAddress(address)
{
    Start(0);
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    Stop();
    // Stopping first means no handler still runs Accept while the results are read.
    VerifyRequests();
}

void LoopbackHttpServer::Start(std::uint16_t port)
{
    // Each Start builds a fresh pool and server, since Stop destroys the old ones.
    mRuntime = std::make_unique<Runtime>();
    const Poco::Net::SocketAddress address(mAddress == LoopbackAddress::kIpv6 ? "::1" : "127.0.0.1", port);
    Poco::Net::ServerSocket socket;
    if (mSecure)
    {
        Poco::Net::Context::Ptr context =
            new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, mIdentity.privateKeyFile,
                                   mIdentity.certificateFile, "", Poco::Net::Context::VERIFY_NONE);
        // 64 is the listen backlog; VERIFY_NONE means no certificate is asked of clients.
        socket = Poco::Net::SecureServerSocket(address, 64, context);
    }
    else
    {
        socket = Poco::Net::ServerSocket(address);
    }
    // Reads the port that was actually bound, so port 0 becomes the chosen one and Restart can
    // reuse it.
    mPort = socket.address().port();
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    // Without keep-alive each connection carries one request.
    params->setKeepAlive(false);
    params->setTimeout(Poco::Timespan(10, 0));
    mRuntime->server = std::make_unique<Poco::Net::HTTPServer>(new Factory(mState), mRuntime->pool, socket, params);
    mRuntime->server->start();
}

void LoopbackHttpServer::Stop()
{
    // A second Stop, or a Stop after an earlier one, does nothing.
    if (!mRuntime)
        return;
    {
        std::lock_guard<std::mutex> lock(mState->mMutex);
        // The flag is set before notifying so that stalled and trickling handlers wake and see it;
        // otherwise stopAll and joinAll could wait on them for a long time.
        mState->mStopping = true;
    }
    mState->mReleased.notify_all();
    // stopAll(true) also ends connections in progress, and joinAll waits for every handler thread.
    mRuntime->server->stopAll(true);
    mRuntime->pool.joinAll();
    mRuntime.reset();
}

void LoopbackHttpServer::Restart()
{
    // Does nothing while the server is running.
    if (mRuntime)
        return;
    {
        std::lock_guard<std::mutex> lock(mState->mMutex);
        // Cleared before Start so that new answers can stall and trickle again.
        mState->mStopping = false;
    }
    Start(mPort);
}

std::uint16_t LoopbackHttpServer::Port() const
{
    return mPort;
}

std::string LoopbackHttpServer::HostPort() const
{
    if (mSecure)
        return "localhost:" + std::to_string(mPort);
    return (mAddress == LoopbackAddress::kIpv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(mPort);
}

std::string LoopbackHttpServer::Url(const std::string& target) const
{
    return (mSecure ? "https://" : "http://") + HostPort() + target;
}

void LoopbackHttpServer::Script(const std::string& path, HttpReply reply)
{
    std::lock_guard<std::mutex> lock(mState->mMutex);
    // Replaces any earlier route for the path, file routes included.
    mState->mRoutes[path] = State::Route{std::move(reply), std::nullopt};
}

void LoopbackHttpServer::ServeFile(const std::string& path, const boost::filesystem::path& file, HttpReply faults)
{
    std::lock_guard<std::mutex> lock(mState->mMutex);
    mState->mRoutes[path] = State::Route{std::move(faults), file};
}

void LoopbackHttpServer::Expect(const ExpectedRequest& request, std::source_location where)
{
    // The first Expect turns strict mode on and records its own location as the start; later calls
    // keep the earlier one.
    ExpectNoRequests(where);
    std::lock_guard<std::mutex> lock(mState->mMutex);
    mState->mDeclarations.push_back(State::Declaration{request, where});
}

void LoopbackHttpServer::ExpectNoRequests(std::source_location where)
{
    std::lock_guard<std::mutex> lock(mState->mMutex);
    if (mState->mStrict)
        return;
    mState->mStrict = true;
    mState->mStrictSince = where;
}

void LoopbackHttpServer::VerifyRequests()
{
    std::source_location since;
    std::vector<State::Declaration> declarations;
    std::vector<std::string> unexpected;
    {
        std::lock_guard<std::mutex> lock(mState->mMutex);
        if (!mState->mStrict)
            return;
        since = mState->mStrictSince;
        // Swapping the lists out and resetting mNext ends strict mode under the lock; the failures
        // are reported after it is released, and the recorded requests stay.
        declarations.swap(mState->mDeclarations);
        unexpected.swap(mState->mUnexpected);
        mState->mStrict = false;
        mState->mNext = 0;
    }
    for (const std::string& request : unexpected)
        ADD_FAILURE_AT(since.file_name(), since.line()) << request << " (server " << HostPort() << ")";
    for (const State::Declaration& declared : declarations)
        if (declared.came < declared.request.Count())
        {
            ADD_FAILURE_AT(declared.where.file_name(), declared.where.line())
                << "Expected request " << declared.request.Describe() << " came " << declared.came << " of "
                << declared.request.Count() << " times (server " << HostPort() << ")";
        }
}

std::vector<RecordedRequest> LoopbackHttpServer::Requests() const
{
    std::lock_guard<std::mutex> lock(mState->mMutex);
    return mState->mRequests;
}

void LoopbackHttpServer::ReleaseStalls()
{
    {
        std::lock_guard<std::mutex> lock(mState->mMutex);
        // Requests that arrived before this point see a new generation and their stalls end;
        // requests that arrive later take the new value and stall until the next call.
        ++mState->mReleaseGeneration;
    }
    mState->mReleased.notify_all();
}

std::uint16_t ClosedPort()
{
    // Binding port 0 and closing the socket yields a port the system had free, with nothing
    // listening on it afterwards.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    const std::uint16_t port = socket.address().port();
    socket.close();
    return port;
}
} // namespace Velmora::Testing
