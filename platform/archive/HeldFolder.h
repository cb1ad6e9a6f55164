#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "platform/system/FileDescriptor.h"

namespace Velmora::Platform
{
// Names of a path below a folder, joined by "/" as messages show them.
std::string JoinNames(const std::vector<std::string>& names);

// prefix followed by 12 random hexadecimal digits: a name for a folder of one run.
std::string RandomName(const std::string& prefix);

// A folder held open by its descriptor. What lies below it is reached one name at a
// time from that descriptor and never through a link, so neither moving the folder
// nor swapping a link in for one of its parts can redirect work done below it.
class HeldFolder
{
public:
    HeldFolder() = default;

    // Opens the folder at path; the path names the place to work in, so links in it
    // are followed this once. Not open, with the reason in *error, on failure.
    static HeldFolder Open(const boost::filesystem::path& folder, std::string* error);
    // Holds a folder the caller opened already.
    static HeldFolder Hold(FileDescriptor folder) { return HeldFolder(std::move(folder)); }

    bool IsOpen() const { return mDescriptor.Valid(); }
    int Descriptor() const { return mDescriptor.Get(); }

    // The folder reached through names, each one below the last; none may be a link.
    // With created set, missing folders are made (mode 0755 less the umask) and the
    // names of each made folder are added to *created.
    HeldFolder Below(const std::vector<std::string>& names, std::vector<std::vector<std::string>>* created,
                     std::string* error) const;

    // Makes a new, empty folder name here (refused when anything has that name) and
    // holds it. Refused as well when what is then found there was not made by this
    // process's user: another user raced a folder of their own in.
    HeldFolder MakeFolder(const std::string& name, mode_t mode, std::string* error) const;

    // True when name here is, right now, the very folder held by folder.
    bool Holds(const std::string& name, const HeldFolder& folder) const;

    // The names in this folder ("." and ".." left out); false when it cannot be read.
    bool Names(std::vector<std::string>* names) const;

    // Removes everything below this folder; links are removed, never followed.
    bool RemoveContents(std::string* error) const;

    // As RemoveContents, but only what belongs to this folder's owner and lies on its file
    // system: anything else (another user's file, a file system mounted inside) is neither
    // removed nor entered, and the removal fails, having removed nothing unless what is
    // below changed while it ran.
    bool RemoveOwnContents(std::string* error) const;

    // Removes the empty folder name here if it is still the one held by folder.
    bool RemoveFolder(const std::string& name, const HeldFolder& folder, std::string* error) const;

private:
    explicit HeldFolder(FileDescriptor descriptor) : mDescriptor(std::move(descriptor)) {}

    FileDescriptor mDescriptor;
};
} // namespace Velmora::Platform
