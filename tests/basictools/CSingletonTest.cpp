#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "basictools/CSingleton.h"

namespace
{
std::atomic<int> gConstructions{0};

class SlowService : public CSingleton<SlowService>
{
public:
    SlowService()
    {
        ++gConstructions;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

// Exit-time probe: a service whose instance is still present at exit, and a check
// that runs after the static owners are gone (the executable's destructor functions
// run after every exit handler).
std::atomic<int> gExitServiceConstructions{0};
std::atomic<bool> gCheckAfterExit{false};

class ExitService : public CSingleton<ExitService>
{
public:
    ExitService() { ++gExitServiceConstructions; }
};

__attribute__((destructor)) void GetTheInstanceAfterExit()
{
    if (!gCheckAfterExit)
        return;
    // The instance deleted at exit must not be handed out: a fresh one is made.
    ExitService::getInstance();
    ::_exit(gExitServiceConstructions == 2 ? 0 : 1);
}
} // namespace

TEST(SingletonTest, RacingThreadsCreateOneInstanceAndDestroyMakesAFreshOne)
{
    SlowService::DestroyInstance();
    gConstructions = 0;
    std::vector<SlowService*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = SlowService::getInstance(); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(gConstructions.load(), 1);
    for (SlowService* instance : seen)
        EXPECT_EQ(instance, seen[0]);

    SlowService::DestroyInstance();
    SlowService::getInstance();
    EXPECT_EQ(gConstructions.load(), 2);
    SlowService::DestroyInstance();
}

TEST(SingletonDeathTest, AnExitHandlerAfterTheExitTimeDestructionGetsALiveInstance)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ExitService::getInstance();
            gCheckAfterExit = true;
            std::exit(2);
        },
        ::testing::ExitedWithCode(0), "");
}
