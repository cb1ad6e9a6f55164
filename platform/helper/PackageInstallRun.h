#pragma once

#include <string>

// Runs the installed package installer on an opened package and says how it went.
class PackageInstallRun
{
public:
    // "ok" when the installer exited with 0, otherwise a text that says what failed.
    static std::string Run(int package);
};
