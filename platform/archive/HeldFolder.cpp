/*
 * Folder work is done through open descriptors: a HeldFolder is opened once by path, and every
 * later step goes from that descriptor one name at a time without following links. Each folder
 * opened below is compared by device and inode with what was looked at first, so a swap between
 * the look and the open is refused. Removal recurses through RemoveBelow, and RemoveOwnContents
 * runs it twice: once only to check, then to remove.
 */
#include "platform/archive/HeldFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "platform/system/FolderNames.h"

namespace Velmora::Platform
{
namespace
{
// O_NOFOLLOW makes openat fail with ELOOP on a link, and O_DIRECTORY fails it with ENOTDIR on
// anything but a folder; Reason reports both as one message.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string Reason(int error)
{
    return error == ELOOP || error == ENOTDIR ? "a link or not a folder" : std::strerror(error);
}

bool SameObject(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// With only set, every entry must belong to only's owner and lie on only's device: what
// does not is neither removed nor entered, and the removal fails. With checkOnly set,
// nothing is removed: the entries are only checked.
bool RemoveBelow(int descriptor, const struct stat* only, bool checkOnly, std::string* error)
{
    // Without root's override, a read-only folder (as an attached image leaves them)
    // must be made writable to be emptied.
    struct stat info;
    // Only the removing pass changes the mode, and only for a non-root user whose owner bits are
    // not all set; the other bits are kept, so 0555 becomes 0755.
    if (::fstat(descriptor, &info) != 0 || (!checkOnly && ::geteuid() != 0 && (info.st_mode & S_IRWXU) != S_IRWXU &&
                                            ::fchmod(descriptor, (info.st_mode & 07777) | S_IRWXU) != 0))
    {
        *error = std::string("cannot change a folder to empty it: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    if (!FolderNames(descriptor, &names))
    {
        *error = std::string("cannot list a folder: ") + std::strerror(errno);
        return false;
    }
    for (const std::string& name : names)
    {
        struct stat entry;
        // An entry that cannot be looked at, such as one removed since the listing, is skipped.
        if (::fstatat(descriptor, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (only && (entry.st_uid != only->st_uid || entry.st_dev != only->st_dev))
        {
            *error = name + " is not what was put there (another owner or file system)";
            return false;
        }
        if (S_ISDIR(entry.st_mode))
        {
            const FileDescriptor child(::openat(descriptor, name.c_str(), kFolderFlags));
            struct stat opened;
            // A link or another folder swapped in after the fstatat has a different device or
            // inode, so it is refused rather than emptied.
            if (!child.Valid() || ::fstat(child.Get(), &opened) != 0 || !SameObject(opened, entry))
            {
                *error = "cannot open " + name + ": " + (!child.Valid() ? Reason(errno) : "it was replaced");
                return false;
            }
            if (!RemoveBelow(child.Get(), only, checkOnly, error))
                return false;
        }
        // A folder is emptied before it is unlinked with AT_REMOVEDIR; ENOENT counts as done,
        // since the entry is already gone.
        if (!checkOnly && ::unlinkat(descriptor, name.c_str(), S_ISDIR(entry.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
            errno != ENOENT)
        {
            *error = "cannot remove " + name + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}
} // namespace

std::string JoinNames(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : "/") + name;
    return text;
}

std::string RandomName(const std::string& prefix)
{
    std::random_device random;
    const char* const digits = "0123456789abcdef";
    std::string name = prefix;
    for (int i = 0; i < 12; ++i)
        name += digits[random() % 16];
    return name;
}

HeldFolder HeldFolder::Open(const boost::filesystem::path& folder, std::string* error)
{
    FileDescriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor.Valid())
        *error = "cannot open the folder " + folder.string() + ": " + std::strerror(errno);
    return HeldFolder(std::move(descriptor));
}

HeldFolder HeldFolder::Below(const std::vector<std::string>& names, std::vector<std::vector<std::string>>* created,
                             std::string* error) const
{
    // The descriptor is duplicated so the result owns its own and this folder stays open; with no
    // names, the result is just that duplicate.
    HeldFolder current(FileDescriptor(::fcntl(Descriptor(), F_DUPFD_CLOEXEC, 0)));
    if (!current.IsOpen())
        *error = std::string("cannot hold a folder: ") + std::strerror(errno);
    for (std::size_t i = 0; i < names.size() && current.IsOpen(); ++i)
    {
        // A failed mkdirat, such as EEXIST, is no error here, since the openat that follows
        // decides. Only the folders made are recorded: for names {a,b,c} with a already there,
        // {a,b} and {a,b,c} are added.
        if (created && ::mkdirat(current.Descriptor(), names[i].c_str(), 0755) == 0)
            created->emplace_back(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i + 1));
        HeldFolder next(FileDescriptor(::openat(current.Descriptor(), names[i].c_str(), kFolderFlags)));
        // A failed open leaves current closed, which ends the loop, so the result is not open.
        if (!next.IsOpen())
            *error = "cannot open " + JoinNames({names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i + 1)}) +
                     ": " + Reason(errno);
        current = std::move(next);
    }
    return current;
}

HeldFolder HeldFolder::MakeFolder(const std::string& name, mode_t mode, std::string* error) const
{
    if (::mkdirat(Descriptor(), name.c_str(), mode) != 0)
    {
        *error = errno == EEXIST ? name + " already exists" : "cannot create " + name + ": " + std::strerror(errno);
        return HeldFolder();
    }
    HeldFolder made(FileDescriptor(::openat(Descriptor(), name.c_str(), kFolderFlags)));
    struct stat info;
    // The folder is opened again after mkdirat, so an owner other than the effective user shows
    // that another folder took its place.
    if (!made.IsOpen() || ::fstat(made.Descriptor(), &info) != 0 || info.st_uid != ::geteuid())
    {
        *error = name + " was replaced while it was created";
        return HeldFolder();
    }
    return made;
}

bool HeldFolder::Holds(const std::string& name, const HeldFolder& folder) const
{
    struct stat here;
    struct stat held;
    // AT_SYMLINK_NOFOLLOW keeps a link at name from matching, even one that leads to the held
    // folder.
    return ::fstatat(Descriptor(), name.c_str(), &here, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(folder.Descriptor(), &held) == 0 && SameObject(here, held);
}

bool HeldFolder::Names(std::vector<std::string>* names) const
{
    return FolderNames(Descriptor(), names);
}

bool HeldFolder::RemoveContents(std::string* error) const
{
    return RemoveBelow(Descriptor(), nullptr, false, error);
}

bool HeldFolder::RemoveOwnContents(std::string* error) const
{
    struct stat self;
    if (::fstat(Descriptor(), &self) != 0)
    {
        *error = std::string("cannot read a folder: ") + std::strerror(errno);
        return false;
    }
    // All is checked before anything goes, so that a refusal leaves the folder whole.
    return RemoveBelow(Descriptor(), &self, true, error) && RemoveBelow(Descriptor(), &self, false, error);
}

bool HeldFolder::RemoveFolder(const std::string& name, const HeldFolder& folder, std::string* error) const
{
    // The name is checked against the held folder just before the unlink; the unlink itself fails
    // on a folder that is not empty.
    if (!Holds(name, folder))
    {
        *error = name + " was moved or replaced";
        return false;
    }
    if (::unlinkat(Descriptor(), name.c_str(), AT_REMOVEDIR) != 0)
    {
        *error = "cannot remove " + name + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
} // namespace Velmora::Platform
