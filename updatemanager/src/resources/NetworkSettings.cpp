/*
 * Builds the updater's network settings: the User-Agent from the program's version, and the three
 * proxy fields from the process environment, each through FirstSet, which takes the first of its
 * listed variables that is set.
 */
#include "updatemanager/src/resources/NetworkSettings.h"

#include <cstdlib>

#include "basictools/program/ProgramConventions.h"

namespace Velmora::UpdateManager
{
namespace
{
// The first of the variables that is set, empty when none is.
std::string FirstSet(const char* name, const char* alternative = nullptr)
{
    // A variable that is set but empty still wins: https_proxy set to "" hides HTTPS_PROXY.
    for (const char* candidate : {name, alternative})
        if (candidate)
            if (const char* value = std::getenv(candidate))
                return value;
    return {};
}
} // namespace

std::string NetworkSettings::DefaultUserAgent()
{
    return std::string("Updater/") + ProgramConventions::Version();
}

NetworkSettings NetworkSettings::FromEnvironment()
{
    NetworkSettings settings;
    settings.httpProxy = FirstSet("http_proxy");
    settings.httpsProxy = FirstSet("https_proxy", "HTTPS_PROXY");
    settings.noProxy = FirstSet("no_proxy", "NO_PROXY");
    return settings;
}
} // namespace Velmora::UpdateManager
