/*
 * Checks that an https request redirected from one loopback host to another has its certificate
 * checked against the host it was sent to, both for the resource list client and for the installer
 * download job. The fixture makes certificates in a temporary folder and points SSL_CERT_FILE at
 * their authority. It starts two servers, each holding a certificate for one name only. Each test
 * runs over both Directions: the origin answers "/away" with a 302 to the mirror, and the mirror
 * serves the target.
 */
#include <memory>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>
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
#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/HttpClient.h"
#include "updatemanager/src/resources/HttpResourceClient.h"

using Velmora::Testing::HttpReply;
using Velmora::Testing::LogCapture;
using Velmora::Testing::LoopbackHttpServer;
using Velmora::Testing::ScopedEnvironment;
using Velmora::Testing::TempFolder;
using Velmora::Testing::TestCertificates;
using Velmora::UpdateManager::DownloaderBackgrounder;
using Velmora::UpdateManager::HttpClient;
using Velmora::UpdateManager::HttpResourceClient;

namespace
{
// Scripted answers need only a status and a body; headers are left as HttpReply defaults them.
HttpReply Reply(int status, std::string body)
{
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

std::string AddressUrl(const LoopbackHttpServer& server, const std::string& target)
{
    return "https://127.0.0.1:" + std::to_string(server.Port()) + target;
}

// Two https hosts on loopback, each with a certificate for its own name only: "localhost"
// and the address 127.0.0.1. Each sends the other host's URL in a 302 for "/away".
class CrossHostTlsTest : public ::testing::Test
{
protected:
    // Members are built in declaration order, which the initializers rely on: mFolder before
    // mCertificates, whose files it holds, then mTrusted, which reads caFile, then both servers.
    CrossHostTlsTest()
        : mCertificates(TestCertificates::Create(mFolder.Path(""))),
          mTrusted("SSL_CERT_FILE", mCertificates.caFile.string()),
          mByName(mCertificates.localhostOnly),
          mByAddress(mCertificates.addressOnly)
    {
        mLog.Enable("web");
        mLog.Enable("download");
    }

    // origin and mirror point at the fixture's own servers and stay valid for the whole test;
    // mirrorUrl is where the origin redirects.
    struct Direction
    {
        const char* name;
        std::string start; // the URL asked for
        LoopbackHttpServer* origin;
        LoopbackHttpServer* mirror;
        std::string mirrorUrl;
    };

    // Both directions: from the name to the address, and back.
    std::vector<Direction> Directions(const std::string& target)
    {
        // The first entry starts on the name and is sent to the address; the second goes the other
        // way.
        return {
            {"localhost to 127.0.0.1", mByName.Url("/away"), &mByName, &mByAddress, AddressUrl(mByAddress, target)},
            {"127.0.0.1 to localhost", AddressUrl(mByAddress, "/away"), &mByAddress, &mByName, mByName.Url(target)}};
    }

    LogCapture mLog;
    TempFolder mFolder;
    TestCertificates mCertificates;
    ScopedEnvironment mTrusted;
    LoopbackHttpServer mByName;
    LoopbackHttpServer mByAddress;
};
} // namespace

TEST_F(CrossHostTlsTest, ResourceListRedirectedToAnotherHostIsCheckedAgainstThatHost)
{
    for (const Direction& direction : Directions("/list"))
    {
        SCOPED_TRACE(direction.name);
        // Rescripted on every pass, since each server is the origin in one direction and the
        // mirror in the other.
        direction.origin->Script("/away", HttpReply::Redirect(302, direction.mirrorUrl));
        direction.mirror->Script("/list", Reply(200, R"({"name": "Product"})"));
        HttpResourceClient client;
        boost::property_tree::ptree tree;
        EXPECT_TRUE(client.Get(direction.start, tree, {}));
        EXPECT_EQ("Product", tree.get("name", ""));
        // The same client goes back to the first host afterwards.
        direction.origin->Script("/again", Reply(200, R"({"name": "Again"})"));
        EXPECT_TRUE(client.Get(direction.start.substr(0, direction.start.size() - 5) + "/again", tree, {}));
        EXPECT_EQ("Again", tree.get("name", ""));
    }
}

TEST_F(CrossHostTlsTest, InstallerRedirectedToAnotherHostIsDownloaded)
{
    // The 300000-byte content is written once and served as the mirror's installer in both
    // directions.
    const std::string content = Velmora::Testing::Pattern(300000);
    const boost::filesystem::path source = mFolder.Write("source.dmg", content);
    for (const Direction& direction : Directions("/Product.dmg"))
    {
        SCOPED_TRACE(direction.name);
        direction.origin->Script("/away", HttpReply::Redirect(302, direction.mirrorUrl));
        direction.mirror->ServeFile("/Product.dmg", source);
        // The direction's name is part of the file name, so the two downloads never share a
        // target.
        const boost::filesystem::path target = mFolder.Path(std::string("Product-") + direction.name + ".dmg");
        // The job gets the expected MD5 and size, and must report kCompleted after following the
        // redirect.
        EXPECT_EQ(DownloaderBackgrounder::kCompleted,
                  Velmora::Testing::RunDownloadJob(direction.start, target.string(), Velmora::Testing::Md5Of(content),
                                                   static_cast<std::int64_t>(content.size())));
        EXPECT_TRUE(Velmora::Testing::ReadFile(target) == content);
    }
}
