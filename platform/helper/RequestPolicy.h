#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace Velmora::Helper
{
// The one request the helper serves: the run prefix and the package installer's fixed
// command line (HelperProtocol.h), then the path of a package at the top of a volume in
// the volumes folder.
class RequestPolicy
{
public:
    explicit RequestPolicy(boost::filesystem::path volumesFolder) : mVolumesFolder(std::move(volumesFolder)) {}

    // Opens the package that request names and returns its descriptor, so that what is
    // installed is the file that was checked. -1 with the refusal's reason otherwise.
    int OpenRequestedPackage(const std::string& request, std::string* refusal) const;

private:
    boost::filesystem::path mVolumesFolder;
};
} // namespace Velmora::Helper
