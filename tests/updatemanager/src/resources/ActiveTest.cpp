/*
 * Tests ActiveDownloader, which runs the jobs sent to it one at a time on its own worker thread.
 * The tests check that jobs run in the order they were sent, that an empty job is skipped, and
 * that a job sent while another runs waits for it. They also check that destruction runs the
 * queued jobs first, that start and exit are logged with the downloader's name, and that a thread
 * that cannot start reaches the caller as std::system_error.
 */
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include "tests/support/LogCapture.h"
#include "updatemanager/src/resources/Active.h"

using Velmora::UpdateManager::ActiveDownloader;

namespace
{
// Records the order in which jobs ran, from whichever thread.
class Journal
{
public:
    ActiveDownloader::Job Entry(const std::string& text)
    {
        // Each job appends under the mutex, so writes from the worker thread and reads from the
        // test thread do not race.
        return [this, text] {
            std::lock_guard<std::mutex> lock(mMutex);
            mEntries.push_back(text);
        };
    }

    std::vector<std::string> Entries()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Returns a copy taken under the lock, so the caller can compare it while jobs may still
        // run.
        return mEntries;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mEntries;
};

// Lets the process map only a little more than it has mapped now: too little for
// the stack of a new thread.
void LeaveNoRoomForAThreadStack()
{
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    // The first statm field is the mapped size in pages. For example, 5000 pages of 4096 bytes
    // give 20480000 bytes, plus 1048576 of headroom.
    const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + 1024 * 1024;
    const rlimit room{limit, limit};
    ::setrlimit(RLIMIT_AS, &room);
}
} // namespace

TEST(ActiveDownloader, RunsJobsInOrderAndSkipsEmptyOnes)
{
    Journal journal;
    auto active = ActiveDownloader::createActive("order");
    active->Send(journal.Entry("a"));
    active->Send(ActiveDownloader::Job());
    active->Send(journal.Entry("b"));
    active->Send(journal.Entry("c"));
    std::promise<void> drained;
    // Jobs run in order, so once this last job fulfils the promise, every earlier job has
    // finished.
    active->Send([&] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ActiveDownloader, AJobSentWhileAnotherRunsWaitsForIt)
{
    Journal journal;
    auto active = ActiveDownloader::createActive("blocking");
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    active->Send([&, released] {
        started.set_value();
        released.wait();
        journal.Entry("long")();
    });
    // Waiting until the long job runs makes sure the next Send is queued behind it.
    started.get_future().wait();
    active->Send(journal.Entry("queued"));
    // The long job is still blocked on the future, so nothing is recorded yet.
    EXPECT_TRUE(journal.Entries().empty());
    release.set_value();
    // Destruction finishes the long job, then the queued one, before returning.
    active.reset();
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"long", "queued"}));
}

TEST(ActiveDownloader, DestructionRunsTheQueuedJobsFirst)
{
    Journal journal;
    auto active = ActiveDownloader::createActive("queued");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    active->Send([released] { released.wait(); });
    active->Send(journal.Entry("one"));
    active->Send(journal.Entry("two"));
    release.set_value();
    active.reset();
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"one", "two"}));
}

TEST(ActiveDownloader, LogsStartAndExitWithItsName)
{
    Velmora::Testing::LogCapture capture;
    capture.Enable("download");
    ActiveDownloader::createActive("soft/SKU-1").reset();
    capture.Finish();
    const auto messages = capture.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "ActiveDownloader Start Threadsoft/SKU-1");
    EXPECT_EQ(messages[1], "ActiveDownloader Exit Threadsoft/SKU-1");
}

TEST(ActiveDownloaderDeathTest, AThreadThatCannotStartIsReportedToTheCaller)
{
    // The threadsafe style re-executes the test binary, so the lowered limit applies only to the
    // child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LeaveNoRoomForAThreadStack();
            try
            {
                // Exit code 0 shows std::system_error was thrown; 1 means creation did not throw.
                ActiveDownloader::createActive("no room");
            }
            catch (const std::system_error&)
            {
                ::_exit(0);
            }
            ::_exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}
