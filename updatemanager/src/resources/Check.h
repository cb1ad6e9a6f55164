#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

#include "basictools/Digest.h"

namespace Velmora::UpdateManager
{
// File checks shared by the download job and the installer record.
class Check
{
public:
    Check() = delete;

    // The file's size; 0 when it does not exist or cannot be examined.
    static std::uint64_t ComputeSize(boost::filesystem::path path);

    // The digest of the file's content as lowercase hex digits; empty when it does not
    // exist or cannot be read to its end.
    static std::string ComputeDigest(const boost::filesystem::path& path, Digest::Algorithm algorithm);
};
} // namespace Velmora::UpdateManager
