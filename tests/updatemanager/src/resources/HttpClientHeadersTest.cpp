/*
 * Checks the headers the updater sends and how it treats a compressed reply, both for a list
 * fetched through HttpResourceClient::Get and for an installer fetched by the download job. The
 * fixture owns a log capture, a temporary folder and a loopback server; GetList reports whether
 * the list fetch succeeded, and Download returns the job's final state with the content's MD5 and
 * size as the expected checksum and length. The first test registers expectations on the server
 * for both requests, the second scripts one reply per Content-Encoding and then looks for an exact
 * log line for each refused request.
 */
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "basictools/program/ProgramConventions.h"
#include "tests/support/DownloadJob.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestData.h"
#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/HttpResourceClient.h"

using Velmora::Testing::Get;
using Velmora::Testing::HttpReply;
using Velmora::Testing::LogCapture;
using Velmora::Testing::LoopbackHttpServer;
using Velmora::Testing::TempFolder;
using Velmora::UpdateManager::DownloaderBackgrounder;
using Velmora::UpdateManager::HttpResourceClient;

namespace
{
class HttpClientHeadersTest : public ::testing::Test
{
protected:
    bool GetList(const std::string& target)
    {
        HttpResourceClient client;
        boost::property_tree::ptree tree;
        // Passes empty extra options.
        return client.Get(mServer.Url(target), tree, {});
    }

    // The download job's final state for the target, with the content's checksum expected.
    int Download(const std::string& target, const std::string& content)
    {
        return Velmora::Testing::RunDownloadJob(mServer.Url(target), mFolder.Path("Product.dmg").string(),
                                                Velmora::Testing::Md5Of(content),
                                                static_cast<std::int64_t>(content.size()));
    }

    LogCapture mLog;
    TempFolder mFolder;
    LoopbackHttpServer mServer;
};
} // namespace

TEST_F(HttpClientHeadersTest, RequestsNameTheUpdaterAndAskForAnUncompressedBody)
{
    // The expected agent is "Updater/" followed by the program's version.
    const std::string userAgent = std::string("Updater/") + Velmora::ProgramConventions::Version();
    const std::string content = Velmora::Testing::Pattern(5000);
    HttpReply list;
    list.body = "{}";
    mServer.Script("/list", list);
    mServer.ServeFile("/Product.dmg", mFolder.Write("source.dmg", content));
    for (const char* target : {"/list", "/Product.dmg"})
        mServer.Expect(Get(target).With("User-Agent", userAgent).With("Accept-Encoding", "identity"));
    EXPECT_TRUE(GetList("/list"));
    EXPECT_EQ(DownloaderBackgrounder::kCompleted, Download("/Product.dmg", content));
}

TEST_F(HttpClientHeadersTest, ACompressedBodyIsRefusedWithAMessageThatSaysSo)
{
    // Only web messages at error level are captured.
    mLog.Enable("web", eLogError);
    struct Case
    {
        const char* encoding;
        bool accepted;
    };
    // Both "identity" and "Identity" are accepted, so the comparison ignores case; gzip and br
    // must make both the list fetch and the download fail.
    const Case cases[] = {{"gzip", false}, {"br", false}, {"identity", true}, {"Identity", true}};
    for (const Case& c : cases)
    {
        // Bytes of a gzip member: what a server that ignores Accept-Encoding would send.
        const std::string body = c.accepted ? std::string("{}") : std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8);
        HttpReply reply;
        reply.body = body;
        reply.headers = {{"Content-Encoding", c.encoding}};
        // Each encoding gets its own path; the list and installer requests differ only in their
        // query, so each log line can be traced to one request.
        mServer.Script(std::string("/") + c.encoding, reply);
        EXPECT_EQ(c.accepted, GetList(std::string("/") + c.encoding + "?list")) << c.encoding;
        // An accepted body "{}" must download completely, since its own MD5 and size are the
        // expected ones.
        EXPECT_EQ(c.accepted ? DownloaderBackgrounder::kCompleted : DownloaderBackgrounder::kDownloadFailed,
                  Download(std::string("/") + c.encoding + "?installer", body))
            << c.encoding;
    }
    // Ends the capture so that every line is in place before it is searched.
    mLog.Finish();
    for (const Case& c : cases)
        for (const char* asked : {"?list", "?installer"})
        {
            // The message names the full URL and the Content-Encoding value as sent, e.g. "gzip".
            const std::string line = "The body of " + mServer.Url(std::string("/") + c.encoding + asked) +
                                     " arrived compressed (Content-Encoding: " + c.encoding + ")";
            // Accepted encodings must produce no such line.
            EXPECT_EQ(!c.accepted, mLog.Contains(line)) << line;
        }
}
