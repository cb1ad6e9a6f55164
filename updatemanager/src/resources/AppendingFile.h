#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>

#include <boost/filesystem/path.hpp>

namespace Velmora::UpdateManager
{
// Output stream that appends to a file, created when missing. Each write goes straight
// to the file without a buffer of its own, and the stream keeps count of its position,
// so that tellp after every chunk of a download costs no system call.
// A file that cannot be opened, a link, or anything but a regular file leaves the
// stream bad: nothing is written. The first write that fails (a full or read-only
// disk) leaves it bad too, and nothing more is written; ErrorText says why.
class AppendingFile : public std::ostream
{
public:
    explicit AppendingFile(const boost::filesystem::path& path);
    // The file name directly in the open folder.
    AppendingFile(int folder, const std::string& name);
    ~AppendingFile() override;

    AppendingFile(const AppendingFile&) = delete;
    AppendingFile& operator=(const AppendingFile&) = delete;

    // Called with the bytes of every write once they are in the file, in file order.
    using WriteObserver = std::function<void(const char* data, std::size_t size)>;
    void ObserveWrites(WriteObserver observer);

    // Empties the file; the next write lands at byte 0.
    void Truncate();
    void Close();
    // The system's text for the failure that left the stream bad; empty when none did.
    const std::string& ErrorText() const { return mBuffer.mErrorText; }

private:
    class Buffer : public std::streambuf
    {
    public:
        bool Open(int folder, const std::string& name);
        bool Truncate();
        void Close();
        WriteObserver mObserver;
        std::string mErrorText;

    protected:
        std::streamsize xsputn(const char* data, std::streamsize count) override;
        int_type overflow(int_type character) override;
        pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;

    private:
        int mDescriptor = -1;
        std::int64_t mPosition = 0;
    };

    Buffer mBuffer;
};
} // namespace Velmora::UpdateManager
