#include "platform/archive/DiskImage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "platform/archive/ArchiveWriter.h"
#include "platform/archive/HeldFolder.h"
#include "platform/archive/SafeExtractor.h"
#include "platform/system/ProcessState.h"

namespace fs = boost::filesystem;

namespace Velmora::Platform::DiskImage
{
const char* const kAttachedMarker = ".attached-disk-image";

namespace
{
// The folder that holds mountPoint, and mountPoint's own name in it.
bool OpenParent(const fs::path& mountPoint, HeldFolder* parent, std::string* name, std::string* error)
{
    *name = mountPoint.filename().string();
    if (*name == "." || *name == ".." || name->empty() || name->find('/') != std::string::npos)
    {
        *error = mountPoint.string() + " is not a usable mount point";
        return false;
    }
    *parent = HeldFolder::Open(mountPoint.parent_path().empty() ? fs::path(".") : mountPoint.parent_path(), error);
    return parent->IsOpen();
}

// Empties the held mount point and removes it, if its name still leads to it.
void Remove(const HeldFolder& parent, const std::string& name, const HeldFolder& mounted)
{
    std::string ignored;
    if (mounted.RemoveOwnContents(&ignored))
        parent.RemoveFolder(name, mounted, &ignored);
}

// The start of the name a mount point is built under.
std::string AttachingPrefix(const std::string& name)
{
    return "." + name + ".attaching-";
}

// True when the held folder is an attached mount point whose marker names a run that
// has ended.
bool RunIsGone(const HeldFolder& mounted)
{
    const FileDescriptor marker(::openat(mounted.Descriptor(), kAttachedMarker, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    char text[4096] = {};
    const ssize_t length = marker.Valid() ? ::read(marker.Get(), text, sizeof(text) - 1) : -1;
    const char* run = length > 0 ? std::strstr(text, "\nrun ") : nullptr;
    long pid = 0;
    unsigned long long start = 0;
    if (!run || std::sscanf(run, "\nrun %ld %llu", &pid, &start) != 2 || pid <= 0)
        return false; // not attached, or by an updater that did not say which run: left alone
    return ProcessState::HasEnded(static_cast<pid_t>(pid), start);
}

// The marker names the image and the run the attach is for: "IMAGE\nrun PID START\n".
bool WriteMarker(const HeldFolder& mounted, const fs::path& image, pid_t run, std::string* error)
{
    const std::string text = fs::absolute(image).string() + "\nrun " + std::to_string(run) + ' ' +
                             std::to_string(ProcessState::StartTime(run)) + '\n';
    const FileDescriptor marker(
        ::openat(mounted.Descriptor(), kAttachedMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444));
    const bool written =
        marker.Valid() && ::write(marker.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!written)
        *error = std::string("cannot mark the mount point as attached: ") + std::strerror(errno);
    return written;
}
} // namespace

bool Create(const fs::path& folder, const fs::path& image, std::string* error)
{
    return WriteFolderArchive(folder, image, ArchiveFormat::kDiskImage, error);
}

bool Attach(const fs::path& image, const fs::path& mountPoint, std::string* error)
{
    boost::system::error_code fsError;
    if (!fs::is_regular_file(image, fsError))
    {
        *error = image.string() + " is not a disk image file";
        return false;
    }
    if (!mountPoint.parent_path().empty())
        fs::create_directories(mountPoint.parent_path(), fsError);
    HeldFolder parent;
    std::string name;
    HeldFolder mounted;
    // The run is the one that asked the tool for the attach.
    return OpenParent(mountPoint, &parent, &name, error) && AttachAt(image, parent, name, ::getppid(), &mounted, error);
}

bool AttachAt(const fs::path& image, const HeldFolder& parent, const std::string& name, pid_t run, HeldFolder* mounted,
              std::string* error)
{
    struct stat existing;
    if (::fstatat(parent.Descriptor(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
    {
        *error = "cannot attach: " + name + " already exists";
        return false;
    }
    // Built under a name of its own and renamed into place once whole, so that the mount
    // point is never half made; while it is built its lock tells the clean-up it is in
    // use. Made and filled through its descriptor only: the name may be swapped for a
    // link at any time by whoever can write to the folder above.
    const std::string building = RandomName(AttachingPrefix(name));
    *mounted = parent.MakeFolder(building, S_IRWXU, error);
    if (!mounted->IsOpen() || ::flock(mounted->Descriptor(), LOCK_EX | LOCK_NB) != 0)
    {
        if (mounted->IsOpen())
            Remove(parent, building, *mounted);
        *mounted = HeldFolder();
        *error = "cannot attach at " + name + ": " + *error;
        return false;
    }
    SafeExtractor::Options options;
    options.format = ArchiveFormat::kDiskImage;
    options.readOnly = true;
    options.reservedNames = {kAttachedMarker};
    // Images that are dragged from hold "Applications -> /Applications": on a volume a link
    // is only a link, never followed by what installs from it.
    options.linksMayLeave = true;
    bool attached = SafeExtractor(options).Extract(image, *mounted, error) && WriteMarker(*mounted, image, run, error);
    if (attached && ::fchmod(mounted->Descriptor(), 0555) != 0)
    {
        *error = "cannot make " + name + " read-only: " + std::strerror(errno);
        attached = false;
    }
    if (attached &&
        (!parent.Holds(building, *mounted) ||
         ::renameat2(parent.Descriptor(), building.c_str(), parent.Descriptor(), name.c_str(), RENAME_NOREPLACE) != 0))
    {
        *error = name + " was taken, moved or replaced while the image was attached";
        attached = false;
    }
    if (attached && !parent.Holds(name, *mounted))
    {
        *error = name + " was moved or replaced while the image was attached";
        attached = false;
    }
    if (!attached)
    {
        Remove(parent, parent.Holds(building, *mounted) ? building : name, *mounted);
        *mounted = HeldFolder();
    }
    return attached;
}

void DetachStale(const fs::path& mountPoint)
{
    HeldFolder parent;
    std::string base;
    std::string ignored;
    if (OpenParent(mountPoint, &parent, &base, &ignored))
        DetachStaleAt(parent, base);
}

void DetachStaleAt(const HeldFolder& parent, const std::string& base)
{
    std::string ignored;
    std::vector<std::string> names;
    if (!parent.Names(&names))
        return;
    for (const std::string& name : names)
    {
        const bool building = name.rfind(AttachingPrefix(base), 0) == 0;
        if (!building && name != base &&
            (name.rfind(base + "-", 0) != 0 ||
             name.find_first_not_of("0123456789", base.size() + 1) != std::string::npos))
            continue;
        const HeldFolder folder = parent.Below({name}, nullptr, &ignored);
        struct stat info;
        if (!folder.IsOpen() || ::fstat(folder.Descriptor(), &info) != 0 || info.st_uid != ::geteuid())
            continue;
        if (building ? ::flock(folder.Descriptor(), LOCK_EX | LOCK_NB) == 0 : RunIsGone(folder))
            Remove(parent, name, folder);
    }
}

bool IsAttached(const fs::path& mountPoint)
{
    boost::system::error_code error;
    return fs::is_directory(fs::symlink_status(mountPoint, error)) &&
           fs::is_regular_file(fs::symlink_status(mountPoint / kAttachedMarker, error));
}

bool Detach(const fs::path& mountPoint, std::string* error)
{
    HeldFolder parent;
    std::string name;
    if (!OpenParent(mountPoint, &parent, &name, error))
        return false;
    std::string ignored;
    const HeldFolder mounted = parent.Below({name}, nullptr, &ignored);
    struct stat marker;
    if (!mounted.IsOpen() || ::fstatat(mounted.Descriptor(), kAttachedMarker, &marker, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(marker.st_mode))
    {
        *error = mountPoint.string() + " is not an attached disk image";
        return false;
    }
    // Whoever owns the mount point (it is theirs when they attached) can put anything in
    // it meanwhile: only what is theirs, on its file system, is removed.
    if (!mounted.RemoveOwnContents(error) || !parent.RemoveFolder(name, mounted, error))
    {
        *error = "cannot remove " + mountPoint.string() + ": " + *error;
        return false;
    }
    return true;
}
} // namespace Velmora::Platform::DiskImage
