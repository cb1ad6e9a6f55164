/*
 * Mounts a size-limited tmpfs, read-only when asked, over a folder and lazily detaches it at
 * destruction, but only when the mount succeeded.
 */
#include "tests/support/SmallDisk.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

namespace Velmora::Testing
{
SmallDisk::SmallDisk(const boost::filesystem::path& folder, std::uint64_t kibibytes, bool readOnly) : mFolder(folder)
{
    boost::filesystem::create_directories(mFolder);
    const std::string options = "size=" + std::to_string(kibibytes) + "k,mode=0755";
    mMounted = ::mount("tmpfs", mFolder.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) == 0;
    EXPECT_TRUE(mMounted) << "mount tmpfs on " << mFolder << ": " << std::strerror(errno);
}

SmallDisk::~SmallDisk()
{
    // MNT_DETACH unmounts even while files on the disk are still open.
    if (mMounted)
        ::umount2(mFolder.c_str(), MNT_DETACH);
}
} // namespace Velmora::Testing
