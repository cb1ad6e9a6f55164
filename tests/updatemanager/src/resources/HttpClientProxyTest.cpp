/*
 * Checks that the update manager's HTTP clients obey the proxy environment variables, with a local
 * TinyProxy in front of a plain and a TLS loopback server. Each case builds a ProxyEnvironment
 * that first unsets all eight proxy variables and then sets only its own, so neither the host's
 * settings nor an earlier case can decide the route. The fixture writes test certificates into a
 * temporary folder and points SSL_CERT_FILE at their authority before the TLS server starts. A
 * case is judged by the origin server's last recorded request (a Via header naming tinyproxy) and
 * by the text appended to the proxy's log.
 */
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "tests/support/DownloadJob.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestData.h"
#include "tests/support/TinyProxy.h"
#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/HttpClient.h"
#include "updatemanager/src/resources/HttpResourceClient.h"

using Velmora::Testing::HttpReply;
using Velmora::Testing::LogCapture;
using Velmora::Testing::LoopbackHttpServer;
using Velmora::Testing::ScopedEnvironment;
using Velmora::Testing::TempFolder;
using Velmora::Testing::TestCertificates;
using Velmora::Testing::TinyProxy;
using Velmora::UpdateManager::DownloaderBackgrounder;
using Velmora::UpdateManager::HttpClient;
using Velmora::UpdateManager::HttpResourceClient;

namespace
{
// Both spellings of each name are listed so that every one is cleared per case; any variable left
// set would otherwise change whether a request goes through the proxy.
const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "no_proxy",   "NO_PROXY",   "all_proxy",   "ALL_PROXY"};

// The proxy variables of a case; every other one is unset for its scope.
class ProxyEnvironment
{
public:
    // The unsets are pushed before the case's values, so a name the case gives ends up set even
    // though it was unset a moment earlier.
    explicit ProxyEnvironment(const std::vector<std::pair<std::string, std::string>>& variables)
    {
        for (const char* name : kProxyVariables)
            mScopes.push_back(std::make_unique<ScopedEnvironment>(name, std::nullopt));
        for (const auto& [name, value] : variables)
            mScopes.push_back(std::make_unique<ScopedEnvironment>(name, value));
    }

private:
    // Holds every scope, so the variables stay as set until the ProxyEnvironment goes out of scope
    // at the end of its loop iteration.
    std::vector<std::unique_ptr<ScopedEnvironment>> mScopes;
};

// Only the body is set; status and framing keep HttpReply's defaults.
HttpReply Reply(std::string body)
{
    HttpReply reply;
    reply.body = std::move(body);
    return reply;
}

// Keeps the client's call order: Setup, then Read only while HasBytesToRead and only after a
// successful setup. A failed setup therefore yields an empty string, which the tests read as a
// refused request.
std::string Fetch(HttpClient& client, const std::string& url)
{
    std::ostringstream out;
    client.Setup(url);
    if (client.HasSetupSucceeded())
        while (client.HasBytesToRead())
            client.Read(out);
    return out.str();
}

bool CameThroughTinyproxy(const LoopbackHttpServer& server)
{
    // Only the latest recorded request is examined, so callers check right after the request in
    // question. A server with no requests counts as not proxied.
    return !server.Requests().empty() && server.Requests().back().Header("Via").find("tinyproxy") != std::string::npos;
}

class HttpClientProxyTest : public ::testing::Test
{
protected:
    // Members are built in declaration order: the folder exists before the certificates are
    // written into it, and SSL_CERT_FILE names their authority before the TLS server and any
    // client are created.
    HttpClientProxyTest()
        : mCertificates(TestCertificates::Create(mFolder.Path(""))),
          mTrusted("SSL_CERT_FILE", mCertificates.caFile.string()),
          mSecure(mCertificates.server)
    {
    }

    LogCapture mLog;
    TempFolder mFolder;
    TestCertificates mCertificates;
    ScopedEnvironment mTrusted;
    TinyProxy mProxy;
    LoopbackHttpServer mPlain;
    LoopbackHttpServer mSecure;
};
} // namespace

TEST_F(HttpClientProxyTest, ResourceListOverHttpGoesThroughTheProxyInAbsoluteFormUnlessExempt)
{
    mPlain.Script("/list", Reply(R"({"name": "Product"})"));
    const std::string proxy = mProxy.HostPort();
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> variables;
        bool proxied;
    };
    const Case cases[] = {
        {"http_proxy with scheme", {{"http_proxy", "http://" + proxy + "/"}}, true},
        {"http_proxy without scheme", {{"http_proxy", proxy}}, true},
        {"no_proxy for another host", {{"http_proxy", proxy}, {"no_proxy", "example.com, 10.0.0.0/8"}}, true},
        {"a proxy for https only", {{"https_proxy", proxy}, {"HTTPS_PROXY", proxy}}, false},
        // As curl: the upper-case form may come from a request's "Proxy:" header in a CGI program.
        {"HTTP_PROXY", {{"HTTP_PROXY", proxy}}, false},
        {"no_proxy names the address", {{"http_proxy", proxy}, {"no_proxy", "example.com,127.0.0.1"}}, false},
        {"NO_PROXY holds the address", {{"http_proxy", proxy}, {"NO_PROXY", "127.0.0.0/8"}}, false},
        {"no_proxy for every host", {{"http_proxy", proxy}, {"no_proxy", "*"}}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ProxyEnvironment environment(c.variables);
        // The proxy log grows over the whole test, so each case records its length first and then
        // examines only the text this case added.
        const std::size_t logged = mProxy.LogText().size();
        HttpResourceClient client;
        boost::property_tree::ptree tree;
        EXPECT_TRUE(client.Get(mPlain.Url("/list"), tree, {}));
        EXPECT_EQ("Product", tree.get("name", ""));
        EXPECT_EQ(c.proxied, CameThroughTinyproxy(mPlain));
        const std::string proxyLog = mProxy.LogText().substr(logged);
        // A proxied plain request must carry the full URL in its request line (absolute form), not
        // just the path.
        EXPECT_EQ(c.proxied, proxyLog.find("GET " + mPlain.Url("/list") + " HTTP/1.1") != std::string::npos)
            << proxyLog;
    }
}

TEST_F(HttpClientProxyTest, HttpsTunnelsThroughTheProxyAndChecksTheOriginsCertificate)
{
    mSecure.Script("/secure", Reply("over tls"));
    // This certificate's names do not cover "localhost", so the TLS check of the name must fail
    // even though the tunnel itself opens.
    LoopbackHttpServer wrongName(mCertificates.addressOnly); // reached as "localhost"
    wrongName.Script("/secure", Reply("must not arrive"));
    for (const char* variable : {"https_proxy", "HTTPS_PROXY"})
    {
        SCOPED_TRACE(variable);
        const ProxyEnvironment environment({{variable, "http://" + mProxy.HostPort()}});
        HttpClient client;
        EXPECT_EQ("over tls", Fetch(client, mSecure.Url("/secure")));
        EXPECT_TRUE(client.HasSetupSucceeded());
        // The same client is reused after a success. The name check fails inside the tunnel, so
        // setup fails with kConnectionFailed and no request reaches that server.
        EXPECT_EQ("", Fetch(client, wrongName.Url("/secure")));
        EXPECT_FALSE(client.HasSetupSucceeded());
        EXPECT_EQ(Velmora::UpdateManager::kConnectionFailed, client.GetResult());
    }
    EXPECT_TRUE(wrongName.Requests().empty());
    const std::string proxyLog = mProxy.LogText();
    // Both servers were reached by a CONNECT to localhost and their port, which shows the
    // certificate check happened end to end through the tunnel.
    for (const LoopbackHttpServer* server : {&mSecure, &wrongName})
    {
        const std::string tunnel = "CONNECT localhost:" + std::to_string(server->Port()) + " HTTP/1.1";
        EXPECT_NE(std::string::npos, proxyLog.find(tunnel)) << proxyLog;
    }
}

TEST_F(HttpClientProxyTest, ProxyCredentialsAreSentAndNeverLogged)
{
    // This proxy admits only requests that carry its user name and password.
    TinyProxy guarded("alice", "s3cret-word");
    mPlain.Script("/file", Reply("plain"));
    mSecure.Script("/file", Reply("secure"));
    mLog.Enable("web");
    struct Case
    {
        std::string password;
        bool admitted;
    };
    // The right password admits both the plain request and the tunnel. The wrong one fails setup
    // for both, so the body stays empty.
    for (const Case& c : {Case{"s3cret-word", true}, Case{"wrong-word", false}})
    {
        const std::string proxyUrl = "http://alice:" + c.password + "@" + guarded.HostPort();
        const ProxyEnvironment environment({{"http_proxy", proxyUrl}, {"https_proxy", proxyUrl}});
        for (const LoopbackHttpServer* server : {&mPlain, &mSecure})
        {
            SCOPED_TRACE(c.password + " " + server->Url("/file"));
            HttpClient client;
            const std::string body = Fetch(client, server->Url("/file"));
            EXPECT_EQ(c.admitted, client.HasSetupSucceeded());
            EXPECT_EQ(c.admitted ? (server == &mPlain ? "plain" : "secure") : "", body);
        }
    }
    mLog.Finish();
    EXPECT_TRUE(mLog.Contains("Through the proxy " + guarded.HostPort()));
    // The tunnel refused: the log says the proxy refused it, not the server.
    EXPECT_TRUE(mLog.Contains("Error connecting to " + mSecure.Url("/file") + ": "));
    EXPECT_TRUE(mLog.Contains("(through the proxy " + guarded.HostPort() + ")"));
    // Neither password may appear in any log line, whether the proxy admitted it or not.
    EXPECT_FALSE(mLog.Contains("s3cret-word"));
    EXPECT_FALSE(mLog.Contains("wrong-word"));
}

TEST_F(HttpClientProxyTest, UnusableProxyUrlFailsTheRequestWithoutItsPassword)
{
    mPlain.Script("/file", Reply("direct"));
    mLog.Enable("web");
    // Both proxy URLs carry user information so the log can be searched for the password. Each
    // must fail, because only a plain http proxy is accepted.
    for (const std::string& proxy : {"https://u:pw-1@" + mProxy.HostPort(), "socks5://u:pw-1@" + mProxy.HostPort()})
    {
        SCOPED_TRACE(proxy);
        const ProxyEnvironment environment({{"http_proxy", proxy}});
        HttpClient client;
        EXPECT_EQ("", Fetch(client, mPlain.Url("/file")));
        EXPECT_EQ(Velmora::UpdateManager::kConnectionFailed, client.GetResult());
    }
    // A rejected proxy must not lead to a direct request: the origin server saw nothing.
    EXPECT_TRUE(mPlain.Requests().empty());
    mLog.Finish();
    // The logged proxy URL keeps the user but drops the password.
    EXPECT_TRUE(
        mLog.Contains("the proxy of http_proxy (socks5://u@" + mProxy.HostPort() + ") is not a plain http proxy"));
    EXPECT_FALSE(mLog.Contains("pw-1"));
}

TEST_F(HttpClientProxyTest, DownloadJobGoesThroughTheProxy)
{
    // 200000 bytes, large enough to need many reads; the job checks them against their MD5 and
    // their size.
    const std::string content = Velmora::Testing::Pattern(200000);
    const auto source = mFolder.Write("source.dmg", content);
    mPlain.ServeFile("/Product.dmg", source);
    mSecure.ServeFile("/Product.dmg", source);
    const ProxyEnvironment environment({{"http_proxy", mProxy.HostPort()}, {"https_proxy", mProxy.HostPort()}});
    for (const LoopbackHttpServer* server : {&mPlain, &mSecure})
    {
        SCOPED_TRACE(server->Url("/Product.dmg"));
        const auto target = mFolder.Path("Product-" + std::to_string(server->Port()) + ".dmg");
        EXPECT_EQ(DownloaderBackgrounder::kCompleted,
                  Velmora::Testing::RunDownloadJob(server->Url("/Product.dmg"), target.string(),
                                                   Velmora::Testing::Md5Of(content),
                                                   static_cast<std::int64_t>(content.size())));
        EXPECT_TRUE(Velmora::Testing::ReadFile(target) == content);
    }
    // The plain download shows the proxy's Via header. The TLS one can only be seen as a CONNECT
    // in the proxy's log.
    EXPECT_TRUE(CameThroughTinyproxy(mPlain));
    EXPECT_NE(std::string::npos, mProxy.LogText().find("CONNECT localhost:" + std::to_string(mSecure.Port())));
}
