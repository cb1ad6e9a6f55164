#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "platform/ArchiveWriter.h"

namespace Velmora::Platform
{
// Lays the entries of an archive into a destination folder.
//
// Every entry is checked before anything is written: an absolute path, a ".." part, a
// hard link that leaves the archive, a reserved top-level name, or (unless links may
// leave) a symbolic link whose target leaves the destination refuses the whole archive.
// Writing never goes through a link already on disk, existing files are replaced, and
// set-id bits are not restored.
class SafeExtractor
{
public:
    struct Options
    {
        ArchiveFormat format = ArchiveFormat::kPackage;
        bool linksMayLeave = false;
        std::vector<std::string> reservedNames;           // refused at the top level
        std::function<void(double percent)> progress;  // after each entry, 0 to 100
    };

    explicit SafeExtractor(Options options) : mOptions(std::move(options)) {}

    // False with the reason in *error. A refused archive leaves the destination as it
    // was; a failure while writing may leave part of the entries written.
    bool Extract(const boost::filesystem::path& archivePath, const boost::filesystem::path& destination,
                 std::string* error) const;

private:
    struct Plan
    {
        unsigned long long totalBytes = 0;
        std::size_t entries = 0;
    };

    bool Check(const boost::filesystem::path& archivePath, Plan* plan, std::string* error) const;
    bool Write(const boost::filesystem::path& archivePath, const boost::filesystem::path& destination,
               const Plan& plan, std::string* error) const;
    bool CheckEntry(const std::string& name, const char* symlink, const char* hardlink, std::string* error) const;

    Options mOptions;
};
}  // namespace Velmora::Platform
