#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "basictools/DescriptorWrite.h"
#include "platform/system/FileDescriptor.h"
#include "platform/system/LineReader.h"

using Velmora::Platform::PipeEnds;
using namespace std::chrono_literals;

namespace
{
// A new pipe; ends invalid when none could be made.
PipeEnds NewPipe()
{
    PipeEnds pipe;
    EXPECT_TRUE(Velmora::Platform::OpenPipe(&pipe));
    return pipe;
}

// Every line ReadLine gives from input, until it says there is no more.
std::vector<std::string> LinesOf(const std::string& input,
                                 std::optional<std::chrono::steady_clock::time_point> deadline)
{
    PipeEnds pipe = NewPipe();
    EXPECT_TRUE(Velmora::WriteAll(pipe.write.Get(), input));
    pipe.write.Reset();
    std::vector<std::string> lines;
    std::string line;
    while (Velmora::Platform::ReadLine(pipe.read.Get(), &line, deadline))
        lines.push_back(line);
    return lines;
}
} // namespace

TEST(LineReader, LinesAreCutAtTheirNewlineAndLongOnesAreShortened)
{
    const std::string longest(Velmora::Platform::kMaxLineLength, 'a');
    struct Case
    {
        std::string input;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"bless\nauthorize 00ff\n", {"bless", "authorize 00ff"}},
        {"\n\nok\n", {"", "", "ok"}},
        {"ready\nno newline at the end", {"ready"}},
        {"", {}},
        {longest + "bbbb\nnext\n", {longest, "next"}},
        {std::string("with\0nul\n", 9), {std::string("with\0nul", 8)}},
    };
    for (const auto deadline : {std::optional<std::chrono::steady_clock::time_point>(),
                                std::optional(std::chrono::steady_clock::now() + 600s)})
        for (const Case& c : cases)
            EXPECT_EQ(c.lines, LinesOf(c.input, deadline)) << c.input.substr(0, 40);
}

// What follows the newline stays for whoever reads the descriptor next.
TEST(LineReader, TakesNothingAfterTheNewline)
{
    PipeEnds pipe = NewPipe();
    ASSERT_TRUE(Velmora::WriteAll(pipe.write.Get(), "first\nthe rest"));
    pipe.write.Reset();
    std::string line;
    ASSERT_TRUE(Velmora::Platform::ReadLine(pipe.read.Get(), &line));
    EXPECT_EQ("first", line);
    char rest[64];
    const ssize_t n = ::read(pipe.read.Get(), rest, sizeof(rest));
    EXPECT_EQ("the rest", std::string(rest, n > 0 ? static_cast<std::size_t>(n) : 0));
}

// A writer that keeps the line open and says nothing more holds the reader only until
// the deadline; a deadline already past reads nothing, even when a line waits.
TEST(LineReader, ADeadlineEndsTheWaitForALine)
{
    PipeEnds pipe = NewPipe();
    ASSERT_TRUE(Velmora::WriteAll(pipe.write.Get(), "unfinished"));
    std::string line;
    EXPECT_FALSE(Velmora::Platform::ReadLine(pipe.read.Get(), &line, std::chrono::steady_clock::now() + 200ms));

    PipeEnds waiting = NewPipe();
    ASSERT_TRUE(Velmora::WriteAll(waiting.write.Get(), "complete\n"));
    EXPECT_FALSE(Velmora::Platform::ReadLine(waiting.read.Get(), &line, std::chrono::steady_clock::now() - 1s));
    EXPECT_TRUE(Velmora::Platform::ReadLine(waiting.read.Get(), &line, std::chrono::steady_clock::now() + 600s));
    EXPECT_EQ("complete", line);
}
