/*
 * Writes a download straight to a file descriptor opened for appending, through a stream buffer
 * that keeps no data of its own: each write is a system call, the position is tracked in memory
 * for tellp, and the first failure closes the descriptor so the stream turns bad and stays bad.
 */
#include "updatemanager/src/resources/AppendingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace Velmora::UpdateManager
{
AppendingFile::AppendingFile(const boost::filesystem::path& path) : AppendingFile(AT_FDCWD, path.string())
{
}

AppendingFile::AppendingFile(int folder, const std::string& name) : std::ostream(nullptr)
{
    // The base is built before mBuffer exists, so it starts with no buffer and gets this one here.
    rdbuf(&mBuffer); // attached once the member exists
    if (!mBuffer.Open(folder, name))
        setstate(std::ios::badbit);
}

AppendingFile::~AppendingFile()
{
    mBuffer.Close();
}

void AppendingFile::ObserveWrites(WriteObserver observer)
{
    mBuffer.mObserver = std::move(observer);
}

void AppendingFile::Truncate()
{
    if (!mBuffer.Truncate())
        setstate(std::ios::badbit);
}

void AppendingFile::Close()
{
    mBuffer.Close();
}

bool AppendingFile::Buffer::Open(int folder, const std::string& name)
{
    // A link is not followed and a pipe is not waited on: only a regular file is written.
    mDescriptor =
        ::openat(folder, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (mDescriptor < 0)
    {
        mErrorText = std::strerror(errno);
        return false;
    }
    struct stat status = {};
    if (::fstat(mDescriptor, &status) != 0 || !S_ISREG(status.st_mode))
    {
        mErrorText = "not a regular file";
        Close();
        return false;
    }
    // Appending starts after the existing bytes, so a file already holding 1000 bytes reports
    // position 1000 before any write.
    mPosition = status.st_size;
    return true;
}

bool AppendingFile::Buffer::Truncate()
{
    if (mDescriptor < 0 || ::ftruncate(mDescriptor, 0) != 0)
        return false;
    mPosition = 0;
    return true;
}

void AppendingFile::Buffer::Close()
{
    if (mDescriptor >= 0)
        ::close(mDescriptor);
    mDescriptor = -1;
}

std::streamsize AppendingFile::Buffer::xsputn(const char* data, std::streamsize count)
{
    std::streamsize written = 0;
    while (mDescriptor >= 0 && written < count)
    {
        const ssize_t result = ::write(mDescriptor, data + written, static_cast<std::size_t>(count - written));
        // An interrupted write wrote nothing and is simply tried again.
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
        {
            // Nothing after a failed write may land in the file: it would leave a hole.
            mErrorText = result < 0 ? std::strerror(errno) : "nothing written";
            // With the descriptor closed, the loop stops and later writes write nothing; the short
            // count makes the ostream set badbit.
            Close();
            break;
        }
        if (mObserver)
            mObserver(data + written, static_cast<std::size_t>(result));
        written += result;
        mPosition += result;
    }
    return written;
}

AppendingFile::Buffer::int_type AppendingFile::Buffer::overflow(int_type character)
{
    // Writing eof itself is a no-op that reports success.
    if (traits_type::eq_int_type(character, traits_type::eof()))
        return traits_type::not_eof(character);
    const char byte = traits_type::to_char_type(character);
    return xsputn(&byte, 1) == 1 ? character : traits_type::eof();
}

AppendingFile::Buffer::pos_type AppendingFile::Buffer::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                               std::ios_base::openmode which)
{
    // Appending never moves backwards: only the current position can be asked for.
    if (mDescriptor < 0 || offset != 0 || direction != std::ios_base::cur || !(which & std::ios_base::out))
        return pos_type(off_type(-1));
    // This is what tellp returns: the tracked count of bytes, with no lseek.
    return pos_type(off_type(mPosition));
}
} // namespace Velmora::UpdateManager
