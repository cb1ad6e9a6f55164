#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace Velmora::UpdateManager
{
// The home folder of a user: home (the value of HOME) when it is set and not empty,
// else the home of uid in the password database; nothing when neither names one.
std::optional<std::string> HomeFolder(const char* home, uid_t uid);
// The home folder of the user this process runs as.
std::optional<std::string> HomeFolder();
} // namespace Velmora::UpdateManager
