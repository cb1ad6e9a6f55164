#pragma once

#include <cstdint>
#include <ostream>
#include <streambuf>

#include <boost/filesystem/path.hpp>

namespace Velmora::UpdateManager
{
// Output stream that appends to a file, created when missing. Each write goes straight
// to the file without a buffer of its own, and the stream keeps count of its position,
// so that tellp after every chunk of a download costs no system call.
// A file that cannot be opened leaves the stream bad: nothing is written.
class AppendingFile : public std::ostream
{
public:
    explicit AppendingFile(const boost::filesystem::path& path);
    ~AppendingFile() override;

    AppendingFile(const AppendingFile&) = delete;
    AppendingFile& operator=(const AppendingFile&) = delete;

    // Empties the file; the next write lands at byte 0.
    void Truncate();
    void Close();

private:
    class Buffer : public std::streambuf
    {
    public:
        bool Open(const boost::filesystem::path& path);
        bool Truncate();
        void Close();

    protected:
        std::streamsize xsputn(const char* data, std::streamsize count) override;
        int_type overflow(int_type character) override;
        pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;

    private:
        int descriptor = -1;
        std::int64_t position = 0;
    };

    Buffer buffer;
};
} // namespace Velmora::UpdateManager
