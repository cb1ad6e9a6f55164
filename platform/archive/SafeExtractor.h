#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "platform/archive/ArchiveWriter.h"
#include "platform/archive/HeldFolder.h"

namespace Velmora::Platform
{
// Lays the entries of an archive into a destination folder.
//
// Archives hold files, folders and links only. Every entry is checked before anything
// is written: another kind of entry (a device, a pipe, a socket), an absolute path, a
// ".." part, a path through a link, a reserved top-level name, a control character in
// a name or link, a file without a declared size, a hard link to anything but a file
// the archive wrote before it, or a symbolic link that leads outside the destination
// refuses the whole archive, and so does an archive whose declared sizes add up to more
// than the free space (as others than root see it) less a reserve of 1% of the file
// system (at most 64 MiB). Writing stops at the first file that grows beyond its
// declared size. Where a link leads is worked out through the
// links the archive brings and those already below the destination.
//
// All writing is done from the held destination one name at a time, never through a
// link; existing files are replaced, existing folders kept, and set-id bits are not
// restored.
class SafeExtractor
{
public:
    struct Options
    {
        ArchiveFormat format = ArchiveFormat::kPackage;
        bool readOnly = false;                        // what is written loses its write bits
        std::vector<std::string> reservedNames;       // refused at the top level
        std::function<void(double percent)> progress; // after each entry, 0 to 100
        bool durable = false;                         // what is written is on disk when Extract returns
        // A link may lead anywhere: it is laid down as a link and never followed (nothing
        // is written through it; entries below it are still refused). For attached images.
        bool linksMayLeave = false;
    };

    explicit SafeExtractor(Options options) : mOptions(std::move(options)) {}

    // False with the reason in *error. A refused archive leaves the destination as it
    // was; a failure while writing may leave part of the entries written.
    bool Extract(const boost::filesystem::path& archivePath, const boost::filesystem::path& destination,
                 std::string* error) const;
    bool Extract(const boost::filesystem::path& archivePath, const HeldFolder& destination, std::string* error) const;

    // Checks the archive against destination as Extract does, but lays its entries into
    // staging, an empty folder, from where they are to be moved into destination. A
    // failure may leave part of the entries in staging, never anything in destination.
    bool ExtractInto(const boost::filesystem::path& archivePath, const HeldFolder& destination,
                     const HeldFolder& staging, std::string* error) const;

private:
    struct Plan
    {
        unsigned long long totalBytes = 0;
        std::size_t entries = 0;
    };

    bool Check(const boost::filesystem::path& archivePath, const HeldFolder& destination, Plan* plan,
               std::string* error) const;
    // True when the file system of writeInto has room for the planned bytes and a reserve.
    static bool HasRoom(const HeldFolder& writeInto, const Plan& plan, std::string* error);
    // Checks each entry again against checkedAgainst and writes it below writeInto.
    bool Write(const boost::filesystem::path& archivePath, const HeldFolder& checkedAgainst,
               const HeldFolder& writeInto, const Plan& plan, std::string* error) const;

    Options mOptions;
};
} // namespace Velmora::Platform
