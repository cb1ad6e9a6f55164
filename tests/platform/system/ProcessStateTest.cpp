#include "platform/system/ProcessState.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace ProcessState = Velmora::Platform::ProcessState;

namespace
{
// A process has ended once it exits, whether or not its parent has reaped it yet.
TEST(ProcessStateTest, HasEndedOnceTheProcessExitsReapedOrNot)
{
    const pid_t self = ::getpid();
    const unsigned long long selfStart = ProcessState::StartTime(self);
    ASSERT_NE(0u, selfStart);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::_exit(0);
    }
    const unsigned long long childStart = ProcessState::StartTime(child);
    ASSERT_NE(0u, childStart);
    EXPECT_FALSE(ProcessState::HasEnded(child, childStart)) << "running";
    siginfo_t exited{};
    // Waits for the exit but leaves the child unreaped, a zombie.
    ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(child), &exited, WEXITED | WNOWAIT));
    EXPECT_TRUE(ProcessState::HasEnded(child, childStart)) << "exited, not yet reaped";
    ASSERT_EQ(child, ::waitpid(child, nullptr, 0));
    EXPECT_TRUE(ProcessState::HasEnded(child, childStart)) << "reaped";

    EXPECT_FALSE(ProcessState::HasEnded(self, selfStart));
    EXPECT_TRUE(ProcessState::HasEnded(self, selfStart + 1)) << "the pid names another process";
}
} // namespace
