#pragma once

#include <chrono>
#include <thread>

namespace Velmora::Testing
{
// Polls until the condition holds; false when it still does not once the limit has
// passed (limits are generous: only a broken build waits that long).
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20),
             std::chrono::milliseconds interval = std::chrono::milliseconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}
} // namespace Velmora::Testing
