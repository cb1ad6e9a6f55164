// The helper's service itself, run in this process as root on the socket the blessed
// helper would serve: which requests it serves and which it refuses, and what it logs.
#include "platform/helper/HelperService.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/authorization/HelperBlessing.h"
#include "platform/helper/RootLog.h"
#include "tests/support/HelperFixture.h"

using namespace Velmora::Platform;
using namespace Velmora::PlatformTesting;
namespace HelperProtocol = Velmora::HelperProtocol;
using Velmora::Helper::HelperService;
namespace HelperInstallation = Velmora::Platform::HelperInstallation;

namespace
{
constexpr uid_t kNobody = 65534;

// The blessed helper, stopped, and a service of this process in its place (Serve);
// stopped as the program is, by a termination signal.
class HelperServiceTest : public HelperFixture
{
protected:
    void SetUp() override
    {
        HelperFixture::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(Bless()); // records this program as an updater, and makes root's folders
        StopHelper();
        Velmora::Helper::RootLog::Open("UpdaterHelper");
    }

    // Starts the service for user (and root) in a thread of this process.
    void Serve(uid_t user)
    {
        mService = std::thread([this, user] {
            sigset_t termination;
            sigemptyset(&termination);
            for (int signal : {SIGTERM, SIGINT, SIGHUP})
                sigaddset(&termination, signal);
            ::pthread_sigmask(SIG_BLOCK, &termination, nullptr);
            mStatus = HelperService(std::chrono::seconds(300), user).Run();
        });
        ASSERT_TRUE(WaitFor([] { return HelperAnswers(); }));
    }

    void TearDown() override
    {
        if (mService.joinable())
        {
            ::pthread_kill(mService.native_handle(), SIGTERM);
            mService.join();
            EXPECT_EQ(0, mStatus);
        }
        HelperFixture::TearDown();
    }

    static std::string Log() { return ReadFile(Velmora::Helper::RootLog::Path()); }

    // Root's grant of token to user for an install of the image whose SHA-256 is sha256,
    // with changes made to it.
    static xpc::object_t GrantRequest(const std::string& token, uid_t user, const std::string& sha256,
                                      const Entries& changes = {})
    {
        xpc::object_t request = xpc::dictionary_create(
            {HelperProtocol::kRequestTypeKey, HelperProtocol::kSourceKey, HelperProtocol::kGrantUserKey,
             HelperProtocol::kGrantForKey, HelperProtocol::kGrantImageKey},
            {xpc::string_create(HelperProtocol::kGrantRequest), xpc::string_create(HelperProtocol::kGrantSourceName),
             xpc::string_create(std::to_string(user)), xpc::string_create(HelperProtocol::kInstallRequest),
             xpc::string_create(sha256)});
        xpc::dictionary_set_data(request, HelperProtocol::kGrantKey, token.data(), token.size());
        for (const auto& [key, value] : changes)
            xpc::dictionary_set_value(request, key, value);
        return request;
    }

    TempFolder mWork;
    std::thread mService;
    int mStatus = -1;
};

// A request is served for what its type says it is: one with no type the helper knows
// is refused, and the refusal logged, even when all else is a valid install request.
TEST_F(HelperServiceTest, RefusesARequestOfNoKnownType)
{
    Serve(0);
    const fs::path image = MakeProductImage();
    const struct
    {
        const char* what;
        xpc::object_t type; // replaces the install request's type; none removes it
    } cases[] = {
        {"no type", nullptr},
        {"an unknown type", xpc::string_create("uninstall")},
        {"an empty type", xpc::string_create("")},
        {"the type as data", xpc::data_create(HelperProtocol::kInstallRequest, 7)},
        {"the type in other letters", xpc::string_create("Install")},
    };
    for (const auto& c : cases)
    {
        Entries entries = ImageEntries(image);
        entries.emplace_back(HelperProtocol::kRequestTypeKey, c.type);
        const Answer answer = Send(kRunInstaller + image.filename().string(), AuthorizeFor(image), entries);
        EXPECT_EQ("refused: the request names no type the helper serves", answer.text) << c.what;
        EXPECT_FALSE(fs::exists(Installed())) << c.what;
    }
    EXPECT_NE(std::string::npos, Log().find(") refused: the request names no type the helper serves\n")) << Log();
    // The same request with its type is served.
    EXPECT_EQ(HelperProtocol::kSuccessReply, Install(image, AuthorizeFor(image)).text);
}

// Root hands the helper an authorization for one install of one user's image; a grant
// that names no user the helper serves, no request that takes an authorization, or
// carries a malformed token is refused, and its token authorizes nothing.
TEST_F(HelperServiceTest, TakesOnlyWellFormedGrantsOfInstallsForTheServedUser)
{
    Serve(0);
    const fs::path image = MakeProductImage();
    const std::string sha256 = HelperInstallation::FileDigest(image);
    const auto grant = [&](const std::string& token, const Entries& changes) {
        return SendRequest(GrantRequest(token, 0, sha256, changes)).text;
    };
    const struct
    {
        const char* what;
        std::size_t tokenLength;
        Entries changes;
        std::string reply;
    } cases[] = {
        {"a user the helper does not serve",
         32,
         {{HelperProtocol::kGrantUserKey, xpc::string_create("1000")}},
         "refused: this helper serves another user"},
        {"no user", 32, {{HelperProtocol::kGrantUserKey, xpc::string_create("")}}, "refused: the grant names no user"},
        {"the user -1",
         32,
         {{HelperProtocol::kGrantUserKey, xpc::string_create(std::to_string(static_cast<uid_t>(-1)))}},
         "refused: the grant names no user"},
        {"no request type",
         32,
         {{HelperProtocol::kGrantForKey, xpc::string_create("uninstall")}},
         "refused: the grant names no request type"},
        {"a request that takes no authorization",
         32,
         {{HelperProtocol::kGrantForKey, xpc::string_create(HelperProtocol::kGrantRequest)}},
         "refused: the grant is for a request that takes no authorization"},
        {"a short token", 31, {}, "refused: the authorization is malformed"},
        {"an install of the image", 32, {}, HelperProtocol::kSuccessReply},
    };
    for (const auto& c : cases)
    {
        const std::string token(c.tokenLength, static_cast<char>('a' + (&c - cases)));
        EXPECT_EQ(c.reply, grant(token, c.changes)) << c.what;
        const bool granted = c.reply == HelperProtocol::kSuccessReply;
        EXPECT_EQ(granted ? HelperProtocol::kSuccessReply : "refused: the authorization is unknown, used or expired",
                  Install(image, token).text)
            << c.what;
        EXPECT_EQ(granted, fs::exists(Installed())) << c.what;
    }
}

// A grant is root's alone: sent by the served user from inside the recorded updater, it
// is refused, and the token it carried authorizes nothing.
TEST_F(HelperServiceTest, OnlyRootGrantsAuthorizations)
{
    Serve(kNobody);
    const fs::path image = MakeProductImage();
    const std::string token(32, 't');
    const fs::path work = mWork.Path("nobody");
    fs::create_directories(work / "out");
    ChownToNobody(work / "out");
    OpenToAll(mWork.Path("."), work / "out");
    const xpc::object_t grant = GrantRequest(token, kNobody, HelperInstallation::FileDigest(image));
    // This program was recorded as an updater when the helper was blessed.
    EXPECT_EQ("refused: only root grants authorizations", AnswerText(SendAsNobodyFromThisProgram(grant, work)));
    EXPECT_EQ("refused: the authorization is unknown, used or expired", Install(image, token).text);
    EXPECT_FALSE(fs::exists(Installed()));
}
} // namespace
