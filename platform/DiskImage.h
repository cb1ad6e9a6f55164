#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

// Disk images on this platform: an ISO 9660 image is "attached" by laying its files,
// read-only, into the mount point, together with a marker naming the image; detaching
// removes the mount point again.
namespace Velmora::Platform::DiskImage
{
// Name of the marker file at the top of an attached mount point.
extern const char* const kAttachedMarker;  // ".attached-disk-image"

// Writes the contents of folder into a new image.
bool Create(const boost::filesystem::path& folder, const boost::filesystem::path& image, std::string* error);

// Creates mountPoint (which must not exist yet) and lays the image into it. On failure
// nothing is left at mountPoint.
bool Attach(const boost::filesystem::path& image, const boost::filesystem::path& mountPoint, std::string* error);

// True when mountPoint is a folder made by Attach.
bool IsAttached(const boost::filesystem::path& mountPoint);

// Removes a mount point made by Attach; refuses anything else.
bool Detach(const boost::filesystem::path& mountPoint, std::string* error);
}  // namespace Velmora::Platform::DiskImage
