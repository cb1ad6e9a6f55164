/*
 * Reads one newline-ended line from a descriptor, one byte per read call, with an optional
 * deadline checked by polling for readability before every byte.
 */
#include "platform/system/LineReader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace Velmora::Platform
{
namespace
{
// Waits until descriptor has something to read; false on an error or once deadline has
// passed.
bool WaitUntilReadable(int descriptor, std::chrono::steady_clock::time_point deadline)
{
    for (;;)
    {
        // Remaining time is recomputed on each pass, so a poll cut short by a signal resumes with
        // what is left; truncation to milliseconds makes under 1 ms left count as passed.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd input = {descriptor, POLLIN, 0};
        // poll takes an int timeout, so a far deadline is capped at INT_MAX milliseconds.
        const int ready = ::poll(&input, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}
} // namespace

bool ReadLine(int descriptor, std::string* line, std::optional<std::chrono::steady_clock::time_point> deadline)
{
    line->clear();
    for (;;)
    {
        if (deadline && !WaitUntilReadable(descriptor, *deadline))
            return false;
        char c;
        const ssize_t n = ::read(descriptor, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        // Bytes beyond kMaxLineLength are still read, so the next call starts after this line's
        // newline.
        if (line->size() < kMaxLineLength)
            line->push_back(c);
    }
}
} // namespace Velmora::Platform
