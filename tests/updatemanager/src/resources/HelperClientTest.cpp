/*
 * Tests that HelperClient::SendUntilAnswered sends the request again only when the connection to
 * the helper fails, and never when the helper answers with any text, even "failed" or an empty
 * one. A ScriptedHelper serves an XPC test server in this process under the IPC Mac domain name
 * plus kService, hands out one scripted answer per request and stamps each arrival under a mutex.
 * Each case then checks the returned code, the reply, how many requests arrived, that each carried
 * the same message and that retries were spaced by at least kPauseAfterAttempt. A second test with
 * no server checks how long the client takes to give up.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interprocess/src/IPCCommon.h"
#include "interprocess/src/mac/IPCClient_mac.h"
#include "platform/system/PlatformPaths.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"
#include "tests/support/XpcTestServer.h"
#include "updatemanager/src/resources/HelperClient.h"

using namespace Velmora;
using Velmora::Testing::ScopedEnvironment;
using Velmora::Testing::TempFolder;
using Velmora::Testing::XpcTestServer;
using Answer = XpcTestServer::Answer;
using Clock = std::chrono::steady_clock;

namespace
{
// The helper's listening name and the client's target are both built from this, so they must match
// for any request to arrive.
constexpr const char* kService = "HelperClientTest";

// A helper stand-in in this process that answers as scripted, one answer per request
// (the last one repeated), and notes when each request arrived.
class ScriptedHelper
{
public:
    // The callback captures this; members are built in declaration order, so mScript and mArrivals
    // already exist when mServer starts and can call Next.
    explicit ScriptedHelper(std::vector<Answer> script)
        : mScript(std::move(script)),
          mServer(IPC::kMacDomainName + kService, [this](const std::string&) { return Next(); })
    {
    }

    // Returns a copy taken under the lock, because the server thread may still be appending.
    std::vector<Clock::time_point> Arrivals() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mArrivals;
    }

    const XpcTestServer& Server() const { return mServer; }

private:
    Answer Next()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Clamps to the last scripted answer, e.g. with {kClose, ok} the third request gets index
        // min(2, 1) = 1, "ok" again. The script must not be empty.
        const std::size_t index = std::min(mArrivals.size(), mScript.size() - 1);
        // Stamped after the index is chosen, so the index counts only earlier requests.
        mArrivals.push_back(Clock::now());
        return mScript[index];
    }

    // Mutable so that the const Arrivals can lock it.
    mutable std::mutex mMutex;
    std::vector<Answer> mScript;
    std::vector<Clock::time_point> mArrivals;
    // Declared last so it is built after, and destroyed before, the members its callback reads.
    XpcTestServer mServer;
};

struct Case
{
    std::string name;
    std::vector<Answer> script;
    std::size_t requests; // the helper receives this many
    IPC::IPCErrorCodeEnum code;
    std::string reply; // when code is kNoError
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const Case& item, std::ostream* out)
{
    *out << item.name;
}

// A scripted answer that drops the connection instead of replying: the transport failure the
// client retries.
const Answer kClose{Answer::kClose, ""};

class HelperClientTest : public ::testing::TestWithParam<Case>
{
protected:
    TempFolder mRoot;
    // Built after mRoot in declaration order, so the variable points into the fresh folder for the
    // whole test and is restored before the folder goes away.
    ScopedEnvironment mEnvironment{Platform::kPlatformRootVariable, mRoot.Path("root").string()};
};
} // namespace

TEST_P(HelperClientTest, OnlyTransportErrorsAreRetried)
{
    const Case& item = GetParam();
    ScriptedHelper helper(item.script);
    // The last argument is true only when the test runs as root.
    IPC::IPCClient client("updater", kService, 0, ::geteuid() == 0);
    std::string reply;
    const IPC::IPCErrorCode code = UpdateManager::HelperClient::SendUntilAnswered(client, "run something", reply);

    EXPECT_EQ(code.GetValue(), item.code);
    // The reply is compared only on success; the always_closed case expects no particular reply.
    if (item.code == IPC::kNoError)
    {
        EXPECT_EQ(reply, item.reply);
    }
    const auto arrivals = helper.Arrivals();
    // ASSERT stops the test on a wrong count so the spacing checks below don't run on it.
    ASSERT_EQ(arrivals.size(), item.requests);
    for (const auto& request : helper.Server().Requests())
        EXPECT_EQ(request.message, "run something");
    // Each retry waits for the pause after the failed attempt.
    for (std::size_t i = 1; i < arrivals.size(); ++i)
        EXPECT_GE(arrivals[i] - arrivals[i - 1], UpdateManager::HelperClient::kPauseAfterAttempt) << i;
}

// Any text answer ends after one request; each close costs one more, e.g. two closes then "ok"
// means 3 requests. Five closes in a row end with kServerConnectionFailed. Case names become test
// names.
INSTANTIATE_TEST_SUITE_P(
    Answers, HelperClientTest,
    ::testing::Values(Case{"ok", {Answer{Answer::kText, "ok"}}, 1, IPC::kNoError, "ok"},
                      Case{"failure_answer", {Answer{Answer::kText, "failed"}}, 1, IPC::kNoError, "failed"},
                      Case{"empty_answer", {Answer{Answer::kText, ""}}, 1, IPC::kNoError, ""},
                      Case{"two_closed_then_ok", {kClose, kClose, Answer{Answer::kText, "ok"}}, 3, IPC::kNoError, "ok"},
                      Case{
                          "closed_then_failure", {kClose, Answer{Answer::kText, "failed"}}, 2, IPC::kNoError, "failed"},
                      Case{"always_closed", {kClose}, 5, IPC::kServerConnectionFailed, ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// No server listens under kService, so every attempt fails; the bound counts one pause per
// attempt, the last included.
TEST(HelperClientUnreachableTest, NoHelperGivesUpAfterFivePausedAttempts)
{
    TempFolder root;
    ScopedEnvironment environment{Platform::kPlatformRootVariable, root.Path("root").string()};
    IPC::IPCClient client("updater", kService, 0, true);
    std::string reply = "untouched";
    const auto start = Clock::now();
    EXPECT_EQ(UpdateManager::HelperClient::SendUntilAnswered(client, "run something", reply).GetValue(),
              IPC::kServerConnectionFailed);
    EXPECT_GE(Clock::now() - start,
              UpdateManager::HelperClient::kMaxAttempts * UpdateManager::HelperClient::kPauseAfterAttempt);
}
