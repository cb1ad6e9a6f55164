// The small tmpfs fixture: a disk that fills up, or takes no write at all.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/SmallDisk.h"
#include "tests/support/TempFolder.h"

namespace Velmora::Testing
{
namespace
{
// The errno of the first failed write of size bytes to a new file in folder; 0 when all went in.
int FirstWriteError(const boost::filesystem::path& folder, std::size_t size)
{
    const int file = ::open((folder / "file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (file < 0)
        return errno;
    const std::string block(4096, 'x');
    int error = 0;
    for (std::size_t written = 0; written < size && error == 0; written += block.size())
        if (::write(file, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            error = errno;
    ::close(file);
    return error;
}

TEST(SmallDisk, FillsUpAtItsSizeOrTakesNothingWhenReadOnly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    TempFolder folder;
    {
        const SmallDisk disk(folder.Path("disk"), 64);
        EXPECT_EQ(FirstWriteError(disk.Path(), 32 * 1024), 0);
    }
    {
        const SmallDisk disk(folder.Path("disk"), 64);
        EXPECT_EQ(FirstWriteError(disk.Path(), 256 * 1024), ENOSPC);
    }
    {
        const SmallDisk disk(folder.Path("disk"), 64, true);
        EXPECT_EQ(FirstWriteError(disk.Path(), 4096), EROFS);
    }
    // Unmounted at the end of its life: the folder is plain again.
    EXPECT_TRUE(boost::filesystem::is_empty(folder.Path("disk")));
}
} // namespace
} // namespace Velmora::Testing
