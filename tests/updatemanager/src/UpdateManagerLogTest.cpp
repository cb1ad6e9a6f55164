// What the update manager's log tells a support person about the resource server.

#include <string>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/ManagerFixture.h"

namespace Velmora::Testing
{
namespace
{
using namespace Velmora::UpdateManager;

// Each status code is paired with the reason phrase the log must name after it; for example, 404
// gives "the server answered 404 Not Found".
TEST(ManagerLog, AnErrorAnswerForTheResourceListIsNamed)
{
    const std::pair<int, std::string> answers[] = {
        {401, "Unauthorized"}, {404, "Not Found"}, {500, "Internal Server Error"}};
    for (const auto& [status, reason] : answers)
    {
        ReleaseServer server;
        HttpReply answer;
        answer.status = status;
        answer.body = "{\"error\": \"not for you\"}";
        // The scripted reply replaces the published release for the latest-resource request of sku
        // ABC. Its body is valid JSON, so the last check shows that an error body is not reported
        // as a JSON format problem.
        server.Http().Script("/api/resources/soft/ABC/mac/latest", answer);
        LogCapture log;
        log.Enable("update_manager", eLogError);
        {
            // The manager lives in its own scope, so it is destroyed before log.Finish and
            // everything it logs is captured.
            Manager manager("", server.Host(), Manager::kNativePlatform);
            manager.AddProduct("ABC", "soft", "1.0");
        }
        log.Finish();
        EXPECT_TRUE(log.Contains(" Could not get product information for ABC: the server answered " +
                                 std::to_string(status) + " " + reason))
            << status;
        EXPECT_FALSE(log.Contains("invalid json format")) << status;
    }
}

TEST(ManagerLog, TheProductDataAtDebugLevelHasNoPassword)
{
    ReleaseServer server;
    Release release;
    // The permalink carries user information with a password. The debug dump must keep the user
    // name and leave the password out.
    release.permalink = "http://alice:pa55-word@" + server.Host() + "/files/Product.dmg";
    server.Publish(release);
    LogCapture log;
    log.Enable("update_manager", eLogDebug);
    {
        Manager manager("", server.Host(), Manager::kNativePlatform);
        manager.AddProduct("ABC", "soft", "1.0");
    }
    log.Finish();
    EXPECT_TRUE(
        log.Contains("Data for Product:\n  URL:            http://alice@" + server.Host() + "/files/Product.dmg"));
    EXPECT_FALSE(log.Contains("pa55-word"));
}
} // namespace
} // namespace Velmora::Testing
