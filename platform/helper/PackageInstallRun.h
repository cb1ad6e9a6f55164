#pragma once

#include <string>

namespace Velmora::Helper
{
// Runs the installed package installer on an opened package and says how it went.
class PackageInstallRun
{
public:
    // Runs the installer copy held in the (trusted) helper tools folder. "ok" when it
    // exited with 0, otherwise a text that says what failed.
    static std::string Run(int helperToolsFolder, int package);
};
} // namespace Velmora::Helper
