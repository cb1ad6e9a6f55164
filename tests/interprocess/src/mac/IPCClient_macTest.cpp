/*
 * Runs IPCClient against an XpcTestServer that the test creates, registered under the domain plus
 * a fixed service name. The platform root variable points into a fresh temp folder for each test.
 * Each server's responder decides, message by message, whether to answer with text, with no
 * message, never, or by closing the connection. This drives the client through its success,
 * timeout, cancellation and reconnect paths. The server records requests and counts live and ended
 * peers, so tests can check what went over the wire and how many connections were opened.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/mac/IPCClient_mac.h"
#include "platform/protocol/HelperProtocol.h"
#include "platform/system/PlatformPaths.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitFor.h"
#include "tests/support/XpcTestServer.h"

using namespace Velmora::IPC;
namespace HelperProtocol = Velmora::HelperProtocol;
using Velmora::Testing::ScopedEnvironment;
using Velmora::Testing::TempFolder;
using Velmora::Testing::WaitFor;
using Velmora::Testing::XpcTestServer;
using Answer = XpcTestServer::Answer;

namespace
{
// Services live under a private platform root for each test.
class IPCClientTest : public ::testing::Test
{
protected:
    static constexpr const char* kServer = "IPCClientTest";

    std::unique_ptr<XpcTestServer> StartServer(XpcTestServer::Responder responder)
    {
        // The server registers under kMacDomainName plus kServer, while clients are given kServer
        // alone, so reaching the server proves the client prepends the domain.
        return std::make_unique<XpcTestServer>(kMacDomainName + kServer, std::move(responder));
    }

    static XpcTestServer::Responder Echo()
    {
        return [](const std::string& message) { return Answer{Answer::kText, "got " + message}; };
    }

    TempFolder mRoot;
    // Declared after mRoot, so it is built after the folder exists and destroyed before it.
    ScopedEnvironment mEnvironment{Velmora::Platform::kPlatformRootVariable, mRoot.Path("root").string()};
};
} // namespace

TEST_F(IPCClientTest, ReceiveWithoutSend)
{
    // The third argument is the reply time limit in milliseconds (50 in the timeout test). The
    // fourth is true only in the privileged package test.
    IPCClient client("updater", kServer, 0, false);
    std::string reply = "untouched";
    // With no send pending, the result is kNoMessageSent even though no server runs at all.
    const IPCErrorCode code = client.ReceiveReply(reply);
    EXPECT_EQ(code.GetValue(), kNoMessageSent);
    EXPECT_EQ(code.GetErrorMessage(), "Tried to receive a reply but not message was sent.");
    // A failed receive leaves the caller's string exactly as it was.
    EXPECT_EQ(reply, "untouched");
}

TEST_F(IPCClientTest, SyncSendReceivesTheReply)
{
    auto server = StartServer(Echo());
    IPCClient client("updater", kServer, 0, false);
    std::string reply;
    EXPECT_FALSE(static_cast<bool>(client.SyncSendWithReply("hello", reply)));
    EXPECT_EQ(reply, "got hello");
    EXPECT_FALSE(static_cast<bool>(client.SyncSendWithReply("again", reply)));
    EXPECT_EQ(reply, "got again");
    // Two exchanges but one peer: the client keeps its connection and reuses it for the second
    // send.
    EXPECT_EQ(server->PeerCount(), 1u);
}

TEST_F(IPCClientTest, RequestFormatForAPackage)
{
    const std::string text = std::string(HelperProtocol::kRunPrefix) + HelperProtocol::kInstallerCommand +
                             "/Volumes/updatemanager/Product.pkg";
    // Skipped rather than failed when not run as root, because the privileged client would refuse
    // this test's server.
    if (::geteuid() != 0)
        GTEST_SKIP() << "a privileged client accepts only a service run by root";
    auto server = StartServer(Echo());
    IPCClient client("updater", kServer, 0, true);
    std::string reply;
    ASSERT_FALSE(static_cast<bool>(client.SyncSendWithReply(text, reply)));
    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The source travels as a string but the message as data, so its bytes arrive unchanged; the
    // size check confirms nothing was cut or added.
    EXPECT_TRUE(requests[0].sourceIsString);
    EXPECT_EQ(requests[0].source, "updater");
    EXPECT_TRUE(requests[0].messageIsData);
    EXPECT_EQ(requests[0].message, text);
    EXPECT_EQ(requests[0].message.size(), text.size());
    // Without SetAuthorization, requests carry no authorization at all rather than an empty one.
    EXPECT_FALSE(requests[0].authorization.has_value());
}

TEST_F(IPCClientTest, EveryRequestCarriesTheAuthorizationSet)
{
    auto server = StartServer(Echo());
    IPCClient client("updater", kServer, 0, false);
    // Built with an explicit length so the zero bytes stay inside the std::string; matching it
    // below proves the authorization is carried as raw bytes.
    const std::string authorization("\0\x01one-time\xff", 12);
    client.SetAuthorization(authorization);
    std::string reply;
    ASSERT_FALSE(static_cast<bool>(client.SyncSendWithReply("first", reply)));
    ASSERT_FALSE(static_cast<bool>(client.Send("second")));
    // Send does not wait for the server, so the test polls until both requests are recorded before
    // checking them.
    ASSERT_TRUE(WaitFor([&] { return server->Requests().size() == 2; }));
    for (const auto& request : server->Requests())
    {
        EXPECT_EQ(request.authorization, authorization) << request.message;
        EXPECT_EQ(request.source, "updater");
    }
}

TEST_F(IPCClientTest, SecondSendWhileAReplyIsPending)
{
    auto server = StartServer(Echo());
    IPCClient client("updater", kServer, 0, false);
    ASSERT_FALSE(static_cast<bool>(client.AsyncSendWithReply("first")));
    // While the first reply is pending, a second AsyncSendWithReply and a Send are both refused.
    // Neither reaches the server, as the count of two requests below shows.
    EXPECT_EQ(client.AsyncSendWithReply("second").GetValue(), kOperationInProgress);
    EXPECT_EQ(client.Send("third").GetValue(), kOperationInProgress);

    std::string reply;
    // Collecting the pending reply clears the busy state, so the synchronous send after it goes
    // through.
    EXPECT_FALSE(static_cast<bool>(client.ReceiveReply(reply)));
    EXPECT_EQ(reply, "got first");
    ASSERT_FALSE(static_cast<bool>(client.SyncSendWithReply("fourth", reply)));

    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].message, "first");
    EXPECT_EQ(requests[1].message, "fourth");
}

TEST_F(IPCClientTest, SendWithoutReply)
{
    auto server = StartServer(Echo());
    IPCClient client("someone", kServer, 0, false);
    ASSERT_FALSE(static_cast<bool>(client.Send("one way")));
    ASSERT_TRUE(server->WaitForRequests(1));
    EXPECT_EQ(server->Requests()[0].source, "someone");
    EXPECT_EQ(server->Requests()[0].message, "one way");
}

TEST_F(IPCClientTest, NoServer)
{
    IPCClient client("updater", kServer, 0, false);
    std::string reply = "stale";
    const IPCErrorCode code = client.SyncSendWithReply("hello", reply);
    EXPECT_EQ(code.GetValue(), kServerConnectionFailed);
    // The text matches the table entry, trailing space included.
    EXPECT_EQ(code.GetErrorMessage(), "Connection to server process failed. ");

    // Once the service is there, the next send connects again.
    auto server = StartServer(Echo());
    EXPECT_FALSE(static_cast<bool>(client.SyncSendWithReply("hello", reply)));
    EXPECT_EQ(reply, "got hello");
}

TEST_F(IPCClientTest, ReplyWithoutMessage)
{
    auto server = StartServer([](const std::string&) { return Answer{Answer::kNoMessage, ""}; });
    IPCClient client("updater", kServer, 0, false);
    std::string reply = "stale";
    EXPECT_FALSE(static_cast<bool>(client.SyncSendWithReply("hello", reply)));
    // A reply without a message still counts as success, and the caller's string is emptied rather
    // than left stale.
    EXPECT_EQ(reply, "");
}

TEST_F(IPCClientTest, TimeOutCancelsAndTheNextSendReconnects)
{
    auto server = StartServer([](const std::string& message) {
        return message == "hold" ? Answer{Answer::kNever, ""} : Answer{Answer::kText, "got " + message};
    });
    IPCClient client("updater", kServer, 50, false);
    std::string reply = "untouched";
    // The timeout is reported as kServerConnectionFailed, not kReplyTimeout, and unlike a server
    // close it leaves reply untouched.
    EXPECT_EQ(client.SyncSendWithReply("hold", reply).GetValue(), kServerConnectionFailed);
    EXPECT_EQ(reply, "untouched");

    // The cancelled connection is of no further use: reaching the server proves a new one.
    // (A send without reply, so that the 50 ms limit does not race a loaded machine.)
    ASSERT_FALSE(static_cast<bool>(client.Send("hello")));
    EXPECT_TRUE(server->WaitForMessage("hello"));
}

TEST_F(IPCClientTest, DestroyedWhileAReplyIsPending)
{
    auto server = StartServer([](const std::string&) { return Answer{Answer::kNever, ""}; });
    {
        IPCClient client("updater", kServer, 0, false);
        ASSERT_FALSE(static_cast<bool>(client.AsyncSendWithReply("hold")));
        ASSERT_TRUE(server->WaitForRequests(1));
        // No peer has ended while the client is alive, so the ended peer seen later comes from its
        // destruction.
        EXPECT_EQ(server->EndedPeerCount(), 0u);
    }
    // The destructor gave up the reply it waited for and closed its connection.
    EXPECT_TRUE(server->WaitForEndedPeers(1));
}

TEST_F(IPCClientTest, AServerThatClosesInTheMiddleOfAnExchangeAndTheNextSendReconnects)
{
    auto server = StartServer([](const std::string& message) {
        return message == "close" ? Answer{Answer::kClose, ""} : Answer{Answer::kText, "got " + message};
    });
    IPCClient client("updater", kServer, 0, false);
    std::string reply = "untouched";
    const IPCErrorCode code = client.SyncSendWithReply("close", reply);
    EXPECT_EQ(code.GetValue(), kServerConnectionFailed);
    EXPECT_EQ(code.GetErrorMessage(), "Connection to server process failed. ");
    // A server that closes mid-exchange empties the caller's string, unlike a timeout.
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(server->WaitForEndedPeers(1));

    EXPECT_FALSE(static_cast<bool>(client.SyncSendWithReply("again", reply)));
    EXPECT_EQ(reply, "got again");
    // Two peers means the closed connection was replaced by a new one for "again".
    EXPECT_EQ(server->PeerCount(), 2u);
}

namespace
{
// A client whose connection can be told that the process is about to end.
class ClientOfAnEndingProcess : public IPCClient
{
public:
    using IPCClient::IPCClient;
    // Exposed in a subclass so the test can signal on the very connection the client is using at
    // that moment.
    void SignalTerminationImminent()
    {
        Velmora::Platform::xpc::connection_signal_termination_imminent(CurrentConnection());
    }
};
} // namespace

TEST_F(IPCClientTest, TerminationImminentEndsTheExchangeAndTheNextSendReconnects)
{
    auto server = StartServer([](const std::string& message) {
        return message == "hold" ? Answer{Answer::kNever, ""} : Answer{Answer::kText, "got " + message};
    });
    ClientOfAnEndingProcess client("updater", kServer, 0, false);
    ASSERT_FALSE(static_cast<bool>(client.AsyncSendWithReply("hold")));
    ASSERT_TRUE(server->WaitForRequests(1));
    client.SignalTerminationImminent();
    // The client cancels its connection: the pending reply fails and the server sees it go.
    std::string reply = "untouched";
    // The string is emptied, as when the server closes, not kept as on a timeout.
    EXPECT_EQ(client.ReceiveReply(reply).GetValue(), kServerConnectionFailed);
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(server->WaitForEndedPeers(1));

    EXPECT_FALSE(static_cast<bool>(client.SyncSendWithReply("again", reply)));
    EXPECT_EQ(reply, "got again");
    // A second peer confirms the cancelled connection was not reused.
    EXPECT_EQ(server->PeerCount(), 2u);
}
