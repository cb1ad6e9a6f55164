#pragma once

#include <cstdint>

#include <boost/filesystem/path.hpp>

namespace Velmora::Testing
{
// A real tmpfs of a few KiB mounted at a folder (created when missing) for the life of the
// object, read-only when asked: a full or read-only disk for tests that run as root.
// A failed mount fails the running test.
class SmallDisk
{
public:
    SmallDisk(const boost::filesystem::path& folder, std::uint64_t kibibytes, bool readOnly = false);
    ~SmallDisk();

    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const boost::filesystem::path& Path() const { return mFolder; }

private:
    boost::filesystem::path mFolder;
    bool mMounted = false;
};
} // namespace Velmora::Testing
