#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace Velmora::Platform
{
// Owns one open file descriptor and closes it when it goes; -1 holds none.
class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor) : mDescriptor(descriptor) {}
    ~FileDescriptor() { Reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : mDescriptor(std::exchange(other.mDescriptor, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other)
        {
            Reset();
            mDescriptor = std::exchange(other.mDescriptor, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const { return mDescriptor; }
    bool Valid() const { return mDescriptor >= 0; }
    // Gives up ownership.
    int Release() { return std::exchange(mDescriptor, -1); }
    void Reset()
    {
        if (mDescriptor >= 0)
            ::close(mDescriptor);
        mDescriptor = -1;
    }

private:
    int mDescriptor = -1;
};

// The two ends of a pipe.
struct PipeEnds
{
    FileDescriptor read;
    FileDescriptor write;
};

// A new pipe whose ends are close-on-exec; false, with the reason in errno, when none
// can be made.
inline bool OpenPipe(PipeEnds* ends)
{
    int pair[2];
    if (::pipe2(pair, O_CLOEXEC) != 0)
        return false;
    ends->read = FileDescriptor(pair[0]);
    ends->write = FileDescriptor(pair[1]);
    return true;
}
} // namespace Velmora::Platform
