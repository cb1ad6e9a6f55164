#pragma once

#include <string>

#include "platform/archive/HeldFolder.h"
#include "platform/system/FileDescriptor.h"

namespace Velmora::Helper
{
// Root's copy of a disk image, attached by root under a mount point of root's in the
// volumes folder, and detached (the mount point removed) when this goes.
class AttachedImage
{
public:
    // The mount point's first name; later ones add "-1", "-2" ...
    static const char* const kMountPointName; // "updatemanager"

    AttachedImage() = default;
    ~AttachedImage();
    AttachedImage(const AttachedImage&) = delete;
    AttachedImage& operator=(const AttachedImage&) = delete;

    // Attaches the image file open as image, for this process. The volumes folder is made
    // (root's, 0755) when missing and must be root's, either closed to others or sticky.
    // Root's mount points that a process which has ended left there are removed first
    // (DiskImage::DetachStaleAt). The first free name is used: anything found at a name,
    // a link that leads nowhere included, is skipped and left alone. False with the
    // reason in *error.
    bool Attach(int image, std::string* error);

    // The first package (by name) at the top of the volume, a regular file opened for
    // reading; invalid with the reason in *error when there is none.
    Velmora::Platform::FileDescriptor OpenPackage(std::string* error) const;

private:
    Velmora::Platform::HeldFolder mVolumes;
    Velmora::Platform::HeldFolder mMounted;
    std::string mName;
};
} // namespace Velmora::Helper
