#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Velmora::PlatformTesting
{
// When the process pid started, in clock ticks since boot (the 22nd field of
// /proc/<pid>/stat); 0 when there is no such process. A pid and its start time name one
// process: a pid used again by a later process has a later start time.
inline unsigned long long ProcessStart(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file)
        return 0;
    char line[1024] = {};
    const std::size_t length = std::fread(line, 1, sizeof(line) - 1, file);
    std::fclose(file);
    line[length] = '\0';
    // The command name, in parentheses, may hold spaces: count the fields after it.
    const char* field = std::strrchr(line, ')');
    for (int skipped = 0; field && skipped < 20; ++skipped) // from the state (3rd) to the 22nd
        field = std::strchr(field + 1, ' ');
    return field ? std::strtoull(field + 1, nullptr, 10) : 0;
}
} // namespace Velmora::PlatformTesting
