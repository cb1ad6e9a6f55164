#include <string>

#include <gtest/gtest.h>

#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/OpenAnswer.h"
#include "updatemanager/src/resources/FixedLengthBody.h"

using Velmora::Testing::HttpReply;
using Velmora::Testing::LoopbackHttpServer;
using Velmora::Testing::OpenAnswer;
using Velmora::Testing::TakeAll;
using Velmora::UpdateManager::BodyEnd;
using Velmora::UpdateManager::FixedLengthBody;

namespace
{
// How a body of 1000 bytes ends, as the connection carried it and as the caller's output
// stands: a broken connection is a cut only while the output is short of the body's end.
TEST(FixedLengthBodyTest, HowTheBodyEnded)
{
    struct Case
    {
        const char* name;
        bool cut;   // the server stops after 400 bytes
        bool reset; // with a reset instead of a close
        std::int64_t position;
        BodyEnd end;
    };
    const Case cases[] = {
        {"whole", false, false, 1000, BodyEnd::kComplete},
        {"whole, output failed", false, false, -1, BodyEnd::kComplete},
        {"closed early", true, false, 400, BodyEnd::kCut},
        {"closed early, output at the end", true, false, 1000, BodyEnd::kCut},
        {"broken", true, true, 400, BodyEnd::kCut},
        {"broken, output failed", true, true, -1, BodyEnd::kCut},
        {"broken, output at the end", true, true, 1000, BodyEnd::kMismatch},
        {"broken, output beyond the end", true, true, 1001, BodyEnd::kMismatch},
    };
    LoopbackHttpServer server;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        HttpReply reply;
        reply.body = std::string(1000, 'f');
        if (c.cut)
            reply.cutAfter = 400;
        reply.resetOnCut = c.reset;
        server.Script("/body", reply);
        OpenAnswer answer(server, "/body");

        FixedLengthBody body(answer.session, answer.response.getContentLength64(), 1000);
        const std::string taken = TakeAll(body);

        EXPECT_EQ(std::string(c.cut ? 400 : 1000, 'f'), taken);
        EXPECT_TRUE(body.Take().empty());
        EXPECT_EQ(c.end, body.End(c.position));
    }
}
} // namespace
