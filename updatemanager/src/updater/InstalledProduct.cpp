/*
 * Finds the ".app" bundle that encloses a program and reads that bundle's version from its info
 * strings.
 */
#include "updatemanager/src/updater/InstalledProduct.h"

#include <memory>
#include <optional>

#include "platform/system/Bundle.h"

namespace Velmora::Updater
{
boost::filesystem::path InstalledBundle(const boost::filesystem::path& program)
{
    // The walk starts at the program itself. For "/Applications/X.app/Contents/MacOS/x" it returns
    // "/Applications/X.app".
    for (boost::filesystem::path folder = program; !folder.empty(); folder = folder.parent_path())
    {
        if (folder.extension() == ".app")
            return folder;
        // Stops the walk at the root, whatever parent_path gives for it.
        if (folder == folder.root_path())
            break;
    }
    return {};
}

std::string InstalledVersion(const boost::filesystem::path& bundle)
{
    if (bundle.empty())
        return {};
    const std::unique_ptr<Platform::Bundle> info = Platform::Bundle::Create(bundle.string());
    if (!info)
        return {};
    // The short version string wins. When it is missing or empty, CFBundleVersion is tried.
    for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion"})
        if (const std::optional<std::string> version = info->GetInfoString(key); version && !version->empty())
            return *version;
    return {};
}
} // namespace Velmora::Updater
