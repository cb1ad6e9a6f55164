/*
 * Opens the download folder once as a descriptor, with stricter rules when running as root, and
 * replaces files in it by writing a temporary file and renaming it over the target.
 */
#include "updatemanager/src/resources/DownloadFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "basictools/DescriptorWrite.h"
#include "platform/system/TrustedFiles.h"

namespace Velmora::UpdateManager::DownloadFolder
{
using Velmora::Platform::FileDescriptor;

FileDescriptor Open(const boost::filesystem::path& folder, bool create, std::string* error)
{
    // The effective user id is checked, since it is the one that governs file access.
    if (::geteuid() == 0)
    {
        FileDescriptor trusted = Velmora::Platform::TrustedFiles::OpenFolder(folder, create, error);
        if (!trusted.Valid())
            *error = "as root, only a folder that nobody but root can change is used: " + *error;
        return trusted;
    }
    // An existing folder is fine; only other mkdir failures stop here.
    if (create && ::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
    {
        *error = "cannot create " + folder.string() + ": " + std::strerror(errno);
        return FileDescriptor();
    }
    FileDescriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.Valid())
        *error = "cannot open " + folder.string() + ": " + std::strerror(errno);
    return opened;
}

bool ReplaceFile(int folder, const std::string& name, const std::string& bytes, std::string* error)
{
    std::random_device random;
    // Each attempt uses a new random number; a name already taken is skipped, and after 100 taken
    // names the call gives up.
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const std::string temporary = "." + name + "." + std::to_string(random()) + ".partial";
        FileDescriptor file(
            ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!file.Valid() && errno == EEXIST)
            continue;
        if (!file.Valid())
        {
            *error = "cannot create a file beside " + name + ": " + std::strerror(errno);
            return false;
        }
        // Clearing errno first lets the message fall back to EIO when a failing step left errno at
        // 0.
        errno = 0;
        // The data is synced before the rename, so name is replaced only by a file whose bytes
        // were all written.
        if (!Velmora::WriteAll(file.Get(), bytes) || ::fsync(file.Get()) != 0 ||
            ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0)
        {
            *error = "cannot write " + name + ": " + std::strerror(errno ? errno : EIO);
            ::unlinkat(folder, temporary.c_str(), 0);
            return false;
        }
        return true;
    }
    *error = "cannot create a file beside " + name + ": every name tried was taken";
    return false;
}
} // namespace Velmora::UpdateManager::DownloadFolder
