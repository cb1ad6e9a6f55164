#pragma once

#include <sys/types.h>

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

// Creates mountPoint (which must not exist yet) and lays the image into it, read-only,
// under a name of its own (".NAME.attaching-…") renamed into place once whole; the marker
// names the run that asked for the attach (this process's parent).
// An image holding anything but files, folders and links is refused; a link is laid
// down as it is, wherever it leads (as "Applications -> /Applications" beside a
// package), and never followed. The mount point is made and filled through its descriptor, so swapping it
// for a link cannot send the image's files elsewhere; an attach whose mount point was
// moved or replaced fails. On failure nothing is left in the mount point.
bool Attach(const boost::filesystem::path& image, const boost::filesystem::path& mountPoint, std::string* error);
// The same at the mount point name in the held folder parent, for the run run (the
// process whose end leaves the attach stale); *mounted holds the mount point once
// attached.
bool AttachAt(const boost::filesystem::path& image, const HeldFolder& parent, const std::string& name, pid_t run,
              HeldFolder* mounted, std::string* error);

// Removes what earlier attaches at mountPoint, or at mountPoint-N, left behind: a mount
// point still being built by an attach that was killed (no attach holds it any more),
// and an attached image whose run (the process that asked for the attach) has ended.
// Only this user's are touched; errors are ignored (what cannot go stays).
void DetachStale(const boost::filesystem::path& mountPoint);
// The same for the mount point name in the held folder parent. Only folders found at
// those names are entered, never a link, and only those of this process's user.
void DetachStaleAt(const HeldFolder& parent, const std::string& name);

// True when mountPoint is a folder made by Attach.
bool IsAttached(const boost::filesystem::path& mountPoint);

// Removes a mount point made by Attach, links inside removed, never followed; refuses
// anything else. Only what belongs to the mount point's owner and lies on its file
// system is removed or entered (a folder another file system is mounted on, or another
// user's file, fails the detach and is left alone).
bool Detach(const boost::filesystem::path& mountPoint, std::string* error);
} // namespace Velmora::Platform::DiskImage
