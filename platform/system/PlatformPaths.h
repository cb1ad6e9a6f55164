#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

// Where this platform keeps the places and programs that the updater knows by fixed
// macOS paths. Every fixed location lives under one platform root, "/" unless the
// environment variable UPDATER_PLATFORM_ROOT names another folder (tests and the
// demo point it at a temporary folder). The root is read at each call.
namespace Velmora::Platform
{
// Environment variable that moves the platform root.
extern const char* const kPlatformRootVariable; // "UPDATER_PLATFORM_ROOT"
// Environment variable that names the folder holding the tool programs (optional).
extern const char* const kPlatformToolsVariable; // "UPDATER_PLATFORM_TOOLS"

// Label (and service name) of the privileged helper tool.
extern const char* const kHelperLabel; // "com.Velmora.UpdaterHelper"
// File name of the helper program shipped beside the updater.
extern const char* const kHelperProgramName; // "UpdaterHelper"

// The platform root.
boost::filesystem::path PlatformRoot();

// A fixed absolute macOS path placed under the platform root:
// "/Volumes/updatemanager" -> <root>/Volumes/updatemanager.
boost::filesystem::path UnderPlatformRoot(const std::string& fixedPath);

// <root>/Volumes: where disk images are attached.
boost::filesystem::path VolumesFolder();

// <root>/Library/PrivilegedHelperTools: where blessed helper tools are installed.
boost::filesystem::path PrivilegedHelperToolsFolder();

// <root>/var/run/com.Velmora: where services listen.
boost::filesystem::path SocketsFolder();

// The Unix domain socket of a mach service name: <sockets folder>/<service name>.
boost::filesystem::path ServiceSocketPath(const std::string& serviceName);

// The folder holding our tool programs: UPDATER_PLATFORM_TOOLS when set, otherwise the
// running executable's folder when it holds UpdaterHelper (an installed updater),
// otherwise the tool folder of the build tree.
boost::filesystem::path ToolsFolder();

// <tools folder>/<name>.
std::string ToolPath(const std::string& name);

// The program that stands in for a fixed macOS tool path, as text for a command line:
// "/usr/bin/hdiutil" -> HdiutilPath(), "umount" -> UmountPath(),
// "/usr/sbin/installer" -> InstallerPath(), "/usr/bin/open" -> OpenPath().
// Any other text is returned unchanged.
std::string StandInFor(const std::string& fixedToolPath);

std::string HdiutilPath();       // stands in for "/usr/bin/hdiutil"
std::string UmountPath();        // stands in for "umount"
std::string InstallerPath();     // stands in for "/usr/sbin/installer"
std::string OpenPath();          // stands in for "/usr/bin/open"
std::string PkgbuildPath();      // builds packages for InstallerPath()
std::string HelperProgramPath(); // the UpdaterHelper shipped beside the updater
} // namespace Velmora::Platform
