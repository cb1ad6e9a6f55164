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
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(std::move(element));
        condition.notify_one();
    }

    // Blocks while the queue is empty, then hands out the oldest element.
    void WaitAndPop(T& element)
    {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] { return !queue.empty(); });
        element = queue.front();
        queue.pop_front();
    }

    bool IsEmpty() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return queue.empty();
    }

    // Drops the oldest element, if any; never blocks.
    void TryPop()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!queue.empty())
            queue.pop_front();
    }

private:
    std::deque<T> queue;
    mutable std::mutex mutex;
    std::condition_variable condition;
};
} // namespace Velmora::UpdateManager
