#include "platform/archive/DiskImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/filesystem/operations.hpp>

#include "platform/archive/ArchiveWriter.h"
#include "platform/archive/HeldFolder.h"
#include "platform/archive/SafeExtractor.h"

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
    if (mounted.RemoveContents(&ignored))
        parent.RemoveFolder(name, mounted, &ignored);
}

bool WriteMarker(const HeldFolder& mounted, const fs::path& image, std::string* error)
{
    const std::string text = fs::absolute(image).string() + '\n';
    const int marker =
        ::openat(mounted.Descriptor(), kAttachedMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
    const bool written = marker >= 0 && ::write(marker, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (marker >= 0)
        ::close(marker);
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
    return OpenParent(mountPoint, &parent, &name, error) && AttachAt(image, parent, name, &mounted, error);
}

bool AttachAt(const fs::path& image, const HeldFolder& parent, const std::string& name, HeldFolder* mounted,
              std::string* error)
{
    // Made and filled through its descriptor only: the mount point's name may be
    // swapped for a link at any time by whoever can write to the folder above.
    *mounted = parent.MakeFolder(name, S_IRWXU, error);
    if (!mounted->IsOpen())
    {
        *error = "cannot attach at " + name + ": " + *error;
        return false;
    }
    SafeExtractor::Options options;
    options.format = ArchiveFormat::kDiskImage;
    options.readOnly = true;
    options.reservedNames = {kAttachedMarker};
    bool attached = SafeExtractor(options).Extract(image, *mounted, error) && WriteMarker(*mounted, image, error);
    if (attached && ::fchmod(mounted->Descriptor(), 0555) != 0)
    {
        *error = "cannot make " + name + " read-only: " + std::strerror(errno);
        attached = false;
    }
    if (attached && !parent.Holds(name, *mounted))
    {
        *error = name + " was moved or replaced while the image was attached";
        attached = false;
    }
    if (!attached)
    {
        Remove(parent, name, *mounted);
        *mounted = HeldFolder();
    }
    return attached;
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
    if (!mounted.RemoveContents(error) || !parent.RemoveFolder(name, mounted, error))
    {
        *error = "cannot remove " + mountPoint.string() + ": " + *error;
        return false;
    }
    return true;
}
} // namespace Velmora::Platform::DiskImage
