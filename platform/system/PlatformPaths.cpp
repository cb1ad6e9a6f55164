/*
 * Maps the fixed macOS locations and tool names the updater uses onto this platform. Fixed paths
 * are rebuilt under PlatformRoot, and tools are looked up in ToolsFolder. Both read the
 * environment again on every call, so a change to either variable takes effect at the next call.
 */
#include "platform/system/PlatformPaths.h"

#include <cstdlib>

#include <boost/filesystem/operations.hpp>

#include "platform/protocol/HelperProtocol.h"

#ifndef UPDATER_PLATFORM_TOOLS_DIR
#define UPDATER_PLATFORM_TOOLS_DIR ""
#endif

namespace fs = boost::filesystem;

namespace Velmora::Platform
{
const char* const kPlatformRootVariable = "UPDATER_PLATFORM_ROOT";
const char* const kPlatformToolsVariable = "UPDATER_PLATFORM_TOOLS";
const char* const kHelperLabel = HelperProtocol::kHelperLabel;
const char* const kHelperProgramName = HelperProtocol::kHelperName;

namespace
{
// Resolves the /proc/self/exe link to the executable's folder, or returns an empty path when the
// link cannot be read, which ToolsFolder treats as no candidate.
fs::path RunningExecutableFolder()
{
    boost::system::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : executable.parent_path();
}
} // namespace

fs::path PlatformRoot()
{
    const char* root = std::getenv(kPlatformRootVariable);
    if (root == nullptr || *root == '\0')
        return "/";
    // A relative root is made absolute against the current folder at the time of the call.
    return fs::absolute(fs::path(root));
}

fs::path UnderPlatformRoot(const std::string& fixedPath)
{
    fs::path result = PlatformRoot();
    // relative_path drops the leading "/": with root /tmp/r, "/Volumes" becomes Volumes and the
    // result is /tmp/r/Volumes.
    result /= fs::path(fixedPath).relative_path();
    return result;
}

fs::path VolumesFolder()
{
    return UnderPlatformRoot("/Volumes");
}

fs::path PrivilegedHelperToolsFolder()
{
    return UnderPlatformRoot("/Library/PrivilegedHelperTools");
}

fs::path SocketsFolder()
{
    return UnderPlatformRoot("/var/run/com.Velmora");
}

fs::path ServiceSocketPath(const std::string& serviceName)
{
    return SocketsFolder() / serviceName;
}

fs::path ToolsFolder()
{
    const char* tools = std::getenv(kPlatformToolsVariable);
    if (tools != nullptr && *tools != '\0')
        return fs::path(tools);
    const fs::path beside = RunningExecutableFolder();
    boost::system::error_code error;
    // The error_code overload makes a missing or unreadable helper give false rather than throw,
    // so the search moves on to the build-tree folder.
    if (!beside.empty() && fs::is_regular_file(beside / kHelperProgramName, error))
        return beside;
    return fs::path(UPDATER_PLATFORM_TOOLS_DIR);
}

std::string ToolPath(const std::string& name)
{
    return (ToolsFolder() / name).string();
}

// Matches the whole text exactly: "hdiutil" or "/usr/sbin/umount" come back as given.
std::string StandInFor(const std::string& fixedToolPath)
{
    if (fixedToolPath == "/usr/bin/hdiutil")
        return HdiutilPath();
    if (fixedToolPath == "umount")
        return UmountPath();
    if (fixedToolPath == "/usr/sbin/installer")
        return InstallerPath();
    if (fixedToolPath == "/usr/bin/open")
        return OpenPath();
    return fixedToolPath;
}

std::string HdiutilPath()
{
    return ToolPath("hdiutil");
}
std::string UmountPath()
{
    return ToolPath("umount");
}
std::string InstallerPath()
{
    return ToolPath("installer");
}
std::string OpenPath()
{
    return ToolPath("open");
}
std::string PkgbuildPath()
{
    return ToolPath("pkgbuild");
}
std::string HelperProgramPath()
{
    return ToolPath(kHelperProgramName);
}
} // namespace Velmora::Platform
