#pragma once

#include "basictools/CSingleton.h"
#include "basictools/logger/CLog.h"

namespace Velmora::UpdateManager
{
// The process's log engine.
inline CLog* Log()
{
    return CSingleton<CLog>::getInstance();
}
} // namespace Velmora::UpdateManager
