#pragma once

#include "basictools/CSingleton.h"
#include "basictools/logger/CLog.h"

namespace Velmora::UpdateManager
{
// The category of the update manager's own messages.
inline constexpr const char* kManagerLogCategory = "update_manager";

// The process's log engine. The update library logs through it, and only so:
// Log()->buildLog(category, level, parts...).
inline CLog* Log()
{
    return CSingleton<CLog>::getInstance();
}
} // namespace Velmora::UpdateManager
