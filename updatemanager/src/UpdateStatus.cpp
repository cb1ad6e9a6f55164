/*
 * Gives each update status its text for the log, by indexing a table with the enum's value.
 */
#include "updatemanager/src/UpdateStatus.h"

namespace Velmora::UpdateManager
{
namespace ProductType
{
const std::string kSoft = "soft";
const std::string kFirmware = "firmware";
const std::string kManual = "manual";
} // namespace ProductType

std::string ToString(UpdateStatus status)
{
    static const char* const kTexts[] = {
        "unknown",
        "up-to-date",
        "update needed",
        "download in progress",
        "download paused",
        "download error",
        "installer available",
        "installer start",
        "install in progress",
        "install complete",
        "latest update doesn't support this OS",
        "error",
    };
    const unsigned int value = static_cast<unsigned int>(status);
    // Casting to unsigned turns a negative value, such as -1, into a huge one, so it fails this
    // bound too instead of indexing before the table.
    if (value > static_cast<unsigned int>(kError))
        return "<error state unknown>";
    return kTexts[value];
}
} // namespace Velmora::UpdateManager
