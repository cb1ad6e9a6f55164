#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include <boost/filesystem/path.hpp>

#include "platform/system/FileDescriptor.h"

// What the root side reads, runs and writes, reached only where nobody but root can
// change it, and only through held descriptors.
//
// A folder is trusted when it and every folder on the way from "/" belong to root and
// cannot be written by group or others. A folder on the way (not the last) may be
// writable by all when it is sticky, like /tmp: then only root can rename or remove
// root's entries in it. A link on the way is followed only when root owns it.
// Below a trusted folder, nothing is reached through a link.
namespace Velmora::Platform::TrustedFiles
{
// The trusted folder at an absolute path, opened for reading; invalid, with the reason
// in *error, otherwise. With create, missing folders are made: root's, 0755 whatever
// the umask.
FileDescriptor OpenFolder(const boost::filesystem::path& absolute, bool create, std::string* error);

// A regular file of root's that group and others cannot write, in a trusted folder
// (a program root may run), opened for reading.
FileDescriptor OpenFile(const boost::filesystem::path& absolute, std::string* error);

// The regular file name directly in folder, opened for reading without following a
// link; invalid when there is none.
FileDescriptor OpenEntry(int folder, const std::string& name);

// True when the open file belongs to root and group and others cannot write it.
bool OnlyRootCanChange(int file);

// Replaces name in folder with a new file of root's with mode, filled by write (which
// gets the new file's descriptor): written under a temporary name created exclusively,
// then renamed over name. False with the reason otherwise; nothing is left behind.
bool ReplaceEntry(int folder, const std::string& name, mode_t mode, const std::function<bool(int)>& write,
                  std::string* error);
} // namespace Velmora::Platform::TrustedFiles
