/*
 * Measures and hashes files on disk, turning every failure into 0 or an empty digest rather than
 * an error.
 */
#include "updatemanager/src/resources/Check.h"

#include <fstream>
#include <memory>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>

#include "basictools/Digest.h"

namespace Velmora::UpdateManager
{
namespace
{
constexpr std::streamsize kChunkSize = 128 * 1024;
} // namespace

std::string Check::ComputeDigest(const boost::filesystem::path& path, Digest::Algorithm algorithm)
{
    boost::system::error_code error;
    if (!boost::filesystem::exists(path, error) || error)
        return {};

    boost::filesystem::ifstream input(path, std::ios::in | std::ios::binary);
    if (!input)
        return {};
    Digest digest(algorithm);
    const std::unique_ptr<char[]> buffer(new char[kChunkSize]);
    // The last read is usually short and sets eof and fail, yet gcount still reports its bytes, so
    // a 300 KiB file hashes as 128, 128 and 44 KiB.
    while (input)
    {
        input.read(buffer.get(), kChunkSize);
        const std::streamsize count = input.gcount();
        if (count > 0)
            digest.Update(buffer.get(), static_cast<std::size_t>(count));
    }
    // Only badbit marks a read error; eof together with fail is the normal end.
    if (input.bad())
        return {};
    return digest.HexDigest();
}

std::uint64_t Check::ComputeSize(boost::filesystem::path path)
{
    boost::system::error_code error;
    if (!boost::filesystem::exists(path, error) || error)
        return 0;
    const std::uintmax_t size = boost::filesystem::file_size(path, error);
    return error ? 0 : size;
}
} // namespace Velmora::UpdateManager
