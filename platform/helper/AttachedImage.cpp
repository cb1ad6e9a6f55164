/*
 * Attaches root's staged disk image under a free mount point in the platform's volumes folder and
 * finds the package on it. Attach opens and checks the volumes folder, clears stale mounts, then
 * tries names in order and records the mounted folder and its name. OpenPackage reads the mounted
 * folder that Attach filled in, so it needs a successful Attach first. The destructor empties the
 * mount point and only then removes it by its recorded name.
 */
#include "platform/helper/AttachedImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "platform/archive/DiskImage.h"
#include "platform/system/FolderNames.h"
#include "platform/system/PlatformPaths.h"
#include "platform/system/TrustedFiles.h"

using Velmora::Platform::FileDescriptor;
using Velmora::Platform::HeldFolder;

namespace Velmora::Helper
{
const char* const AttachedImage::kMountPointName = "updatemanager";

namespace
{
// The names tried run from kMountPointName to kMountPointName-99, and past that Attach gives up.
constexpr int kMaxMountPoints = 100;
const std::string kPackageExtension = ".pkg";

// The volumes folder below the (trusted) platform root, made when missing.
HeldFolder OpenVolumes(std::string* error)
{
    const FileDescriptor root =
        Velmora::Platform::TrustedFiles::OpenFolder(Velmora::Platform::PlatformRoot(), false, error);
    if (!root.Valid())
        return HeldFolder();
    const std::string name = Velmora::Platform::VolumesFolder().filename().string();
    // EEXIST is accepted so that a folder left from an earlier run is reused; its owner and mode
    // are checked below rather than here.
    if (::mkdirat(root.Get(), name.c_str(), 0755) != 0 && errno != EEXIST)
    {
        *error = "cannot make " + Velmora::Platform::VolumesFolder().string() + ": " + std::strerror(errno);
        return HeldFolder();
    }
    // O_NOFOLLOW makes a link planted at the name fail to open instead of leading somewhere else.
    FileDescriptor volumes(::openat(root.Get(), name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC));
    struct stat info;
    // A group- or world-writable folder passes only with the sticky bit: mode 01777 passes but
    // 0777 fails, since without that bit others could rename or remove root's mount points.
    if (!volumes.Valid() || ::fstat(volumes.Get(), &info) != 0 || info.st_uid != 0 ||
        ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0))
    {
        *error = Velmora::Platform::VolumesFolder().string() + " is not root's, or others can change it";
        return HeldFolder();
    }
    return HeldFolder::Hold(std::move(volumes));
}

bool Taken(const HeldFolder& folder, const std::string& name)
{
    struct stat info;
    // Any error other than ENOENT, such as EACCES, also counts as taken, so only a name shown to
    // be absent is used.
    return ::fstatat(folder.Descriptor(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

bool IsPackageName(const std::string& name)
{
    // The name must be longer than the extension, so ".pkg" alone is not a package.
    return name.size() > kPackageExtension.size() &&
           name.compare(name.size() - kPackageExtension.size(), kPackageExtension.size(), kPackageExtension) == 0;
}
} // namespace

AttachedImage::~AttachedImage()
{
    std::string ignored;
    // The mount point folder is removed only when removing its contents succeeded; otherwise both
    // are left in place.
    if (mMounted.IsOpen() && mMounted.RemoveContents(&ignored))
        mVolumes.RemoveFolder(mName, mMounted, &ignored);
}

bool AttachedImage::Attach(int image, std::string* error)
{
    mVolumes = OpenVolumes(error);
    if (!mVolumes.IsOpen())
        return false;
    // What a helper that was killed left attached would take the first names.
    Velmora::Platform::DiskImage::DetachStaleAt(mVolumes, kMountPointName);
    // Read through the descriptor: no path to the image is resolved again.
    const std::string imagePath = "/proc/self/fd/" + std::to_string(image);
    for (int n = 0; n < kMaxMountPoints; ++n)
    {
        const std::string name = n == 0 ? kMountPointName : std::string(kMountPointName) + "-" + std::to_string(n);
        if (Taken(mVolumes, name))
            continue;
        if (Velmora::Platform::DiskImage::AttachAt(imagePath, mVolumes, name, ::getpid(), &mMounted, error))
        {
            mName = name;
            return true;
        }
        // A name that appeared between Taken and AttachAt is reported as "already exists" and
        // skipped; any other failure ends the search with that error kept.
        if (error->find(name + " already exists") != std::string::npos)
            continue; // somebody took the name meanwhile
        return false;
    }
    *error = "no free mount point in " + Velmora::Platform::VolumesFolder().string();
    return false;
}

FileDescriptor AttachedImage::OpenPackage(std::string* error) const
{
    std::vector<std::string> names;
    Velmora::Platform::FolderNames(mMounted.Descriptor(), &names);
    // A std::set orders the names, so packages are tried in name order whatever order the folder
    // lists them in.
    std::set<std::string> packages;
    for (const std::string& name : names)
    {
        struct stat info;
        if (IsPackageName(name) && ::fstatat(mMounted.Descriptor(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode))
            packages.insert(name);
    }
    for (const std::string& name : packages)
    {
        FileDescriptor package(
            ::openat(mMounted.Descriptor(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (package.Valid())
            return package;
    }
    *error = "the disk image holds no package at its top level";
    return FileDescriptor();
}
} // namespace Velmora::Helper
