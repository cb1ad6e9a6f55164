#pragma once

#include <dlfcn.h>

#include <iostream>
#include <string>

namespace Velmora
{
// Replaces every "/./" by "/", left to right.
inline std::string RemoveCurrentDirSegments(std::string path)
{
    for (std::string::size_type pos = path.find("/./"); pos != std::string::npos; pos = path.find("/./", pos))
        path.replace(pos, 3, "/");
    return path;
}

// Full path of the module (executable or shared library) that contains this code.
// Internal linkage on purpose: each module that includes it reports itself.
[[maybe_unused]] static std::string GetDyLibFullPath()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&GetDyLibFullPath), &info) == 0 || info.dli_fname == nullptr)
    {
        std::cerr << "dladdr failed\n";
        return std::string();
    }
    return RemoveCurrentDirSegments(info.dli_fname);
}

class SharedObject
{
public:
    // Reads the CFBundleVersion of the bundle at bundlePath and normalises it to
    // three or four decimal numbers ("1.02.3" gives "1.2.3"). False when the bundle,
    // its version or one of the first three numbers cannot be read. Defined with
    // the platform's bundle reader (platform/system): a caller links platform_system.
    static bool GetBundleVersionMac(const std::string& bundlePath, std::string& version);
};
} // namespace Velmora
