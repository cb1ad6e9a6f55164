/*
 * Opens folders and files only after checking that each step from "/" is owned by root and is not
 * writable by group or others. Files are replaced by writing a root-owned sibling and renaming it
 * over the old one. OpenFolder splits the path with Parts and hands it to Walk, which opens one
 * component at a time relative to the last folder held, follows links itself and may create
 * missing folders through MakeFolder. OpenFile puts OpenFolder on the parent together with
 * OpenEntry and OnlyRootCanChange.
 */
#include "platform/system/TrustedFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace fs = boost::filesystem;

namespace Velmora::Platform::TrustedFiles
{
namespace
{
// Caps the links followed in one walk; going past the cap is reported as a failure, which ends
// link loops.
constexpr int kMaxLinks = 40;
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

// Splits on "/" and drops empty parts: "/a//b/" gives {"a", "b"}. "." and ".." are kept for Walk.
std::deque<std::string> Parts(const std::string& path)
{
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size())
    {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Why info, met on the way (last: the folder asked for), cannot be trusted; empty when it can.
std::string Distrust(const struct stat& info, bool last)
{
    if (info.st_uid != 0)
        return "belongs to uid " + std::to_string(info.st_uid) + ", not root";
    const bool sticky = (info.st_mode & S_ISVTX) != 0;
    // A group- or other-writable folder passes on the way only when sticky; the folder asked for
    // never passes.
    if (S_ISDIR(info.st_mode) && (info.st_mode & kWritableByOthers) != 0 && (last || !sticky))
        return "can be written by group or others";
    return std::string();
}

FileDescriptor OpenRoot(std::string* error)
{
    // O_PATH is enough because "/" is only used as the base for openat.
    FileDescriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info;
    if (!root.Valid() || ::fstat(root.Get(), &info) != 0 || !Distrust(info, false).empty())
    {
        *error = "the folder / cannot be trusted";
        return FileDescriptor();
    }
    return root;
}

FileDescriptor MakeFolder(int parent, const std::string& name, std::string* error)
{
    // The folder is created 0700 and widened to 0755 only after the owner check below passes; an
    // existing entry is accepted and checked the same way.
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
    {
        *error = "cannot create " + name + ": " + std::strerror(errno);
        return FileDescriptor();
    }
    // O_NOFOLLOW makes a link placed under this name fail to open rather than be followed.
    FileDescriptor made(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (!made.Valid() || ::fstat(made.Get(), &info) != 0 || info.st_uid != 0 ||
        (info.st_gid != 0 && ::fchown(made.Get(), 0, 0) != 0) || ::fchmod(made.Get(), 0755) != 0)
    {
        *error = "cannot create " + name + " as root's folder";
        return FileDescriptor();
    }
    return made;
}

// Walks parts from "/" (which ".." does not leave), checking every step; the trusted
// folder reached, opened for reading.
FileDescriptor Walk(FileDescriptor root, std::deque<std::string> parts, bool create, const std::string& shown,
                    std::string* error)
{
    // way holds the folders opened so far. Its back() is the base for the next openat, and ".."
    // pops it, never past "/".
    std::vector<FileDescriptor> way;
    way.push_back(std::move(root));
    int links = 0;
    while (!parts.empty())
    {
        const std::string part = parts.front();
        parts.pop_front();
        if (part == ".")
            continue;
        if (part == "..")
        {
            if (way.size() > 1)
                way.pop_back();
            continue;
        }
        // O_PATH with O_NOFOLLOW lets a link be examined itself rather than its target.
        FileDescriptor step(::openat(way.back().Get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!step.Valid() && errno == ENOENT && create)
        {
            std::string reason;
            if (!MakeFolder(way.back().Get(), part, &reason).Valid())
            {
                *error = shown + ": " + reason;
                return FileDescriptor();
            }
            step = FileDescriptor(::openat(way.back().Get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        struct stat info;
        if (!step.Valid() || ::fstat(step.Get(), &info) != 0)
        {
            *error = shown + ": cannot open " + part + ": " + std::strerror(errno);
            return FileDescriptor();
        }
        // Every component, links included, is checked before it is used; parts.empty() marks the
        // last component.
        const std::string distrust = Distrust(info, parts.empty());
        if (!distrust.empty())
        {
            *error = shown + " cannot be trusted: " + part + " " + distrust;
            return FileDescriptor();
        }
        if (S_ISLNK(info.st_mode))
        {
            char target[PATH_MAX];
            // The empty name reads the link held by step itself. A target that fills the whole
            // buffer is refused, since its text may be cut.
            const ssize_t length = ::readlinkat(step.Get(), "", target, sizeof(target));
            if (length <= 0 || length >= static_cast<ssize_t>(sizeof(target)) || ++links > kMaxLinks)
            {
                *error = shown + ": cannot follow the link " + part;
                return FileDescriptor();
            }
            const std::string text(target, static_cast<std::size_t>(length));
            // An absolute target restarts from "/", while a relative one resolves from the folder
            // holding the link. With way [/, usr] and usr/lnk -> ../lib, ".." pops usr and lib
            // opens from "/".
            if (text.front() == '/')
                way.resize(1);
            std::deque<std::string> expanded = Parts(text);
            parts.insert(parts.begin(), expanded.begin(), expanded.end());
            continue;
        }
        if (!S_ISDIR(info.st_mode))
        {
            *error = shown + ": " + part + " is not a folder";
            return FileDescriptor();
        }
        way.push_back(std::move(step));
    }
    // way holds O_PATH descriptors, so the final folder is reopened for reading and checked again
    // as the folder asked for.
    FileDescriptor folder(::openat(way.back().Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info;
    if (!folder.Valid() || ::fstat(folder.Get(), &info) != 0 || !Distrust(info, true).empty())
    {
        *error = shown + " cannot be trusted";
        return FileDescriptor();
    }
    return folder;
}
} // namespace

FileDescriptor OpenFolder(const fs::path& absolute, bool create, std::string* error)
{
    if (!absolute.is_absolute())
    {
        *error = absolute.string() + " is not an absolute path";
        return FileDescriptor();
    }
    FileDescriptor root = OpenRoot(error);
    if (!root.Valid())
        return root;
    return Walk(std::move(root), Parts(absolute.string()), create, absolute.string(), error);
}

FileDescriptor OpenFile(const fs::path& absolute, std::string* error)
{
    // The parent is never created here; only an existing chain of folders is accepted.
    const FileDescriptor folder = OpenFolder(absolute.parent_path(), false, error);
    if (!folder.Valid())
        return FileDescriptor();
    FileDescriptor file = OpenEntry(folder.Get(), absolute.filename().string());
    if (!file.Valid())
    {
        *error = absolute.string() + " is not a regular file";
        return FileDescriptor();
    }
    if (!OnlyRootCanChange(file.Get()))
    {
        *error = absolute.string() + " cannot be trusted: it is not root's, or group or others can write it";
        return FileDescriptor();
    }
    return file;
}

bool OnlyRootCanChange(int file)
{
    struct stat info;
    return ::fstat(file, &info) == 0 && info.st_uid == 0 && (info.st_mode & kWritableByOthers) == 0;
}

FileDescriptor OpenEntry(int folder, const std::string& name)
{
    // O_NONBLOCK keeps the open of a FIFO from blocking; the FIFO is then refused as not a regular
    // file.
    FileDescriptor entry(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (!entry.Valid() || ::fstat(entry.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return FileDescriptor();
    return entry;
}

bool ReplaceEntry(int folder, const std::string& name, mode_t mode, const std::function<bool(int)>& write,
                  std::string* error)
{
    const std::string partial = name + ".partial";
    ::unlinkat(folder, partial.c_str(), 0);
    FileDescriptor file(::openat(folder, partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.Valid())
    {
        *error = "cannot create " + partial + ": " + std::strerror(errno);
        return false;
    }
    // The owner is set before the caller writes and the final mode only after, and the data is
    // synced before renameat swaps the file in. Readers therefore see either the old file or the
    // complete new one.
    const bool written = ::fchown(file.Get(), 0, 0) == 0 && write(file.Get()) && ::fchmod(file.Get(), mode) == 0 &&
                         ::fsync(file.Get()) == 0;
    if (!written || ::renameat(folder, partial.c_str(), folder, name.c_str()) != 0)
    {
        *error = "cannot write " + name + ": " + std::strerror(errno);
        ::unlinkat(folder, partial.c_str(), 0);
        return false;
    }
    return true;
}
} // namespace Velmora::Platform::TrustedFiles
