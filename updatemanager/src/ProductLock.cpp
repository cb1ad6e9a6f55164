/*
 * Builds lock file names from a SKU or an installer's file name and takes an exclusive flock on
 * them without waiting. Acquire and AcquireForInstaller only choose the folder and the name;
 * AcquireFile creates, checks and locks the file, and the lock lasts as long as mFile holds the
 * descriptor.
 */
#include "updatemanager/src/ProductLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace Velmora::UpdateManager
{
namespace
{
// Every byte but letters, digits, '.', '_' and '-' as %XX.
std::string Escaped(const std::string& text)
{
    std::string name;
    for (const unsigned char byte : text)
    {
        // Only these bytes pass through unchanged, so a name can never hold '/', a NUL or "..": a
        // '.' passes, but every '/' around it is escaped.
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            byte == '.' || byte == '_' || byte == '-')
        {
            name += static_cast<char>(byte);
            continue;
        }
        char escaped[4];
        // "%%%02X" writes '%' and two upper-case hex digits, plus the terminating NUL: exactly the
        // 4 bytes of escaped. For example '/' (0x2F) becomes "%2F" and a space becomes "%20".
        std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
        name += escaped;
    }
    return name;
}
} // namespace

std::string ProductLock::FileName(const std::string& sku)
{
    return ".updater-" + Escaped(sku) + ".lock";
}

std::string ProductLock::InstallerFileName(const std::string& installer)
{
    return ".updater@" + Escaped(installer) + ".lock";
}

ProductLock::Outcome ProductLock::Acquire(const boost::filesystem::path& folder, const std::string& sku,
                                          std::string& error)
{
    return AcquireFile(folder, FileName(sku), error);
}

ProductLock::Outcome ProductLock::AcquireForInstaller(const boost::filesystem::path& installer, std::string& error)
{
    // Only the installer's file name goes into the lock name, so the lock sits in the same folder
    // as the installer.
    return AcquireFile(installer.parent_path(), InstallerFileName(installer.filename().string()), error);
}

ProductLock::Outcome ProductLock::AcquireFile(const boost::filesystem::path& folder, const std::string& name,
                                              std::string& error)
{
    // mkdir makes only the last level. EEXIST is accepted, and a non-directory of that name then
    // makes the open below fail.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    {
        error = "cannot create " + folder.string() + ": " + std::strerror(errno);
        return Outcome::kFailed;
    }
    const boost::filesystem::path path = folder / name;
    // O_NONBLOCK: a FIFO put in its place must not hold the updater up.
    Platform::FileDescriptor file(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
    if (!file.Valid())
    {
        error = "cannot open " + path.string() + ": " + std::strerror(errno);
        return Outcome::kFailed;
    }
    struct stat status = {};
    // fstat checks the descriptor already opened, not the path again, so what is checked is what
    // gets locked.
    if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode))
    {
        error = path.string() + " is not a regular file";
        return Outcome::kFailed;
    }
    if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0)
    {
        // EWOULDBLOCK from LOCK_NB means another descriptor already holds the lock. Any other
        // failure is reported as an error.
        if (errno == EWOULDBLOCK)
            return Outcome::kHeldByAnotherRun;
        error = "cannot lock " + path.string() + ": " + std::strerror(errno);
        return Outcome::kFailed;
    }
    // Only here is the descriptor kept. On every earlier return, the local file closes it, so a
    // failed attempt leaves no lock behind.
    mFile = std::move(file);
    return Outcome::kAcquired;
}
} // namespace Velmora::UpdateManager
