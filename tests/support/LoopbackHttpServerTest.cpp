// The loopback test server (strict mode, restart, trickled bodies, its IPv6 address), asked by a
// plain POCO client.

#include <iterator>
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/LoopbackHttpServer.h"

using Velmora::Testing::ExpectedRequest;
using Velmora::Testing::Get;
using Velmora::Testing::HttpReply;
using Velmora::Testing::LoopbackHttpServer;

namespace
{
// One request that FailuresOf sends, with the status the test expects back.
struct Sent
{
    std::string target;
    std::string range; // empty: no Range header
    int status;        // the answer expected
};

// The status of the answer to a GET of the target, with a Range header unless range is empty.
int Send(const LoopbackHttpServer& server, const std::string& target, const std::string& range = {},
         const std::string& host = "127.0.0.1")
{
    // A new session for each request, since the server closes every connection after its answer.
    Poco::Net::HTTPClientSession session(host, server.Port());
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
    if (!range.empty())
        request.set("Range", range);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    // Reads and discards up to 1 MiB of the body so the exchange ends before the next request.
    session.receiveResponse(response).ignore(1 << 20);
    return response.getStatus();
}

// Every failure reported while the server lives, with the declarations made and the requests sent.
std::vector<std::string> FailuresOf(const std::vector<ExpectedRequest>& declared, const std::vector<Sent>& sent)
{
    // Failures go into this array instead of failing the running test.
    testing::TestPartResultArray failures;
    {
        // Only failures from this thread are caught; the server's destructor runs VerifyRequests
        // here, so both its reports and the status mismatches land in the array.
        const testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        // The server lives in this inner scope, so its destructor reports while the fake reporter
        // is still in place.
        LoopbackHttpServer server;
        HttpReply reply;
        reply.body = "scripted";
        server.Script("/a", reply);
        server.Script("/b", reply);
        // Strict mode starts even when nothing is declared, so the "nothing declared" case expects
        // 500.
        server.ExpectNoRequests();
        for (const ExpectedRequest& request : declared)
            server.Expect(request);
        for (const Sent& each : sent)
            EXPECT_EQ(Send(server, each.target, each.range), each.status) << each.target << " " << each.range;
    }
    std::vector<std::string> messages;
    for (int i = 0; i < failures.size(); ++i)
        messages.push_back(failures.GetTestPartResult(i).message());
    return messages;
}
} // namespace

TEST(LoopbackHttpServerStrictMode, ReportsEveryRequestNotDeclaredAndEveryDeclaredOneMissing)
{
    struct Case
    {
        const char* name;
        std::vector<ExpectedRequest> declared;
        std::vector<Sent> sent;
        std::vector<std::string> failures; // a part of each failure's message
    };
    const std::string unexpected = "Unexpected request GET ";
    // "/c" is declared but not scripted, so it gets 404 in strict mode. In "out of order",
    // matching "/b" passes over "/a", which is then both unexpected and missing.
    const Case cases[] = {
        {"as declared",
         {Get("/a").With("Range", "bytes=5-"), Get("/b").Without("range").Times(2), Get("/c")},
         {{"/a", "bytes=5-", 200}, {"/b", "", 200}, {"/b", "", 200}, {"/c", "", 404}},
         {}},
        {"nothing declared", {}, {{"/a", "", 500}}, {unexpected + "/a"}},
        {"another target",
         {Get("/a")},
         {{"/a?x=1", "", 500}},
         {unexpected + "/a?x=1", "Expected request GET /a came 0 of 1"}},
        {"another header value",
         {Get("/a").With("Range", "bytes=5-")},
         {{"/a", "bytes=6-", 500}},
         {unexpected + "/a", "Expected request GET /a with Range: bytes=5- came 0 of 1"}},
        {"a header that must be absent",
         {Get("/a").Without("Range")},
         {{"/a", "bytes=0-", 500}},
         {unexpected + "/a", "Expected request GET /a without Range came 0 of 1"}},
        {"out of order",
         {Get("/a"), Get("/b")},
         {{"/b", "", 200}, {"/a", "", 500}},
         {unexpected + "/a", "Expected request GET /a came 0 of 1"}},
        {"once more than declared",
         {Get("/a").Times(2)},
         {{"/a", "", 200}, {"/a", "", 200}, {"/a", "", 500}},
         {unexpected + "/a"}},
        {"once less than declared", {Get("/a").Times(2)}, {{"/a", "", 200}}, {"Expected request GET /a came 1 of 2"}},
    };
    for (const Case& c : cases)
    {
        const std::vector<std::string> failures = FailuresOf(c.declared, c.sent);
        // ASSERT guards the indexing below; the unexpected requests are reported before the
        // missing declarations.
        ASSERT_EQ(failures.size(), c.failures.size()) << c.name << ": " << testing::PrintToString(failures);
        for (std::size_t i = 0; i < failures.size(); ++i)
            EXPECT_NE(failures[i].find(c.failures[i]), std::string::npos) << c.name << ": " << failures[i];
    }
}

TEST(LoopbackHttpServerStrictMode, VerifyingReportsAtOnceAndEndsStrictMode)
{
    LoopbackHttpServer server;
    server.Expect(Get("/a"));
    // VerifyRequests reports at once, without waiting for the destructor.
    EXPECT_NONFATAL_FAILURE(server.VerifyRequests(), "Expected request GET /a came 0 of 1 times");
    // Strict mode has ended, so the unscripted "/a" gets 404 rather than 500, and the destructor's
    // own VerifyRequests finds nothing.
    EXPECT_EQ(Send(server, "/a"), 404);
    EXPECT_EQ(server.Requests().size(), 1u);
}

// A server that goes away and comes back: refused while stopped, then the same port,
// scripts and records.
TEST(LoopbackHttpServer, RestartsOnTheSamePortWithItsScripts)
{
    LoopbackHttpServer server;
    HttpReply reply;
    reply.body = "scripted";
    server.Script("/a", reply);
    const std::uint16_t port = server.Port();
    server.Stop();
    // While stopped, the connection is refused and Poco throws.
    EXPECT_THROW(Send(server, "/a"), Poco::Exception);
    server.Restart();
    EXPECT_EQ(server.Port(), port);
    EXPECT_EQ(Send(server, "/a"), 200);
    // Records from before Stop are kept, and the refused attempt never reached the server, so
    // there is one request.
    EXPECT_EQ(server.Requests().size(), 1u);
}

// A trickled body holds its bytes back after the given count, until Stop ends the answer.
TEST(LoopbackHttpServer, TrickledBodyHoldsItsBytesBack)
{
    LoopbackHttpServer server;
    HttpReply reply;
    reply.body = "0123456789abcdef";
    reply.trickleAfter = 4;
    // An hour's delay means no trickled byte arrives during the test; only Stop ends the answer.
    reply.trickleDelay = std::chrono::hours(1);
    server.Script("/t", reply);
    Poco::Net::HTTPClientSession session("127.0.0.1", server.Port());
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/t", Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& body = session.receiveResponse(response);
    std::string first(4, '\0');
    body.read(first.data(), 4);
    EXPECT_EQ(first, "0123");
    server.Stop();
    // Stop woke the trickle loop, which closed the connection after the first four bytes, so
    // nothing more arrives.
    const std::string rest((std::istreambuf_iterator<char>(body)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, "");
}

TEST(LoopbackHttpServerAddress, AnIpv6ServerAnswersOnIpv6Only)
{
    LoopbackHttpServer server(Velmora::Testing::LoopbackAddress::kIpv6);
    HttpReply reply;
    reply.body = "v6";
    server.Script("/file", reply);
    EXPECT_EQ("[::1]:" + std::to_string(server.Port()), server.HostPort());
    EXPECT_EQ(200, Send(server, "/file", {}, "::1"));
    // The server is bound to ::1 only, so an IPv4 connection is refused.
    EXPECT_THROW(Send(server, "/file", {}, "127.0.0.1"), Poco::Exception);
}
