/*
 * Returns the release key text set by UPDATER_RELEASE_KEYS at build time.
 */
#include "platform/release/ReleaseSignature.h"

#ifndef UPDATER_RELEASE_KEYS
#define UPDATER_RELEASE_KEYS ""
#endif

namespace Velmora::Platform
{
const char* BuiltInReleaseKeys()
{
    return UPDATER_RELEASE_KEYS;
}
} // namespace Velmora::Platform
