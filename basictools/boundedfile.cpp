#include "basictools/boundedfile.h"

#include <fstream>

#include <boost/filesystem/operations.hpp>

namespace Velmora
{
BoundedRead ReadBoundedFile(const boost::filesystem::path& file, std::uintmax_t maxSize, std::string& bytes)
{
    bytes.clear();
    boost::system::error_code ec;
    const boost::filesystem::file_status status = boost::filesystem::status(file, ec);
    if (status.type() == boost::filesystem::file_not_found || status.type() == boost::filesystem::status_error)
        return BoundedRead::kCannotOpen;
    if (status.type() != boost::filesystem::regular_file)
        return BoundedRead::kNotARegularFile;
    std::ifstream stream(file.string(), std::ios::binary);
    if (!stream)
        return BoundedRead::kCannotOpen;
    char buffer[8192];
    while (stream.read(buffer, sizeof buffer) || stream.gcount() > 0)
    {
        bytes.append(buffer, static_cast<std::size_t>(stream.gcount()));
        if (bytes.size() > maxSize)
            return BoundedRead::kTooLarge;
    }
    return stream.bad() ? BoundedRead::kReadError : BoundedRead::kRead;
}
} // namespace Velmora
