#include <string>

#include <gtest/gtest.h>

#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/OpenAnswer.h"
#include "tests/support/TestData.h"
#include "updatemanager/src/resources/FixedLengthBody.h"

using Velmora::Testing::HttpReply;
using Velmora::Testing::LoopbackHttpServer;
using Velmora::Testing::OpenAnswer;
using Velmora::Testing::Pattern;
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

// Each block lands in the memory offered for it, whether the offer is smaller than the rest
// of the body or the body ends or breaks off inside it; a block received before the offer
// stays where it is.
TEST(FixedLengthBodyTest, EachBlockLandsInTheMemoryOfferedForIt)
{
    struct Case
    {
        const char* name;
        std::size_t offer;
        std::size_t cutAfter; // 0: the whole body
        bool offerAfterHasMore;
        BodyEnd end;
    };
    const Case cases[] = {
        {"offers smaller than the body", 300, 0, false, BodyEnd::kComplete},
        {"the body ends inside the offer", 4096, 0, false, BodyEnd::kComplete},
        {"the body breaks off inside the offer", 4096, 400, false, BodyEnd::kCut},
        {"offered once the block is in hand", 4096, 0, true, BodyEnd::kComplete},
    };
    const std::string content = Pattern(1000);
    LoopbackHttpServer server;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        HttpReply reply;
        reply.body = content;
        if (c.cutAfter > 0)
            reply.cutAfter = c.cutAfter;
        server.Script("/body", reply);
        OpenAnswer answer(server, "/body");
        FixedLengthBody body(answer.session, answer.response.getContentLength64(), 1000);

        std::string taken;
        std::string memory(c.offer, '\0');
        for (;;)
        {
            if (!c.offerAfterHasMore)
                body.ReceiveNextInto(memory.data(), memory.size());
            if (!body.HasMore())
                break;
            if (c.offerAfterHasMore)
                body.ReceiveNextInto(memory.data(), memory.size());
            const std::string_view block = body.Take();
            EXPECT_EQ(!c.offerAfterHasMore, block.data() == memory.data());
            EXPECT_LE(block.size(), c.offer);
            taken += block;
        }

        EXPECT_EQ(content.substr(0, c.cutAfter > 0 ? c.cutAfter : content.size()), taken);
        EXPECT_EQ(c.end, body.End(static_cast<std::int64_t>(taken.size())));
    }
}
} // namespace
