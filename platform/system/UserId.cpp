/*
 * Parses a decimal user id and refuses text that is not plain digits as well as the all-ones id.
 */
#include "platform/system/UserId.h"

namespace Velmora::Platform
{
bool ParseUser(const std::string& text, uid_t* user)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::stoul(text);
    *user = static_cast<uid_t>(value);
    // Any value at or above the all-ones uid_t is refused; with a 32-bit uid_t, 4294967296 fails
    // rather than wrapping to 0.
    return value < static_cast<uid_t>(-1);
}
} // namespace Velmora::Platform
