#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#include "platform/system/FileDescriptor.h"

namespace Velmora::UpdateManager
{
// Keeps a second updater away from a product while one updates it: an exclusive flock on
// "<download folder>/.updater-<SKU>.lock", held while this object lives (so, in the
// updater, for the whole run). The same for an installer file, which two products may
// share: "<its folder>/.updater@<file name>.lock". A lock file is never removed: removing it
// would let two runs hold locks on two different files. Not inherited by programs this
// process starts.
class ProductLock
{
public:
    enum class Outcome
    {
        kAcquired,
        kHeldByAnotherRun,
        kFailed, // the lock file cannot be made or opened; the error says why
    };

    ProductLock() = default;

    // Takes the product's lock in folder without waiting, creating the folder's last level
    // when only that is missing. The lock file must be a regular file: a link or anything
    // else in its place is refused.
    Outcome Acquire(const boost::filesystem::path& folder, const std::string& sku, std::string& error);
    // Takes the lock of the installer file (a path with a file name) in its folder, likewise.
    Outcome AcquireForInstaller(const boost::filesystem::path& installer, std::string& error);

    bool Held() const { return mFile.Valid(); }

    // ".updater-" + the SKU with every byte but letters, digits, '.', '_' and '-' written
    // as %XX, + ".lock": one file name per SKU, and never a path.
    static std::string FileName(const std::string& sku);
    // ".updater@" + the installer's file name written likewise + ".lock": never the name of
    // a product's lock.
    static std::string InstallerFileName(const std::string& installer);

private:
    Outcome AcquireFile(const boost::filesystem::path& folder, const std::string& name, std::string& error);

    Platform::FileDescriptor mFile;
};
} // namespace Velmora::UpdateManager
