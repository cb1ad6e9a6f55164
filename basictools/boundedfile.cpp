#include "basictools/boundedfile.h"

#include <fstream>

#include <boost/filesystem/operations.hpp>

namespace Velmora
{
BoundedRead ReadBoundedFile(const boost::filesystem::path& file, std::uintmax_t maxSize, std::string& bytes)
{
    bytes.clear();
    boost::system::error_code ec;
    if (!boost::filesystem::is_regular_file(file, ec))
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
