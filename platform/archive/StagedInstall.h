#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#include "platform/archive/HeldFolder.h"
#include "platform/archive/SafeExtractor.h"

namespace Velmora::Platform
{
// Installs a package below a held destination so that each bundle in it (a folder
// named *.app, *.framework, *.bundle, *.plugin, ...) is at every instant wholly the old
// one or wholly the new one, and so is each file or link outside a bundle.
//
// The package is checked and laid into a staging folder made at the top of the
// destination (same file system, this process's user's, closed to others) and flushed
// to disk. Then each bundle, and each file or link outside bundles, is put in place
// with one rename, exchanged with the old one where there is one (the old one lands in
// the staging folder); folders outside bundles are made where missing and kept where
// they are. The staging folder, with the old copies, is removed last. On any failure
// what was put in place is exchanged back and the staging folder removed, so the
// destination is as it was. A staging folder that an install killed on the way left
// behind (no install holds its lock any more) is removed by the next install.
class StagedInstall
{
public:
    // The start of a staging folder's name.
    static const char* const kStagingPrefix; // ".installer-staging-"

    // options.durable is set: the staged files are flushed before they are put in place.
    StagedInstall(const HeldFolder& destination, SafeExtractor::Options options);

    // False, with the reason in *error, when the package was refused or not installed.
    bool Install(const boost::filesystem::path& package, std::string* error) const;

private:
    const HeldFolder& mDestination;
    SafeExtractor::Options mOptions;
};

// True when a folder of this name is a bundle, replaced as a whole by an install.
bool IsBundleName(const std::string& name);
} // namespace Velmora::Platform
