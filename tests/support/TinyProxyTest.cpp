// The test proxy, asked by a plain POCO client: it forwards, logs, and guards with a user.

#include <string>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest.h>

#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TinyProxy.h"

using Velmora::Testing::HttpReply;
using Velmora::Testing::LoopbackHttpServer;
using Velmora::Testing::TinyProxy;

namespace
{
// The status of the answer to a GET of the origin's target through the proxy (which POCO
// sends in absolute form).
int SendThrough(const TinyProxy& proxy, const LoopbackHttpServer& origin, const std::string& target,
                const std::string& user = {}, const std::string& password = {})
{
    Poco::Net::HTTPClientSession session("127.0.0.1", origin.Port());
    session.setProxy("127.0.0.1", proxy.Port());
    if (!user.empty())
        session.setProxyCredentials(user, password);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    session.receiveResponse(response).ignore(1 << 20);
    return response.getStatus();
}
} // namespace

TEST(TinyProxyTest, ForwardsAndLogsEachRequestAndAdmitsOnlyItsUser)
{
    LoopbackHttpServer origin;
    HttpReply reply;
    reply.body = "through";
    origin.Script("/file", reply);
    TinyProxy open;
    TinyProxy guarded("alice", "s3cret");

    EXPECT_EQ(200, SendThrough(open, origin, "/file"));
    EXPECT_NE(std::string::npos, open.LogText().find("GET " + origin.Url("/file") + " HTTP/1.1"));
    ASSERT_EQ(1u, origin.Requests().size());
    EXPECT_NE(std::string::npos, origin.Requests()[0].Header("Via").find("tinyproxy"));

    EXPECT_NE(200, SendThrough(guarded, origin, "/file"));
    EXPECT_NE(200, SendThrough(guarded, origin, "/file", "alice", "wrong"));
    EXPECT_EQ(1u, origin.Requests().size());
    EXPECT_EQ(200, SendThrough(guarded, origin, "/file", "alice", "s3cret"));
}
