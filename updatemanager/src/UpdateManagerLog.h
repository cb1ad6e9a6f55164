#pragma once

#include "basictools/logger/CLog.h"

namespace Velmora::UpdateManager
{
inline constexpr const char* kManagerLogCategory = "update_manager";

// Logs one message of the update manager.
template <typename... Parts>
void ManagerLog(ELogLevel level, const Parts&... parts)
{
    CSingleton<CLog>::getInstance()->buildLog(kManagerLogCategory, level, parts...);
}
} // namespace Velmora::UpdateManager
