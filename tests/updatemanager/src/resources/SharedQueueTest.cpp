#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "updatemanager/src/resources/SharedQueue.h"

using Velmora::UpdateManager::SharedQueue;

TEST(SharedQueue, PopsInPushOrder)
{
    SharedQueue<std::string> queue;
    queue.Push("first");
    queue.Push("second");
    std::string element;
    queue.WaitAndPop(element);
    EXPECT_EQ(element, "first");
    queue.WaitAndPop(element);
    EXPECT_EQ(element, "second");
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(SharedQueue, TryPopDropsTheOldestAndIgnoresAnEmptyQueue)
{
    SharedQueue<int> queue;
    queue.TryPop();
    EXPECT_TRUE(queue.IsEmpty());
    queue.Push(1);
    queue.Push(2);
    EXPECT_FALSE(queue.IsEmpty());
    queue.TryPop();
    int element = 0;
    queue.WaitAndPop(element);
    EXPECT_EQ(element, 2);
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(SharedQueue, WaitAndPopReturnsOnlyAfterAPushFromAnotherThread)
{
    SharedQueue<int> queue;
    std::atomic<bool> popped{false};
    int element = 0;
    std::thread consumer([&] {
        queue.WaitAndPop(element);
        popped = true;
    });
    // The consumer has had time to find the queue empty: it must still be waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(popped);
    queue.Push(7);
    consumer.join();
    EXPECT_TRUE(popped);
    EXPECT_EQ(element, 7);
}
