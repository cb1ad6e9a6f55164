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
static std::string GetDyLibFullPath()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&GetDyLibFullPath), &info) == 0 || info.dli_fname == nullptr)
    {
        std::cerr << "dladdr failed\n";
        return std::string();
    }
    return RemoveCurrentDirSegments(info.dli_fname);
}
} // namespace Velmora
