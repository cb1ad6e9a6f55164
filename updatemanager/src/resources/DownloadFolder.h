#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#include "platform/system/FileDescriptor.h"

namespace Velmora::UpdateManager
{
// The folder downloads are written in, reached once and then used through its descriptor,
// so that nothing swapped in on the way later redirects a write.
//
// As root, only a folder that nobody but root can change is used: it and every folder on
// the way from "/" belong to root and are not writable by group or others (a sticky folder
// such as /tmp may lie on the way). A root updater started with another user's HOME would
// otherwise write, and later install, what that user can swap or redirect.
namespace DownloadFolder
{
// The folder, opened for writing in it; invalid, with the reason in *error, otherwise.
// With create, a missing last level is made (as root, any missing level, root's, 0755).
Velmora::Platform::FileDescriptor Open(const boost::filesystem::path& folder, bool create, std::string* error);

// Replaces name in folder with a file holding bytes: written under a fresh temporary name
// created exclusively (never through a link), then renamed over name, so that a link or
// file left at name is replaced, not written through. False with the reason otherwise;
// no temporary file is left behind.
bool ReplaceFile(int folder, const std::string& name, const std::string& bytes, std::string* error);
} // namespace DownloadFolder
} // namespace Velmora::UpdateManager
