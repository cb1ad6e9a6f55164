/*
 * Caches executable digests under a file-version key of device, inode, size and change time, read
 * through /proc/<pid>/exe, so a process running an unchanged file is hashed only once. The mutex
 * guards the map but is released while the file is hashed, so several callers may hash the same
 * version at once.
 */
#include "platform/helper/ExecutableDigests.h"

#include <sys/stat.h>

#include "platform/authorization/HelperInstallation.h"

namespace Velmora::Helper
{
namespace
{
constexpr std::size_t kMaxRemembered = 64;
} // namespace

std::string ExecutableDigests::Of(pid_t pid)
{
    const std::string executable = "/proc/" + std::to_string(pid) + "/exe";
    struct stat before;
    if (::stat(executable.c_str(), &before) != 0)
        return std::string();
    const FileVersion version{before.st_dev, before.st_ino, before.st_size, before.st_ctim.tv_sec,
                              before.st_ctim.tv_nsec};
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto known = mDigests.find(version);
        if (known != mDigests.end())
            return known->second;
    }
    const std::string digest = Velmora::Platform::HelperInstallation::FileDigest(executable);
    struct stat after;
    // Only a file that did not change while it was read is remembered.
    if (digest.empty() || ::stat(executable.c_str(), &after) != 0 || after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
        after.st_ctim.tv_nsec != before.st_ctim.tv_nsec || after.st_ino != before.st_ino)
        return digest;
    std::lock_guard<std::mutex> lock(mMutex);
    // At 64 remembered versions the whole cache is emptied rather than one entry evicted, which
    // bounds memory at the cost of hashing again.
    if (mDigests.size() >= kMaxRemembered)
        mDigests.clear();
    mDigests[version] = digest;
    return digest;
}
} // namespace Velmora::Helper
