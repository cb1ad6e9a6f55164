#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "basictools/DescriptorWrite.h"

namespace
{
void Ignore(int)
{
}

// A pipe or a connected socket pair, as the two ways of writing need.
struct Channel
{
    explicit Channel(Velmora::WriteBy by)
    {
        const int rc = by == Velmora::WriteBy::kSend ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : ::pipe(ends);
        EXPECT_EQ(0, rc);
    }
    ~Channel()
    {
        CloseReadEnd();
        CloseWriteEnd();
    }
    void CloseReadEnd() { Close(ends[0]); }
    void CloseWriteEnd() { Close(ends[1]); }
    static void Close(int& end)
    {
        if (end >= 0)
            ::close(end);
        end = -1;
    }

    int ends[2] = {-1, -1};
};

std::string Pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
    return bytes;
}
} // namespace

// A signal without SA_RESTART keeps interrupting the writer while a slow reader drains:
// write and send return early (a part written, or EINTR), and everything must still
// arrive, in order.
TEST(DescriptorWrite, AllBytesArriveThroughInterruptedAndShortWrites)
{
    struct sigaction interrupt = {}, previous = {};
    interrupt.sa_handler = Ignore;
    ASSERT_EQ(0, ::sigaction(SIGUSR1, &interrupt, &previous));
    const std::string bytes = Pattern(8 << 20);
    for (const Velmora::WriteBy by : {Velmora::WriteBy::kWrite, Velmora::WriteBy::kSend})
    {
        Channel channel(by);
        std::string received;
        std::thread reader([&] {
            char buffer[3000];
            ssize_t n;
            while ((n = ::read(channel.ends[0], buffer, sizeof(buffer))) > 0)
                received.append(buffer, static_cast<std::size_t>(n));
        });
        std::atomic<bool> writing{true};
        const pthread_t writer = ::pthread_self();
        std::thread interrupter([&] {
            while (writing)
            {
                ::pthread_kill(writer, SIGUSR1);
                std::this_thread::yield();
            }
        });
        EXPECT_TRUE(Velmora::WriteAll(channel.ends[1], bytes, by));
        writing = false;
        interrupter.join();
        channel.CloseWriteEnd();
        reader.join();
        EXPECT_TRUE(received == bytes) << "received " << received.size() << " of " << bytes.size() << " bytes";
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
}

// By send, a reader that has gone fails the write; by write, it would raise SIGPIPE and
// end this process.
TEST(DescriptorWrite, BySendAGoneReaderFailsTheWriteInsteadOfEndingTheProcess)
{
    Channel channel(Velmora::WriteBy::kSend);
    channel.CloseReadEnd();
    EXPECT_FALSE(Velmora::WriteAll(channel.ends[1], "after the reader has gone", Velmora::WriteBy::kSend));
}
