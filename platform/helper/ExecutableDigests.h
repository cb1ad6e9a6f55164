#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace Velmora::Helper
{
// Digests of the executables that processes run, remembered per file version: a file
// is hashed again once its inode, size or change time differ (the change time moves on
// every write and cannot be set back without root).
class ExecutableDigests
{
public:
    // The digest of the file that process pid runs; empty when it cannot be read.
    std::string Of(pid_t pid);

private:
    using FileVersion = std::tuple<dev_t, ino_t, off_t, time_t, long>;

    std::mutex mMutex;
    std::map<FileVersion, std::string> mDigests;
};
} // namespace Velmora::Helper
