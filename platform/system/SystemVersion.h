#pragma once

#include <optional>
#include <string>

namespace Velmora::Platform
{
// The running operating system's version. A component that cannot be read is 0.
struct SystemVersion
{
    int majorVersion = 0;
    int minorVersion = 0;
    int bugFixVersion = 0;
};

// The running system's version, taken from the kernel release text (uname),
// unless a test has pinned it with OverrideSystemVersion.
SystemVersion GetSystemVersion();

// Reads the leading dotted numbers of a release text: "6.1.0-18-amd64" gives 6.1.0,
// "6.1-rc1" gives 6.1.0, "abc" gives 0.0.0.
SystemVersion ParseReleaseText(const std::string& release);

// Pins the version GetSystemVersion returns; std::nullopt goes back to the real one.
void OverrideSystemVersion(std::optional<SystemVersion> version);
} // namespace Velmora::Platform
