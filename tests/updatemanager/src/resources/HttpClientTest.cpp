/*
 * Exercises HttpClient against scripted loopback servers. Each test scripts replies by path, may
 * record the requests it expects and verify them, and then drives the client through Fetch, which
 * captures setup success, body and result. Many tests reuse one client across fetches, so the
 * state it keeps between transfers is exercised too: the session's host, an earlier answer's
 * validators and the start offset. The tests cover URL parsing, credentials taken from user
 * information, resuming with Range and If-Range, accepted statuses, body framing, redirects,
 * progress bounds, and TLS checks against the authorities named by SSL_CERT_FILE.
 */
#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificates.h"
#include "updatemanager/src/resources/HttpClient.h"

namespace fs = boost::filesystem;
using Velmora::Testing::ClosedPort;
using Velmora::Testing::Get;
using Velmora::Testing::HttpReply;
using Velmora::Testing::LogCapture;
using Velmora::Testing::LoopbackHttpServer;
using Velmora::Testing::ScopedEnvironment;
using Velmora::Testing::TempFolder;
using Velmora::UpdateManager::HttpClient;

namespace
{
struct Transfer
{
    // After a failed Setup nothing is read, so setup stays false and body stays empty. The result
    // is always taken from the client.
    bool setup = false;
    std::string body;
    int result = -1;
};

// GetResult is read even after a failed setup, which lets tests tell a refused connection from an
// unaccepted status.
Transfer Fetch(HttpClient& client, const std::string& url)
{
    Transfer transfer;
    client.Setup(url);
    transfer.setup = client.HasSetupSucceeded();
    std::ostringstream out;
    if (transfer.setup)
        while (client.HasBytesToRead())
            client.Read(out);
    transfer.body = out.str();
    transfer.result = client.GetResult();
    return transfer;
}

// The body defaults to empty for replies where only the status matters, such as 416.
HttpReply Reply(int status, std::string body = {})
{
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

class HttpClientTest : public ::testing::Test
{
protected:
    LogCapture mLog;
    LoopbackHttpServer mServer;
    HttpClient mClient;
};
} // namespace

TEST_F(HttpClientTest, UrlWithoutSchemeIsAPlainGetOfPathAndQuery)
{
    // Without a scheme the text is taken as host, port, path and query. The request is a plain
    // HTTP/1.1 GET with neither Range nor Authorization.
    mServer.Script("/a/b", Reply(200, "hello"));
    mServer.Expect(Get("/a/b?c=1").Without("Range").Without("Authorization"));
    const Transfer transfer = Fetch(mClient, mServer.HostPort() + "/a/b?c=1");
    EXPECT_TRUE(transfer.setup);
    EXPECT_EQ("hello", transfer.body);
    EXPECT_EQ(Velmora::UpdateManager::kFinished, transfer.result);
    EXPECT_EQ("HTTP/1.1", mServer.Requests().at(0).version);
}

// A signed link's signature covers the text of its path and query: both are requested
// exactly as written, escapes included, whether given first or by a redirect.
TEST_F(HttpClientTest, PathAndQueryAreRequestedAsWritten)
{
    struct Case
    {
        std::string path;   // as the server decodes it
        std::string target; // as written in the URL
    };
    // Each target holds escapes, or a literal plus, that decoding would change. The server decodes
    // the path to choose its script, while Expect compares the raw target.
    const Case cases[] = {
        {"/a/My File.dmg", "/a/My%20File.dmg?X-Amz-Credential=AK%2F20261213&X-Amz-Signature=ab%2Bcd%3D"},
        {"/b/c.dmg", "/b%2Fc.dmg?t=a+b&u=%7E"},
        {"/d/e+f.dmg", "/d/e%2Bf.dmg"},
    };
    for (const Case& c : cases)
    {
        mServer.Script(c.path, Reply(200, "x"));
        mServer.Script("/go", HttpReply::Redirect(302, c.target));
        // Expectations follow request order: the direct fetch, then /go, then the redirect's
        // target.
        mServer.Expect(Get(c.target));
        mServer.Expect(Get("/go"));
        mServer.Expect(Get(c.target));
        // The expected target has no "#fragment", so the client must drop the fragment before
        // sending.
        EXPECT_EQ("x", Fetch(mClient, mServer.Url(c.target + "#fragment")).body) << c.target;
        EXPECT_EQ("x", Fetch(mClient, mServer.Url("/go")).body) << c.target;
        mServer.VerifyRequests();
    }
}

TEST_F(HttpClientTest, SchemeInCapitalsAndEmptyPath)
{
    // A URL that ends at the port must be requested as "/", and an upper-case scheme is accepted.
    mServer.Script("/", Reply(200, "root"));
    mServer.Expect(Get("/"));
    EXPECT_EQ("root", Fetch(mClient, "HTTP://" + mServer.HostPort()).body);
}

TEST_F(HttpClientTest, UserInformationGivesBasicCredentialsAndOnlyTheUserIsLogged)
{
    mLog.Enable("web");
    mServer.Script("/", Reply(200, "ok"));
    // The Authorization header must carry exactly this Basic value, built from the user
    // information in the URL.
    mServer.Expect(Get("/").With("Authorization", "Basic dTpzZWNyZXQ="));
    Fetch(mClient, "http://u:secret@" + mServer.HostPort() + "/");
    mLog.Finish();
    EXPECT_TRUE(mLog.Contains("Authenticate with u"));
    EXPECT_FALSE(mLog.Contains("secret"));
}

TEST_F(HttpClientTest, StartingAtSendsAnOpenRangeOnlyAfterAPositiveOffset)
{
    // StartingAt returns the client, so it chains into Fetch. An offset of 1000 sends an open
    // range from that byte, while 0 sends no Range.
    mServer.Script("/f", Reply(206, "x"));
    mServer.Expect(Get("/f").With("Range", "bytes=1000-"));
    mServer.Expect(Get("/f").Without("Range"));
    Fetch(mClient.StartingAt(1000), mServer.Url("/f"));
    Fetch(mClient.StartingAt(0), mServer.Url("/f"));
}

// A resumed transfer names the validator of the earlier answer for the same URL, so that a
// server whose file changed sends it whole instead of a part of the new one.
TEST_F(HttpClientTest, ResumedTransferSendsIfRangeWithTheEarlierAnswersValidator)
{
    const std::string date = "Sat, 12 Dec 2026 10:00:00 GMT";
    struct Case
    {
        std::vector<std::pair<std::string, std::string>> earlier; // headers of the earlier answer
        std::string ifRange;                                      // empty: none sent
    };
    // A strong ETag is preferred. A weak one cannot validate a range, so the date is sent instead.
    // With only a date, the date is sent. With neither, no If-Range is sent.
    const Case cases[] = {
        {{{"ETag", "\"v1\""}, {"Last-Modified", date}}, "\"v1\""},
        {{{"ETag", "W/\"v1\""}, {"Last-Modified", date}}, date},
        {{{"Last-Modified", date}}, date},
        {{}, ""},
    };
    for (const Case& c : cases)
    {
        // A fresh client per case, because the validators of /f are kept on the client that
        // fetched it.
        HttpClient client;
        HttpReply earlier = Reply(200, "abcd");
        earlier.headers = c.earlier;
        mServer.Script("/f", earlier);
        mServer.Script("/g", Reply(206, "cd"));
        // This fetch from byte 0 is what stores the answer's validators for /f.
        Fetch(client.StartingAt(0), mServer.Url("/f"));

        const auto resumed = Get("/f").FromOffset(2);
        mServer.Expect(c.ifRange.empty() ? resumed.Without("If-Range") : resumed.With("If-Range", c.ifRange));
        // Another URL's answer vouches for nothing here, nor does a transfer from the start.
        mServer.Expect(Get("/g").FromOffset(2).Without("If-Range"));
        mServer.Expect(Get("/f").FromOffset(0).Without("If-Range"));
        Fetch(client.StartingAt(2), mServer.Url("/f"));
        Fetch(client.StartingAt(2), mServer.Url("/g"));
        Fetch(client.StartingAt(0), mServer.Url("/f"));
        mServer.VerifyRequests();
    }
}

// A 206 is appended only where it was asked to start; any other part makes the client ask
// for the whole resource, which its caller sees as an answer from byte 0.
TEST_F(HttpClientTest, RangeAnswerThatDoesNotStartAtTheOffsetIsFetchedAgainWhole)
{
    struct Case
    {
        std::vector<std::pair<std::string, std::string>> headers; // of the 206
        bool fetchedAgain;
    };
    // Fetched again: a part that starts at 0 or 999, an unsatisfied-range form, a unit other than
    // bytes, or an ETag that differs from the first answer's "v1". Kept: a part starting at 1000
    // with the same ETag, or with no known total.
    const Case cases[] = {
        {{{"Content-Range", "bytes 0-3/4"}}, true},
        {{{"Content-Range", "bytes 999-1002/1003"}}, true},
        {{{"Content-Range", "bytes */1004"}}, true},
        {{{"Content-Range", "pages 1000-1003/1004"}}, true},
        {{{"Content-Range", "bytes 1000-1003/1004"}, {"ETag", "\"v2\""}}, true}, // another file's part
        {{{"Content-Range", "bytes 1000-1003/1004"}, {"ETag", "\"v1\""}}, false},
        {{{"Content-Range", "bytes 1000-1003/*"}}, false},
    };
    mLog.Enable("web", eLogWarning);
    for (const Case& c : cases)
    {
        HttpClient client;
        HttpReply first = Reply(200, "abcd");
        first.headers = {{"ETag", "\"v1\""}};
        mServer.Script("/f", first);
        Fetch(client.StartingAt(0), mServer.Url("/f"));

        HttpReply part = Reply(206, "wxyz");
        part.headers = c.headers;
        mServer.Script("/f", part);
        // The server answers both requests with the same 206, so the body is "wxyz" either way.
        // GetStartOffset shows which request the client kept.
        mServer.Expect(Get("/f").FromOffset(1000));
        if (c.fetchedAgain)
            mServer.Expect(Get("/f").FromOffset(0));
        const Transfer transfer = Fetch(client.StartingAt(1000), mServer.Url("/f"));
        mServer.VerifyRequests();
        EXPECT_TRUE(transfer.setup);
        EXPECT_EQ("wxyz", transfer.body);
        EXPECT_EQ(c.fetchedAgain ? 0 : 1000, client.GetStartOffset()) << c.headers.front().second;
    }
    mLog.Finish();
    const std::vector<std::string> messages = mLog.Messages();
    // Each fetch from the start must log exactly one warning, so the two counts match.
    EXPECT_EQ(std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.fetchedAgain; }),
              std::count_if(messages.begin(), messages.end(), [](const std::string& message) {
                  return message.find("requesting it from the start") != std::string::npos;
              }));
}

TEST_F(HttpClientTest, ResumedTransferCoversTheWholeFile)
{
    TempFolder folder;
    const std::string content(1500, 'z');
    folder.Write("local", content.substr(0, 1000));
    mServer.ServeFile("/file", folder.Write("remote", content));

    // The remote file has 1500 bytes and the local copy the first 1000. Resuming at 1000 appends
    // the last 500, while total, position and progress count the whole file.
    mClient.StartingAt(1000).Setup(mServer.Url("/file"));
    ASSERT_TRUE(mClient.HasSetupSucceeded());
    EXPECT_EQ(1500, mClient.GetTotalLenght());
    {
        std::ofstream local(folder.Path("local").string(), std::ios::binary | std::ios::app);
        while (mClient.HasBytesToRead())
            mClient.Read(local);
    }
    EXPECT_EQ(Velmora::UpdateManager::kFinished, mClient.GetResult());
    EXPECT_DOUBLE_EQ(1.0, mClient.GetProgress());
    EXPECT_EQ(1500, mClient.GetPosition());
    EXPECT_EQ(1500u, fs::file_size(folder.Path("local")));
}

TEST_F(HttpClientTest, RangeNotSatisfiable)
{
    struct Case
    {
        std::vector<std::pair<std::string, std::string>> headers;
        std::int64_t offset;
        bool setup;
        int result;
    };
    // Only the first case succeeds: its offset equals the total, so the local file is already
    // complete and the body is empty. The others are an offset short of the total, a missing
    // total, a non-numeric total and no Content-Range; each fails setup with the result listed.
    const Case cases[] = {
        {{{"Content-Range", "bytes */1500"}}, 1500, true, 1}, // the local file is complete
        {{{"Content-Range", "bytes */1500"}}, 1000, false, 0}, {{{"Content-Range", "bytes *"}}, 1500, false, 0},
        {{{"Content-Range", "bytes */many"}}, 1500, false, 3}, {{}, 1500, false, 5},
    };
    for (const Case& c : cases)
    {
        HttpReply reply = Reply(416);
        reply.headers = c.headers;
        mServer.Script("/f", reply);
        HttpClient fresh;
        const Transfer transfer = Fetch(fresh.StartingAt(c.offset), mServer.Url("/f"));
        SCOPED_TRACE(c.headers.empty() ? "no Content-Range" : c.headers[0].second);
        EXPECT_EQ(c.setup, transfer.setup);
        EXPECT_EQ(c.result, transfer.result);
        EXPECT_TRUE(transfer.body.empty());
        if (c.setup)
        {
            EXPECT_EQ(1500, fresh.GetTotalLenght());
        }
    }
}

TEST_F(HttpClientTest, UnacceptedStatusAndRefusedConnection)
{
    mLog.Enable("web");
    // No reply is scripted for /nothing, so no accepted status arrives. Its result differs from
    // that of a port where nothing listens.
    const Transfer missing = Fetch(mClient, mServer.Url("/nothing"));
    EXPECT_FALSE(missing.setup);
    EXPECT_EQ(0, missing.result);

    const std::string refusedUrl = "127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
    const Transfer refused = Fetch(mClient, refusedUrl);
    EXPECT_FALSE(refused.setup);
    EXPECT_EQ(Velmora::UpdateManager::kConnectionFailed, refused.result);
    mLog.Finish();
    EXPECT_TRUE(mLog.Contains("Error connecting to " + refusedUrl + ": "));
}

TEST_F(HttpClientTest, AcceptedStatusesGiveTheirBody)
{
    // The statuses accepted as a body, including 206.
    for (int status : {200, 201, 202, 206})
    {
        mServer.Script("/s", Reply(status, "body"));
        EXPECT_EQ("body", Fetch(mClient, mServer.Url("/s")).body) << status;
    }
}

TEST_F(HttpClientTest, BodiesWithoutContentLengthAreReadToTheirEnd)
{
    // 20000 bytes, once ended by closing the connection and once in chunks; both must arrive whole
    // and count as finished.
    const std::string body(20000, 'q');
    HttpReply closeDelimited = Reply(200, body);
    closeDelimited.framing = HttpReply::Framing::kNoContentLength;
    HttpReply chunked = Reply(200, body);
    chunked.framing = HttpReply::Framing::kChunked;
    for (const HttpReply& reply : {closeDelimited, chunked})
    {
        mServer.Script("/b", reply);
        const Transfer transfer = Fetch(mClient, mServer.Url("/b"));
        EXPECT_EQ(body, transfer.body);
        EXPECT_EQ(Velmora::UpdateManager::kFinished, transfer.result);
    }
}

TEST_F(HttpClientTest, BodyEndingBeforeItsAnnouncedLengthIsInterrupted)
{
    struct Case
    {
        const char* name;
        HttpReply::Framing framing;
        bool reset;
        int result;
    };
    // The server stops after 400 of 1000 bytes, by a close or by a reset. With a length announced
    // that is an interruption; without one, the close marks the end of the body.
    const Case cases[] = {
        {"closed", HttpReply::Framing::kContentLength, false, Velmora::UpdateManager::kInterrupted},
        {"reset", HttpReply::Framing::kContentLength, true, Velmora::UpdateManager::kInterrupted},
        // Without a length the end of the connection is the end of the body.
        {"closed, no length", HttpReply::Framing::kNoContentLength, false, Velmora::UpdateManager::kFinished},
    };
    for (const Case& c : cases)
    {
        HttpReply reply = Reply(200, std::string(1000, 'c'));
        reply.framing = c.framing;
        reply.cutAfter = 400;
        reply.resetOnCut = c.reset;
        mServer.Script("/cut", reply);
        const Transfer transfer = Fetch(mClient, mServer.Url("/cut"));
        EXPECT_TRUE(transfer.setup) << c.name;
        EXPECT_EQ(400u, transfer.body.size()) << c.name;
        EXPECT_EQ(c.result, transfer.result) << c.name;
    }
}

TEST_F(HttpClientTest, RedirectsAreFollowedAndTheirBodiesDropped)
{
    mLog.Enable("web", eLogError);
    LoopbackHttpServer other;
    other.Script("/elsewhere", Reply(200, "final"));
    mServer.Script("/final", Reply(200, "final"));
    mServer.Script("/relative/r301", HttpReply::Redirect(301, "../final"));
    mServer.Script("/r302", HttpReply::Redirect(302, "/r307"));
    mServer.Script("/r307", HttpReply::Redirect(307, mServer.Url("/r303")));
    mServer.Script("/r303", HttpReply::Redirect(303, "/r308?from=303"));
    mServer.Script("/r308", HttpReply::Redirect(308, "/final"));
    mServer.Script("/away", HttpReply::Redirect(302, other.Url("/elsewhere")));
    // Builds the chain hop1 to hop6 and then /final. From /hop2 that is five redirects, which is
    // allowed; from /hop1 it is six, one too many.
    for (int hop = 1; hop <= 6; ++hop)
    {
        const std::string next = hop == 6 ? "/final" : "/hop" + std::to_string(hop + 1);
        mServer.Script("/hop" + std::to_string(hop), HttpReply::Redirect(302, next));
    }
    mServer.Script("/loop-a", HttpReply::Redirect(307, "/loop-b"));
    mServer.Script("/loop-b", HttpReply::Redirect(302, "/loop-a"));
    // A 302 with a body but no Location header.
    mServer.Script("/bare", Reply(302, "moved, but where?"));

    struct Case
    {
        const char* target;
        bool setup;
        int result;
        const char* failedAt; // the redirect not followed, with the reason
        std::string logged;
        std::vector<std::string> requested; // the targets asked of server, in order
    };
    // failedAt names the URL whose redirect was refused: /hop6 as the sixth redirect, /loop-b
    // because it points back to a URL already visited, and /bare for lacking a Location. /away
    // finishes on the other server, so this server sees only /away.
    const Case cases[] = {
        {"/relative/r301", true, Velmora::UpdateManager::kFinished, nullptr, "", {"/relative/r301", "/final"}},
        {"/r302",
         true,
         Velmora::UpdateManager::kFinished,
         nullptr,
         "",
         {"/r302", "/r307", "/r303", "/r308?from=303", "/final"}},
        {"/away", true, Velmora::UpdateManager::kFinished, nullptr, "", {"/away"}},
        {"/hop2",
         true,
         Velmora::UpdateManager::kFinished,
         nullptr,
         "", // five redirects
         {"/hop2", "/hop3", "/hop4", "/hop5", "/hop6", "/final"}},
        {"/hop1",
         false,
         Velmora::UpdateManager::kFailed,
         "/hop6",
         "more than 5 redirects",
         {"/hop1", "/hop2", "/hop3", "/hop4", "/hop5", "/hop6"}},
        {"/loop-a",
         false,
         Velmora::UpdateManager::kFailed,
         "/loop-b",
         "redirect loop at " + mServer.Url("/loop-a"),
         {"/loop-a", "/loop-b"}},
        {"/bare", false, Velmora::UpdateManager::kFailed, "/bare", "no Location", {"/bare"}},
    };
    // Only the /away case reaches the other server, so it expects a single request.
    other.Expect(Get("/elsewhere"));
    for (const Case& c : cases)
    {
        // Expectations pile up across cases in the order the client should make the requests.
        for (const std::string& target : c.requested)
            mServer.Expect(Get(target));
        const Transfer transfer = Fetch(mClient, mServer.Url(c.target));
        EXPECT_EQ(c.setup, transfer.setup) << c.target;
        EXPECT_EQ(c.result, transfer.result) << c.target;
        EXPECT_EQ(c.setup ? "final" : "", transfer.body) << c.target;
    }
    mLog.Finish();
    for (const Case& c : cases)
        if (c.failedAt)
        {
            EXPECT_TRUE(mLog.Contains("Redirect from " + mServer.Url(c.failedAt) + " not followed: " + c.logged))
                << c.target;
        }
}

// nginx answers a folder asked for without its final slash with a 301 to the folder.
TEST(HttpClientNginxTest, FollowsTheRedirectOfAFolderToItsIndex)
{
    TempFolder folder;
    fs::create_directories(folder.Path("www/release"));
    folder.Write("www/release/index.html", "the release");
    // A real nginx serves the folder, so the client must follow nginx's own redirect to
    // "/release/".
    Velmora::Testing::NginxServer nginx(folder.Path("www"));
    HttpClient client;
    const Transfer transfer = Fetch(client, nginx.Url("/release"));
    EXPECT_TRUE(transfer.setup);
    EXPECT_EQ("the release", transfer.body);
    EXPECT_EQ(Velmora::UpdateManager::kFinished, transfer.result);
}

TEST_F(HttpClientTest, RedirectedRequestsKeepTheRangeAndGiveCredentialsOnlyToTheirOrigin)
{
    LoopbackHttpServer other;
    other.Script("/file", Reply(206, "rest"));
    mServer.Script("/file", Reply(206, "rest"));
    mServer.Script("/same", HttpReply::Redirect(307, "/file"));
    mServer.Script("/away", HttpReply::Redirect(302, other.Url("/file")));
    // Every request to this server carries the range and the credentials: /same, its target /file,
    // and /away. The request that follows /away to another port keeps the range but gets no
    // Authorization, since that is another origin.
    for (const std::string target : {"/same", "/file", "/away"})
        mServer.Expect(Get(target).With("Range", "bytes=1000-").With("Authorization", "Basic dTpzZWNyZXQ="));
    other.Expect(Get("/file").With("Range", "bytes=1000-").Without("Authorization"));

    const std::string withPassword = "http://u:secret@" + mServer.HostPort();
    EXPECT_EQ("rest", Fetch(mClient.StartingAt(1000), withPassword + "/same").body);
    EXPECT_EQ("rest", Fetch(mClient.StartingAt(1000), withPassword + "/away").body);
}

TEST_F(HttpClientTest, ResumedAnswerWithoutALengthHasNoTotalAndAProgressWithinOne)
{
    TempFolder folder;
    const std::string content(20000, 'r');
    folder.Write("local", content.substr(0, 5000));
    HttpReply chunked;
    chunked.framing = HttpReply::Framing::kChunked;
    // A chunked reply of a resumed file announces no length, so the total is unknown (-1).
    // Progress must still stay between 0 and 1 after each read.
    mServer.ServeFile("/file", folder.Write("remote", content), chunked);

    mClient.StartingAt(5000).Setup(mServer.Url("/file"));
    ASSERT_TRUE(mClient.HasSetupSucceeded());
    EXPECT_EQ(-1, mClient.GetTotalLenght());
    {
        std::ofstream local(folder.Path("local").string(), std::ios::binary | std::ios::app);
        while (mClient.HasBytesToRead())
        {
            mClient.Read(local);
            EXPECT_GE(mClient.GetProgress(), 0.0);
            EXPECT_LE(mClient.GetProgress(), 1.0);
        }
    }
    EXPECT_EQ(Velmora::UpdateManager::kFinished, mClient.GetResult());
    EXPECT_EQ(content, Velmora::Testing::ReadFile(folder.Path("local")));
}

TEST_F(HttpClientTest, ProgressBelongsToItsTransferAndStaysWithinZeroAndOne)
{
    mServer.Script("/small", Reply(200, std::string(10000, 'a')));
    std::ostringstream first;
    // The first transfer is read to its end, so its progress reaches 1.
    mClient.Setup(mServer.Url("/small"));
    while (mClient.HasBytesToRead())
        mClient.Read(first);
    EXPECT_DOUBLE_EQ(1.0, mClient.GetProgress());

    // The next answer's head arrives, its body waits.
    HttpReply big = Reply(200, std::string(100000, 'b'));
    big.stallAfter = 0;
    mServer.Script("/big", big);
    mClient.Setup(mServer.Url("/big"));
    ASSERT_TRUE(mClient.HasSetupSucceeded());
    // A new Setup starts its own count: progress and position return to 0 before any of the
    // stalled body arrives.
    EXPECT_DOUBLE_EQ(0.0, mClient.GetProgress());
    EXPECT_EQ(0, mClient.GetPosition());

    // An output that fails gives no position, and no negative progress.
    mServer.ReleaseStalls();
    std::ostringstream failing;
    // badbit makes every write to this stream fail.
    failing.setstate(std::ios::badbit);
    ASSERT_TRUE(mClient.HasBytesToRead());
    mClient.Read(failing);
    EXPECT_EQ(-1, mClient.GetPosition());
    EXPECT_DOUBLE_EQ(0.0, mClient.GetProgress());
    // The body is left unread, so the transfer is cancelled here.
    mClient.Cancel();
}

TEST_F(HttpClientTest, TheAnnouncedLengthBoundsTheBodyWhateverItsSize)
{
    struct Case
    {
        std::size_t sent;
        std::int64_t announced;
    };
    // Bodies within the bytes that come with the head, and bodies of many large blocks.
    const Case cases[] = {{10, 10}, {5000, 1000}, {1000000, 1000000}, {1000000, 700001}};
    for (const Case& c : cases)
    {
        std::string sent(c.sent, '\0');
        for (std::size_t i = 0; i < sent.size(); ++i)
            sent[i] = static_cast<char>(i * 13 % 256);
        HttpReply reply = Reply(200, sent);
        reply.announcedLength = c.announced;
        mServer.Script("/sized", reply);
        const Transfer transfer = Fetch(mClient, mServer.Url("/sized"));
        SCOPED_TRACE(std::to_string(c.sent) + " bytes sent, " + std::to_string(c.announced) + " announced");
        EXPECT_EQ(transfer.body.size(), static_cast<std::size_t>(c.announced));
        EXPECT_TRUE(transfer.body == sent.substr(0, static_cast<std::size_t>(c.announced)));
        EXPECT_EQ(Velmora::UpdateManager::kFinished, transfer.result);
        EXPECT_DOUBLE_EQ(1.0, mClient.GetProgress());
    }
}

TEST_F(HttpClientTest, StalledBodyGoesOnWhenReleased)
{
    HttpReply reply = Reply(200, std::string(30000, 's'));
    // After 100 bytes the server holds the rest back until ReleaseStalls.
    reply.stallAfter = 100;
    mServer.Script("/stall", reply);
    Transfer transfer;
    // Fetch blocks on the stall, so it runs on its own thread. The main thread waits until the
    // request has arrived, then releases the stall.
    std::thread reader([&] { transfer = Fetch(mClient, mServer.Url("/stall")); });
    while (mServer.Requests().empty())
        std::this_thread::yield();
    mServer.ReleaseStalls();
    reader.join();
    EXPECT_EQ(30000u, transfer.body.size());
    EXPECT_EQ(Velmora::UpdateManager::kFinished, transfer.result);
}

TEST_F(HttpClientTest, AnotherHostOrPortMovesTheSession)
{
    LoopbackHttpServer other;
    mServer.Script("/w", Reply(200, "first"));
    other.Script("/w", Reply(200, "second"));
    // The session follows the host and port. Going to the other server and back must open new
    // connections, and each request must reach the right server.
    mServer.Expect(Get("/w").Times(3));
    other.Expect(Get("/w"));
    EXPECT_EQ("first", Fetch(mClient, mServer.Url("/w")).body);
    EXPECT_EQ("first", Fetch(mClient, mServer.Url("/w")).body);
    EXPECT_EQ("second", Fetch(mClient, other.Url("/w")).body);
    EXPECT_EQ("first", Fetch(mClient, mServer.Url("/w")).body);
}

TEST_F(HttpClientTest, UrlTheParserRejectsIsAFailedRequest)
{
    mLog.Enable("web");
    // The parser must reject each of these: a port beyond 65535, an escape that is not
    // hexadecimal, and an unclosed IPv6 bracket. Each gives kConnectionFailed without a request;
    // only the first message is checked in the log.
    for (const std::string url : {"http://host:99999/x", "http://h/%zz", "https://[::1/x"})
    {
        const Transfer transfer = Fetch(mClient, url);
        EXPECT_FALSE(transfer.setup) << url;
        EXPECT_EQ(Velmora::UpdateManager::kConnectionFailed, transfer.result) << url;
    }
    mLog.Finish();
    EXPECT_TRUE(mLog.Contains("Invalid request URL http://host:99999/x: "));
}

TEST(HttpsClientTest, VerifiesTheServerAgainstTheTrustedAuthorities)
{
    TempFolder folder;
    const auto certificates = Velmora::Testing::TestCertificates::Create(folder.Path(""));
    const ScopedEnvironment trustedAuthorities("SSL_CERT_FILE", certificates.caFile.string());
    LogCapture log;
    log.Enable("web", eLogError);

    // Signed by the authority named in SSL_CERT_FILE, so the request succeeds.
    LoopbackHttpServer trusted(certificates.server);
    trusted.Script("/secure", Reply(200, "over tls"));
    HttpClient client;
    EXPECT_EQ("over tls", Fetch(client, trusted.Url("/secure")).body);

    // A self-signed certificate is refused, even by a client that has just completed a trusted
    // transfer.
    LoopbackHttpServer untrusted(certificates.selfSigned);
    untrusted.Script("/secure", Reply(200, "must not arrive"));
    const Transfer refused = Fetch(client, untrusted.Url("/secure"));
    EXPECT_FALSE(refused.setup);
    EXPECT_EQ(Velmora::UpdateManager::kConnectionFailed, refused.result);
    log.Finish();
    EXPECT_TRUE(log.Contains("Error connecting to " + untrusted.Url("/secure") + ": "));
}

TEST(HttpsClientTest, RedirectsStayOnHttps)
{
    TempFolder folder;
    const auto certificates = Velmora::Testing::TestCertificates::Create(folder.Path(""));
    const ScopedEnvironment trustedAuthorities("SSL_CERT_FILE", certificates.caFile.string());
    LogCapture log;
    log.Enable("web", eLogError);

    LoopbackHttpServer secure(certificates.server);
    LoopbackHttpServer plain;
    plain.Script("/file", Reply(200, "in the clear"));
    secure.Script("/file", Reply(200, "over tls"));
    secure.Script("/stays", HttpReply::Redirect(301, "/file"));
    secure.Script("/leaves", HttpReply::Redirect(302, plain.Url("/file")));
    // A redirect within https is followed. One that leads to plain http is refused with kFailed
    // before any request reaches the plain server.
    plain.ExpectNoRequests();
    HttpClient client;
    EXPECT_EQ("over tls", Fetch(client, secure.Url("/stays")).body);

    const Transfer refused = Fetch(client, secure.Url("/leaves"));
    EXPECT_FALSE(refused.setup);
    EXPECT_EQ(Velmora::UpdateManager::kFailed, refused.result);
    log.Finish();
    EXPECT_TRUE(log.Contains("Redirect from " + secure.Url("/leaves") + " not followed: Location " +
                             plain.Url("/file") + " leaves https"));
}

TEST(HttpsClientTest, ABodyOfManyBlocksArrivesWhole)
{
    TempFolder folder;
    const auto certificates = Velmora::Testing::TestCertificates::Create(folder.Path(""));
    const ScopedEnvironment trustedAuthorities("SSL_CERT_FILE", certificates.caFile.string());
    LoopbackHttpServer server(certificates.server);
    // One million bytes of the repeating pattern, so the body arrives over TLS in many blocks and
    // a misplaced block is caught.
    std::string large(1000000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 13 % 256);
    server.Script("/large", Reply(200, large));
    HttpClient client;
    const Transfer transfer = Fetch(client, server.Url("/large"));
    EXPECT_EQ(large.size(), transfer.body.size());
    EXPECT_TRUE(transfer.body == large);
    EXPECT_EQ(Velmora::UpdateManager::kFinished, transfer.result);
}
