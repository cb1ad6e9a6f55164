/*
 * Emulates attaching a disk image: the image is extracted into a new folder, a marker file naming
 * the image is written, and the whole tree is made read-only. Detaching makes the tree writable
 * again and deletes it. IsAttached checks for the marker, so Detach refuses any folder without it.
 */
#include "platform/DiskImage.h"

#include <sys/stat.h>

#include <fstream>

#include <boost/filesystem/operations.hpp>

#include "platform/ArchiveWriter.h"
#include "platform/SafeExtractor.h"

namespace fs = boost::filesystem;

namespace Velmora::Platform::DiskImage
{
const char* const kAttachedMarker = ".attached-disk-image";

namespace
{
// Walks the tree below root, links not followed, calling change on each path.
template <typename Change>
void ForEachBelow(const fs::path& root, Change change)
{
    boost::system::error_code error;
    // Stops quietly at the first error, leaving the rest unvisited; the root itself is not passed
    // to change.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, error), end; !error && it != end;
         it.increment(error))
        change(it->path());
}

void SetMode(const fs::path& path, bool writable)
{
    struct stat info;
    // Links are skipped because chmod would change the file they point to.
    if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode))
        return;
    // Example: 0555 becomes 0755 when writable, and 0775 becomes 0555 otherwise.
    mode_t mode = info.st_mode & 07777;
    if (writable)
        mode |= S_IWUSR;
    else
        mode &= ~(S_IWUSR | S_IWGRP | S_IWOTH);
    ::chmod(path.c_str(), mode);
}

void RemoveTree(const fs::path& mountPoint)
{
    // Removing entries needs write permission on each folder, which Attach took away.
    SetMode(mountPoint, true);
    ForEachBelow(mountPoint, [](const fs::path& path) { SetMode(path, true); });
    boost::system::error_code error;
    fs::remove_all(mountPoint, error);
}
}  // namespace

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
    // symlink_status is used, so a link at mountPoint, even a dangling one, counts as existing.
    if (fs::exists(fs::symlink_status(mountPoint, fsError)))
    {
        *error = mountPoint.string() + " already exists";
        return false;
    }
    fs::create_directories(mountPoint.parent_path(), fsError);
    // create_directory returns false when the folder appeared meanwhile, so only a folder made
    // here is filled.
    if (fsError || !fs::create_directory(mountPoint, fsError) || fsError)
    {
        *error = "cannot create " + mountPoint.string() + (fsError ? ": " + fsError.message() : std::string());
        return false;
    }

    SafeExtractor::Options options;
    options.format = ArchiveFormat::kDiskImage;
    options.linksMayLeave = true;  // a volume shows its links as they are; nothing writes through them
    options.reservedNames = {kAttachedMarker};
    if (!SafeExtractor(options).Extract(image, mountPoint, error))
    {
        RemoveTree(mountPoint);
        return false;
    }
    {
        std::ofstream marker((mountPoint / kAttachedMarker).string(), std::ios::trunc);
        marker << fs::absolute(image).string() << '\n';
        // Checked after the write, so a failed open and a failed write both end here.
        if (!marker)
        {
            *error = "cannot mark " + mountPoint.string() + " as attached";
            RemoveTree(mountPoint);
            return false;
        }
    }
    // Made read-only after the marker is written, so the marker is protected like the image's
    // files.
    ForEachBelow(mountPoint, [](const fs::path& path) { SetMode(path, false); });
    SetMode(mountPoint, false);
    return true;
}

bool IsAttached(const fs::path& mountPoint)
{
    boost::system::error_code error;
    // Both checks ignore links, so a link to a folder or to a marker file is not an attached mount
    // point.
    return fs::is_directory(fs::symlink_status(mountPoint, error)) &&
           fs::is_regular_file(fs::symlink_status(mountPoint / kAttachedMarker, error));
}

bool Detach(const fs::path& mountPoint, std::string* error)
{
    if (!IsAttached(mountPoint))
    {
        *error = mountPoint.string() + " is not an attached disk image";
        return false;
    }
    RemoveTree(mountPoint);
    boost::system::error_code fsError;
    // RemoveTree reports nothing, so success is judged by whether the mount point is gone.
    if (fs::exists(fs::symlink_status(mountPoint, fsError)))
    {
        *error = "cannot remove " + mountPoint.string();
        return false;
    }
    return true;
}
}  // namespace Velmora::Platform::DiskImage
