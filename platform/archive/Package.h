#pragma once

#include <functional>
#include <string>

#include <boost/filesystem/path.hpp>

// Packages on this platform: a xar archive whose entries are paths relative to the
// install target.
namespace Velmora::Platform::Package
{
// Writes the contents of root into a new package.
bool Build(const boost::filesystem::path& root, const boost::filesystem::path& package, std::string* error);

// Installs the package's entries under target (a fixed path, resolved under the
// platform root): each bundle in it replaces the old one as a whole, each file or link
// outside bundles replaces the old one, folders outside bundles are kept, all in one
// rename each after the package was laid out beside them and flushed (StagedInstall).
// Refuses a package with anything but files, folders and links, an absolute path, a
// ".." part, or a link that leads outside the target (SafeExtractor); a refused or
// failed install leaves the target as it was. progress gets the share done, 0 to 100,
// after each entry.
bool Install(const boost::filesystem::path& package, const std::string& target,
             const std::function<void(double)>& progress, std::string* error);
} // namespace Velmora::Platform::Package
