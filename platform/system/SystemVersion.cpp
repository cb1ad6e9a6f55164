/*
 * Reports the kernel's release as a three-part version, unless an override set by a test, guarded
 * by a mutex, is in place.
 */
#include "platform/system/SystemVersion.h"

#include <sys/utsname.h>

#include <charconv>
#include <mutex>

namespace Velmora::Platform
{
namespace
{
std::mutex sOverrideMutex;
std::optional<SystemVersion> sOverride;
} // namespace

SystemVersion ParseReleaseText(const std::string& release)
{
    int components[3] = {0, 0, 0};
    const char* at = release.data();
    const char* const end = at + release.size();
    for (int& component : components)
    {
        int value = 0;
        // from_chars accepts a leading minus, hence the value < 0 check. When there are no digits
        // or the number overflows, the loop stops and this and later components stay 0, so "6."
        // gives 6.0.0.
        const auto [last, error] = std::from_chars(at, end, value);
        if (error != std::errc() || value < 0)
            break;
        component = value;
        // Only a dot followed by more digits continues the version.
        if (last == end || *last != '.')
            break;
        at = last + 1;
    }
    return SystemVersion{components[0], components[1], components[2]};
}

SystemVersion GetSystemVersion()
{
    {
        // The lock is dropped before uname, so only the override read is serialized.
        std::lock_guard<std::mutex> lock(sOverrideMutex);
        if (sOverride)
            return *sOverride;
    }
    utsname names{};
    if (uname(&names) != 0)
        return SystemVersion{};
    return ParseReleaseText(names.release);
}

void OverrideSystemVersion(std::optional<SystemVersion> version)
{
    std::lock_guard<std::mutex> lock(sOverrideMutex);
    sOverride = version;
}
} // namespace Velmora::Platform
