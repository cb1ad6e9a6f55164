#include "platform/system/FolderNames.h"

#include <dirent.h>
#include <fcntl.h>

#include <cstring>

#include "platform/system/FileDescriptor.h"

namespace Velmora::Platform
{
bool FolderNames(int folder, std::vector<std::string>* names)
{
    // A descriptor of its own: reading the listing moves its offset.
    FileDescriptor listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* entries = listing.Valid() ? ::fdopendir(listing.Get()) : nullptr;
    if (entries == nullptr)
        return false;
    listing.Release(); // closedir closes it
    while (const dirent* entry = ::readdir(entries))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names->push_back(entry->d_name);
    ::closedir(entries);
    return true;
}
} // namespace Velmora::Platform
