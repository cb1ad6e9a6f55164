#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

namespace Velmora::UpdateManager
{
// File checks shared by the download job and the installer record.
class Check
{
public:
    Check() = delete;

    // The file's size; 0 when it does not exist or cannot be examined.
    static std::uint64_t ComputeSize(boost::filesystem::path path);

    // MD5 of the file's content as 32 lowercase hex digits; empty when it does not exist
    // or cannot be read to its end.
    static std::string ComputeChecksum(boost::filesystem::path path);

    // SHA-256 of the file's content as 64 lowercase hex digits; empty when it does not
    // exist or cannot be read to its end.
    static std::string ComputeSha256(boost::filesystem::path path);
};
} // namespace Velmora::UpdateManager
