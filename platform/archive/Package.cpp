/*
 * Packages are built as xar archives and installed through a StagedInstall below a target folder
 * that is held open once it has been checked.
 */
#include "platform/archive/Package.h"

#include <boost/filesystem/operations.hpp>

#include "platform/archive/ArchiveWriter.h"
#include "platform/archive/StagedInstall.h"
#include "platform/system/PlatformPaths.h"

namespace fs = boost::filesystem;

namespace Velmora::Platform::Package
{
bool Build(const fs::path& root, const fs::path& package, std::string* error)
{
    return WriteFolderArchive(root, package, ArchiveFormat::kPackage, error);
}

bool Install(const fs::path& package, const std::string& target, const std::function<void(double)>& progress,
             std::string* error)
{
    boost::system::error_code fsError;
    if (!fs::is_regular_file(package, fsError))
    {
        *error = package.string() + " is not a package file";
        return false;
    }
    // The target is checked for being absolute before UnderPlatformRoot resolves it; an empty
    // target fails here.
    if (target.empty() || target.front() != '/')
    {
        *error = "the target must be an absolute path: " + target;
        return false;
    }
    const fs::path destination = UnderPlatformRoot(target);
    if (!fs::is_directory(destination, fsError))
    {
        *error = "the target " + destination.string() + " is not a folder";
        return false;
    }
    // From here on the install works below this held descriptor, so a later change to the path
    // cannot redirect it.
    const HeldFolder held = HeldFolder::Open(destination, error);
    if (!held.IsOpen())
        return false;
    SafeExtractor::Options options;
    options.format = ArchiveFormat::kPackage;
    options.progress = progress;
    return StagedInstall(held, options).Install(package, error);
}
} // namespace Velmora::Platform::Package
