/*
 * Tests HttpResourceClient and ProductResources against a LoopbackHttpServer that answers each
 * path with a scripted HttpReply. ResourceClientTest fetches a URL with HttpResourceClient::Get
 * into a property tree, then checks GetResult and the error messages on the web channel for
 * refused bodies and failed connections. The CreatePath test shows how the request path is built
 * and which sku characters get percent-encoded. ProductResources takes a parsed tree, checks its
 * total against its resources, and exposes the first product's properties.
 */
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "updatemanager/src/resources/HttpResourceClient.h"
#include "updatemanager/src/resources/ProductResources.h"

using Velmora::Testing::HttpReply;
using Velmora::Testing::LogCapture;
using Velmora::Testing::LoopbackHttpServer;
using Velmora::UpdateManager::HttpResourceClient;
using Velmora::UpdateManager::ProductResources;

namespace
{
boost::property_tree::ptree Parsed(const std::string& json)
{
    boost::property_tree::ptree tree;
    // The parse result is checked here, so a malformed fixture fails the calling test.
    EXPECT_TRUE(HttpResourceClient::ParseJson(json, tree)) << json;
    return tree;
}

HttpReply Answer(std::string body)
{
    HttpReply reply;
    reply.body = std::move(body);
    return reply;
}

const char* const kOneEntry = R"({"total": 1, "resources": [{"product_sku": "ABC"}]})";

class ResourceClientTest : public ::testing::Test
{
protected:
    // Only error-level messages on the web channel are captured.
    ResourceClientTest() { mLog.Enable("web", eLogError); }

    bool Get(const std::string& path)
    {
        // Cleared first, so a failed Get is never judged by the previous tree's content.
        mTree = {};
        return mClient.Get(mServer.Url(path), mTree, nullptr);
    }

    LogCapture mLog;
    LoopbackHttpServer mServer;
    HttpResourceClient mClient;
    boost::property_tree::ptree mTree;
};
} // namespace

TEST(CreatePathTest, PlainSkusGiveTheResourcePathAndOthersAreEncoded)
{
    // Letters, digits, dash, underscore and dot pass unchanged; slash, ?, #, % and space are
    // percent-encoded, and .. is encoded in full so it does not stay a parent path segment.
    EXPECT_EQ("/api/resources/soft/ABC/mac/latest", ProductResources::CreatePath("ABC", "soft", "mac", "latest"));
    EXPECT_EQ("/api/resources/soft/A-b_9.1/mac/latest",
              ProductResources::CreatePath("A-b_9.1", "soft", "mac", "latest"));
    EXPECT_EQ("/api/resources/soft/a%2Fb%3Fc%23d%25e%20f/mac/latest",
              ProductResources::CreatePath("a/b?c#d%e f", "soft", "mac", "latest"));
    EXPECT_EQ("/api/resources/soft/%2E%2E/mac/latest", ProductResources::CreatePath("..", "soft", "mac", "latest"));
}

TEST_F(ResourceClientTest, JsonAnswerBecomesATree)
{
    mServer.Script("/r", Answer(kOneEntry));
    ASSERT_TRUE(Get("/r"));
    EXPECT_EQ("1", mTree.get<std::string>("total"));
    // Array elements have empty keys in a property tree, so resources..product_sku reads the first
    // element's sku.
    EXPECT_EQ("ABC", mTree.get<std::string>("resources..product_sku"));
}

TEST_F(ResourceClientTest, AnswerWithoutContentLengthIsReadToItsEnd)
{
    HttpReply reply = Answer(kOneEntry);
    // Without Content-Length, the body ends when the server closes the connection.
    reply.framing = HttpReply::Framing::kNoContentLength;
    mServer.Script("/r", reply);
    EXPECT_TRUE(Get("/r"));
}

TEST_F(ResourceClientTest, FailedRequestsAndBadBodies)
{
    struct Case
    {
        const char* name;
        HttpReply reply;
        const char* logged;
    };
    HttpReply cut = Answer(kOneEntry);
    // The connection is closed 20 bytes in, so the body is never complete.
    cut.cutAfter = 20;
    HttpReply announcedHuge = Answer(kOneEntry);
    // The header claims 2 MiB but only 10 bytes follow, so the refusal comes from the announced
    // length alone.
    announcedHuge.announcedLength = 2 * 1024 * 1024;
    announcedHuge.cutAfter = 10;
    // A chunked body of over 1.5 MiB gives no length up front, so the limit has to be enforced
    // while reading.
    HttpReply streamedHuge = Answer("[\"" + std::string(1536 * 1024, 'x') + "\"]");
    streamedHuge.framing = HttpReply::Framing::kChunked;
    HttpReply notFound = Answer(kOneEntry);
    notFound.status = 404;
    // Every case makes Get fail without reporting kConnectionFailed; cases with no expected text
    // must log neither a JSON error nor a size error.
    const Case cases[] = {
        {"not json", Answer("<html>hello</html>"), "Invalid json format Response: "},
        {"empty", Answer(""), "Invalid json format Response: "},
        {"cut short", cut, nullptr}, // never parsed
        {"deep", Answer(std::string(100000, '[') + std::string(100000, ']')),
         "Invalid json format Response: nested deeper than 64 levels"},
        {"announced huge", announcedHuge, "Response too large: "},
        {"streamed huge", streamedHuge, "Response too large: "},
        {"not found", notFound, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A log of its own, so that each case shows its own message.
        LogCapture caseLog;
        caseLog.Enable("web", eLogError);
        mServer.Script("/bad", c.reply);
        EXPECT_FALSE(Get("/bad"));
        EXPECT_NE(Velmora::UpdateManager::kConnectionFailed, mClient.GetResult());
        const std::string printed = caseLog.Finish();
        if (c.logged)
        {
            EXPECT_TRUE(caseLog.Contains(c.logged)) << printed;
        }
        else
        {
            EXPECT_FALSE(caseLog.Contains("Invalid json format")) << printed;
            EXPECT_FALSE(caseLog.Contains("Response too large")) << printed;
        }
    }
}

TEST_F(ResourceClientTest, ARefusedAnswerIsLoggedWithoutThePassword)
{
    HttpReply huge = Answer(kOneEntry);
    huge.announcedLength = 2 * 1024 * 1024;
    huge.cutAfter = 10;
    mServer.Script("/huge", huge);
    // Credentials in the URL: the logged URL keeps the user name but drops the password.
    EXPECT_FALSE(mClient.Get("http://user:secret@" + mServer.HostPort() + "/huge", mTree, nullptr));
    mLog.Finish();
    EXPECT_TRUE(mLog.Contains("Response too large: http://user@" + mServer.HostPort() + "/huge sends at least "));
    EXPECT_FALSE(mLog.Contains("secret"));
}

TEST_F(ResourceClientTest, ConnectionFailureIsToldByTheResult)
{
    const std::string url = mServer.Url("/r");
    // Stopping the server first makes the connection itself fail, the only case here reported as
    // kConnectionFailed.
    mServer.Stop();
    EXPECT_FALSE(mClient.Get(url, mTree, nullptr));
    EXPECT_EQ(Velmora::UpdateManager::kConnectionFailed, mClient.GetResult());
}

TEST(ProductResourcesTest, EnvelopeChecks)
{
    struct Case
    {
        const char* json;
        bool valid;
        const char* logged;
    };
    // total may be a number or a numeric string and must equal the number of resources, which must
    // not be zero. resources may be an array or an object, and a total that is not a whole number,
    // or one as large as 99999999999, is a parse error.
    const Case cases[] = {
        {R"({"total": 1, "resources": [{"product_sku": "A"}]})", true, nullptr},
        {R"({"total": "1", "resources": [{"product_sku": "A"}]})", true, nullptr},
        {R"({"total": 3, "resources": [{"product_sku": "A"}, {"product_sku": "B"}, {"product_sku": "C"}]})", true,
         nullptr},
        {R"({"total": 1, "resources": {"first": {"product_sku": "A"}}})", true, nullptr},
        {R"({"total": 2, "resources": [{"product_sku": "A"}]})", false,
         "Invalid resources: got 1 while total indicates 2"},
        {R"({"total": 0, "resources": []})", false, "Resource is empty"},
        {R"({"total": 5, "resources": []})", false, "Resource is empty"},
        {R"({"resources": [{"product_sku": "A"}]})", false, "Error in resource parsing: No such node (total)"},
        {R"({"total": 1})", false, "Error in resource parsing: No such node (resources)"},
        {R"({"total": "one", "resources": [{"product_sku": "A"}]})", false, "Error in resource parsing: "},
        {R"({"total": 1.5, "resources": [{"product_sku": "A"}]})", false, "Error in resource parsing: "},
        {R"({"total": 99999999999, "resources": [{"product_sku": "A"}]})", false, "Error in resource parsing: "},
    };
    for (const Case& c : cases)
    {
        LogCapture log;
        log.Enable("update_manager");
        boost::property_tree::ptree tree = Parsed(c.json);
        const ProductResources resources(tree);
        EXPECT_EQ(c.valid, resources.IsValidResources()) << c.json;
        if (c.valid)
        {
            EXPECT_EQ("A", resources.GetProductProperties().get<std::string>("product_sku")) << c.json;
        }
        else
        {
            // A rejected envelope exposes no product properties.
            EXPECT_TRUE(resources.GetProductProperties().empty()) << c.json;
        }
        log.Finish();
        if (c.logged)
        {
            EXPECT_TRUE(log.Contains(c.logged)) << c.json;
        }
        else
        {
            // A valid envelope logs nothing on the channel.
            EXPECT_TRUE(log.Messages().empty()) << c.json;
        }
    }
}

TEST(ProductResourcesTest, ShowPrintsTheProductProperties)
{
    boost::property_tree::ptree tree = Parsed(R"({"total": 1, "resources": [{"name": "N", "links": {"a": "b"}}]})");
    const ProductResources resources(tree);
    std::ostringstream printed;
    // cout is pointed at a string stream to capture what Show prints, and restored before the
    // check.
    std::streambuf* saved = std::cout.rdbuf(printed.rdbuf());
    resources.Show();
    std::cout.rdbuf(saved);
    // Each node prints its key and value followed by braces, with a + before each child key and
    // one more space of indent per level; the root prints an empty key and value.
    EXPECT_EQ("+ :  {\n +name : N {\n }\n +links :  {\n  +a : b {\n  }\n }\n}\n", printed.str());
}
