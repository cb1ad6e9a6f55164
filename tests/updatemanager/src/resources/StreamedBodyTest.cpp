#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/OpenAnswer.h"
#include "tests/support/TestData.h"
#include "updatemanager/src/resources/StreamedBody.h"

using Velmora::Testing::HttpReply;
using Velmora::Testing::LoopbackHttpServer;
using Velmora::Testing::OpenAnswer;
using Velmora::Testing::Pattern;
using Velmora::Testing::TakeAll;
using Velmora::UpdateManager::BodyEnd;
using Velmora::UpdateManager::StreamedBody;

namespace
{
// How a body of 1000 bytes without a Content-Length, or chunked, ends: measured against
// the size the resource is expected to have, or against the length a chunked body announces
// beside its chunks, and against where the caller's output stands.
TEST(StreamedBodyTest, HowTheBodyEnded)
{
    struct Case
    {
        const char* name;
        HttpReply::Framing framing;
        const char* announced; // a Content-Length sent beside the chunks; null: none
        std::size_t cutAfter;  // wire bytes of the body before the server stops; 0: all
        bool reset;            // stops with a reset instead of a close
        std::int64_t expectedSize;
        std::size_t taken; // bytes of the body handed out
        std::int64_t position;
        BodyEnd end;
    };
    using Framing = HttpReply::Framing;
    const Case cases[] = {
        {"to the close, size unknown", Framing::kNoContentLength, nullptr, 0, false, 0, 1000, 1000, BodyEnd::kComplete},
        {"to the close, the size expected", Framing::kNoContentLength, nullptr, 0, false, 1000, 1000, 1000,
         BodyEnd::kComplete},
        {"closed short of the size expected", Framing::kNoContentLength, nullptr, 400, false, 1000, 400, 400,
         BodyEnd::kCut},
        {"closed early, size unknown", Framing::kNoContentLength, nullptr, 400, false, 0, 400, 400, BodyEnd::kComplete},
        {"broken, output at the end", Framing::kNoContentLength, nullptr, 400, true, 0, 400, 1000, BodyEnd::kCut},
        {"chunked, whole", Framing::kChunked, nullptr, 0, false, 0, 1000, 1000, BodyEnd::kComplete},
        // 395 bytes of body come in the 400 bytes of the first chunk, after its size line.
        {"chunked, closed short of the size expected", Framing::kChunked, nullptr, 400, false, 1000, 395, 395,
         BodyEnd::kCut},
        {"chunked, closed short of the announced length", Framing::kChunked, "1000", 400, false, 0, 395, 1000,
         BodyEnd::kCut},
        {"chunked, broken short of the announced length", Framing::kChunked, "1000", 400, true, 0, 395, 395,
         BodyEnd::kCut},
        {"chunked, broken with the output at the end", Framing::kChunked, "1000", 400, true, 0, 395, 1000,
         BodyEnd::kMismatch},
    };
    LoopbackHttpServer server;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        HttpReply reply;
        reply.body = std::string(1000, 's');
        reply.framing = c.framing;
        if (c.announced)
            reply.headers.emplace_back("Content-Length", c.announced);
        if (c.cutAfter > 0)
            reply.cutAfter = c.cutAfter;
        reply.resetOnCut = c.reset;
        server.Script("/body", reply);
        OpenAnswer answer(server, "/body");
        const std::int64_t length = answer.response.getContentLength64();

        StreamedBody body(*answer.body, answer.session, length, length, c.expectedSize);
        const std::string taken = TakeAll(body);

        EXPECT_EQ(c.taken, taken.size());
        EXPECT_EQ(std::string(taken.size(), 's'), taken);
        EXPECT_EQ(c.end, body.End(c.position));
    }
}

// A chunked body that announces a length beside its chunks ends once that length was
// handed out (the last block may reach beyond it), however many chunks are left.
TEST(StreamedBodyTest, AnAnnouncedLengthEndsAChunkedBody)
{
    LoopbackHttpServer server;
    HttpReply reply;
    reply.body = std::string(100000, 'c');
    reply.framing = HttpReply::Framing::kChunked;
    reply.headers.emplace_back("Content-Length", "600");
    server.Script("/body", reply);
    OpenAnswer answer(server, "/body");

    StreamedBody body(*answer.body, answer.session, 600, 600, 0);
    const std::string taken = TakeAll(body);

    EXPECT_GE(taken.size(), 600u);
    EXPECT_LE(taken.size(), 600u + StreamedBody::kChunkSize);
    EXPECT_EQ(BodyEnd::kComplete, body.End(static_cast<std::int64_t>(taken.size())));
}

// Each block lands in the memory offered for it, no larger than the offer nor than a chunk;
// blocks without an offer come from the body's own memory.
TEST(StreamedBodyTest, EachBlockLandsInTheMemoryOfferedForIt)
{
    struct Case
    {
        const char* name;
        std::size_t offer; // 0: none
        HttpReply::Framing framing;
    };
    const Case cases[] = {
        {"offers smaller than a chunk", 300, HttpReply::Framing::kChunked},
        {"offers larger than a chunk", 3 * StreamedBody::kChunkSize, HttpReply::Framing::kChunked},
        {"to the close, the body ends inside an offer", 3 * StreamedBody::kChunkSize,
         HttpReply::Framing::kNoContentLength},
        {"no offer", 0, HttpReply::Framing::kChunked},
    };
    const std::string content = Pattern(2 * StreamedBody::kChunkSize + 1000);
    LoopbackHttpServer server;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        HttpReply reply;
        reply.body = content;
        reply.framing = c.framing;
        server.Script("/body", reply);
        OpenAnswer answer(server, "/body");
        StreamedBody body(*answer.body, answer.session, -1, -1, 0);

        std::string taken;
        std::string memory(c.offer, '\0');
        for (;;)
        {
            if (c.offer > 0)
                body.ReceiveNextInto(memory.data(), memory.size());
            if (!body.HasMore())
                break;
            const std::string_view block = body.Take();
            EXPECT_EQ(c.offer > 0, block.data() == memory.data());
            EXPECT_LE(block.size(),
                      std::min(c.offer > 0 ? c.offer : StreamedBody::kChunkSize, StreamedBody::kChunkSize));
            taken += block;
        }

        EXPECT_TRUE(content == taken) << taken.size() << " bytes taken";
        EXPECT_EQ(BodyEnd::kComplete, body.End(static_cast<std::int64_t>(taken.size())));
    }
}
} // namespace
