#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace Velmora
{
// Scope timer: logs "<name> : <duration> <unit>" under "timing" when destroyed.
class CTiming
{
public:
    CTiming(const std::string& name, bool inMilliseconds);
    virtual ~CTiming();

    virtual int64_t GetDuration();
    virtual std::string GetUnit();

private:
    std::string mName;
    bool mInMilliseconds;
    std::chrono::system_clock::time_point mStart;
    std::chrono::system_clock::time_point mEnd;
};
} // namespace Velmora
