/*
 * Checks what the updater's HTTP clients write to the log: error statuses with their reason
 * phrase, refused certificates with the verification reason, and that no URL password appears at
 * any level. Each test serves scripted replies from a loopback server, drives HttpResourceClient,
 * HttpClient or the download job, then finishes the LogCapture and looks for exact lines. Download
 * always expects the same checksum and 1000 bytes; its result is checked only where the server
 * answers with an error.
 */
#include <sstream>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "tests/support/DownloadJob.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificates.h"
#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/HttpClient.h"
#include "updatemanager/src/resources/HttpResourceClient.h"

using Velmora::Testing::HttpReply;
using Velmora::Testing::LogCapture;
using Velmora::Testing::LoopbackHttpServer;
using Velmora::Testing::ScopedEnvironment;
using Velmora::Testing::TempFolder;
using Velmora::Testing::TestCertificates;
using Velmora::Testing::TlsIdentity;
using Velmora::UpdateManager::DownloaderBackgrounder;
using Velmora::UpdateManager::HttpClient;
using Velmora::UpdateManager::HttpResourceClient;

namespace
{
HttpReply Reply(int status, std::string body = {})
{
    HttpReply reply;
    reply.status = status;
    // With no body given, Reply(404) sends an empty one.
    reply.body = std::move(body);
    return reply;
}

// Runs the download job on the URL until it stops; returns its state.
int Download(const std::string& url, const TempFolder& folder)
{
    return Velmora::Testing::RunDownloadJob(url, folder.Path("Product.dmg").string(),
                                            "0123456789abcdef0123456789abcdef", 1000);
}
} // namespace

TEST(HttpClientLogTest, ErrorAnswersAreLoggedWithTheirStatusAndReason)
{
    TempFolder folder;
    LoopbackHttpServer server;
    LogCapture log;
    log.Enable("web", eLogError);
    // Parallel to reasons below: index i pairs each status with its phrase, e.g. 414 with
    // "Request-URI Too Large"; change both together.
    const int statuses[] = {401, 403, 404, 414, 500, 503};
    for (const int status : statuses)
    {
        const std::string path = "/answer" + std::to_string(status);
        server.Script(path, Reply(status, "<html>error page</html>"));
        HttpResourceClient client;
        boost::property_tree::ptree tree;
        // Get fails on an error status, yet GetStatus still reports the code the server sent.
        EXPECT_FALSE(client.Get(server.Url(path + "?list"), tree, {})) << status;
        EXPECT_EQ(status, client.GetStatus());
        // The ?installer query keeps the download's log line apart from the list's.
        EXPECT_NE(DownloaderBackgrounder::kCompleted, Download(server.Url(path + "?installer"), folder)) << status;
    }
    log.Finish();
    const char* const reasons[] = {"Unauthorized",          "Forbidden",          "Not Found", "Request-URI Too Large",
                                   "Internal Server Error", "Service Unavailable"};
    for (std::size_t i = 0; i < std::size(statuses); ++i)
        for (const char* asked : {"?list", "?installer"})
        {
            // E.g. "The server answered 404 Not Found for " followed by the server's URL for
            // /answer404?list.
            const std::string line = "The server answered " + std::to_string(statuses[i]) + " " + reasons[i] + " for " +
                                     server.Url("/answer" + std::to_string(statuses[i]) + asked);
            EXPECT_TRUE(log.Contains(line)) << line;
        }
}

TEST(HttpClientLogTest, RefusedCertificatesAreLoggedWithTheReason)
{
    TempFolder folder;
    const TestCertificates certificates = TestCertificates::Create(folder.Path(""));
    // Trusting the test CA leaves each identity's own fault as the only reason for the refusal.
    const ScopedEnvironment trusted("SSL_CERT_FILE", certificates.caFile.string());
    LogCapture log;
    log.Enable("web", eLogError);
    struct Case
    {
        TlsIdentity identity;
        std::string reason;
    };
    const Case cases[] = {
        {certificates.expired, "certificate has expired"},
        {certificates.selfSigned, "self-signed certificate"},
        {certificates.unknownIssuer, "unable to get local issuer certificate"},
        {certificates.addressOnly, "host name mismatch, the certificate is not for localhost"},
    };
    // Kept because each server, and its port, lasts only one iteration, while the log is searched
    // after the loop.
    std::vector<std::string> urls;
    for (const Case& c : cases)
    {
        LoopbackHttpServer server(c.identity);
        server.Script("/list", Reply(200, "{}"));
        urls.push_back(server.Url("/list"));
        HttpClient client;
        client.Setup(urls.back());
        EXPECT_FALSE(client.HasSetupSucceeded()) << c.reason;
        // The refusal happens while connecting, before any HTTP request reaches the server.
        EXPECT_TRUE(server.Requests().empty()) << c.reason;
    }
    log.Finish();
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        const std::string line = "Error connecting to " + urls[i] + ": certificate verify failed: " + cases[i].reason;
        EXPECT_TRUE(log.Contains(line)) << line;
    }
}

TEST(HttpClientLogTest, NoLevelWritesThePasswordOfAUrl)
{
    LoopbackHttpServer server;
    // The URL carries a user name and a password; the redirect below sends them on again.
    const std::string withPassword = "http://alice:pa55-word@" + server.HostPort();
    server.Script("/moved", HttpReply::Redirect(302, withPassword + "/file"));
    server.Script("/file", Reply(200, "body"));
    server.Script("/missing", Reply(404));
    LogCapture log;
    // Debug for both web and download is the most verbose level used, so headers such as Location
    // get logged.
    log.Enable("web", eLogDebug);
    log.Enable("download", eLogDebug);
    TempFolder folder;
    HttpClient client;
    for (const char* target : {"/moved", "/missing"})
    {
        client.Setup(withPassword + target);
        std::ostringstream body;
        // Reads the body only while setup succeeded; /missing answers 404 with no body.
        while (client.HasSetupSucceeded() && client.HasBytesToRead())
            client.Read(body);
        Download(withPassword + target, folder);
    }
    log.Finish();
    // The Location header is logged with the user name kept and the password dropped.
    EXPECT_TRUE(log.Contains("Location: http://alice@" + server.HostPort() + "/file"));
    // The password must not appear in any line, from either client.
    EXPECT_FALSE(log.Contains("pa55-word"));
}
