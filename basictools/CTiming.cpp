#include "basictools/CTiming.h"

#include "basictools/logger/CLog.h"

namespace Velmora
{
namespace
{
int64_t Elapsed(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end,
                bool inMilliseconds)
{
    int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
    return inMilliseconds ? micros / 1000 : micros;
}
} // namespace

CTiming::CTiming(const std::string& name, bool inMilliseconds)
    : mName(name), mInMilliseconds(inMilliseconds), mStart(std::chrono::system_clock::now()), mEnd()
{
}

CTiming::~CTiming()
{
    mEnd = std::chrono::system_clock::now();
    const int64_t duration = Elapsed(mStart, mEnd, mInMilliseconds);
    CSingleton<CLog>::getInstance()->buildLog("timing", eLogNotice, mName, " : ", duration, " ", GetUnit());
}

int64_t CTiming::GetDuration()
{
    mEnd = std::chrono::system_clock::now();
    return Elapsed(mStart, mEnd, mInMilliseconds);
}

std::string CTiming::GetUnit()
{
    return mInMilliseconds ? "ms" : "micros";
}
} // namespace Velmora
