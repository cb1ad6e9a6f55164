/*
 * Finds a user's home folder. It prefers the HOME value passed in and otherwise looks up the user
 * ID in the password database with the reentrant getpwuid_r; the no-argument form passes in the
 * environment's HOME and the effective user ID.
 */
#include "updatemanager/src/HomeFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace Velmora::UpdateManager
{
std::optional<std::string> HomeFolder(const char* home, uid_t uid)
{
    if (home != nullptr && *home != '\0')
        return std::string(home);
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the limit is indeterminate, in which case 16384 bytes is used
    // instead.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    struct passwd entry = {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || *found->pw_dir == '\0')
        return std::nullopt;
    return std::string(found->pw_dir);
}

std::optional<std::string> HomeFolder()
{
    return HomeFolder(std::getenv("HOME"), ::geteuid());
}
} // namespace Velmora::UpdateManager
