/*
 * Tests the queue through its public calls only. Pushes and pops on one thread check
 * first-in-first-out order and the empty state. A producer thread checks that WaitAndPop blocks
 * until an element arrives.
 */
#include <atomic>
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
    // TryPop on an empty queue must return without blocking or throwing, and must leave the queue
    // empty.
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
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        // The flag is set before Push, so once WaitAndPop has returned the pushed element, the
        // flag must read true.
        pushed = true;
        queue.Push(7);
    });
    int element = 0;
    queue.WaitAndPop(element);
    EXPECT_TRUE(pushed);
    EXPECT_EQ(element, 7);
    producer.join();
}
