#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#include "platform/archive/HeldFolder.h"

// Disk images on this platform: an ISO 9660 image is "attached" by laying its files,
// read-only, into the mount point, together with a marker naming the image; detaching
// removes the mount point again.
namespace Velmora::Platform::DiskImage
{
// Name of the marker file at the top of an attached mount point.
extern const char* const kAttachedMarker; // ".attached-disk-image"

// Writes the contents of folder into a new image.
bool Create(const boost::filesystem::path& folder, const boost::filesystem::path& image, std::string* error);

// Creates mountPoint (which must not exist yet) and lays the image into it, read-only.
// An image holding anything but files, folders and links that stay inside it is
// refused. The mount point is made and filled through its descriptor, so swapping it
// for a link cannot send the image's files elsewhere; an attach whose mount point was
// moved or replaced fails. On failure nothing is left in the mount point.
bool Attach(const boost::filesystem::path& image, const boost::filesystem::path& mountPoint, std::string* error);
// The same at the mount point name in the held folder parent; *mounted holds the mount
// point once attached.
bool AttachAt(const boost::filesystem::path& image, const HeldFolder& parent, const std::string& name,
              HeldFolder* mounted, std::string* error);

// True when mountPoint is a folder made by Attach.
bool IsAttached(const boost::filesystem::path& mountPoint);

// Removes a mount point made by Attach, links inside removed, never followed; refuses
// anything else.
bool Detach(const boost::filesystem::path& mountPoint, std::string* error);
} // namespace Velmora::Platform::DiskImage
