#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

namespace Velmora::UpdateManager
{
// Unbounded blocking FIFO shared between threads.
template <typename T>
class SharedQueue
{
public:
    SharedQueue() = default;
    SharedQueue(const SharedQueue&) = delete;
    SharedQueue& operator=(const SharedQueue&) = delete;

    void Push(T element)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.push_back(std::move(element));
        mCondition.notify_one();
    }

    // Blocks while the queue is empty, then hands out the oldest element.
    void WaitAndPop(T& element)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mCondition.wait(lock, [this] { return !mQueue.empty(); });
        element = mQueue.front();
        mQueue.pop_front();
    }

    bool IsEmpty() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mQueue.empty();
    }

    // Waits until the queue holds an element or the time is up; true when it holds one.
    template <typename Duration>
    bool WaitForElement(Duration timeout) const
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCondition.wait_for(lock, timeout, [this] { return !mQueue.empty(); });
    }

    // Drops the oldest element, if any; never blocks.
    void TryPop()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mQueue.empty())
            mQueue.pop_front();
    }

private:
    std::deque<T> mQueue;
    mutable std::mutex mMutex;
    mutable std::condition_variable mCondition;
};
} // namespace Velmora::UpdateManager
