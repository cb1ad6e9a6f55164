#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#include "platform/system/FileDescriptor.h"

namespace Velmora::UpdateManager
{
// Keeps a second updater away from a product while one updates it: an exclusive flock on
// "<download folder>/.updater-<SKU>.lock", held while this object lives (so, in the
// updater, for the whole run). The lock file is never removed: removing it would let two
// runs hold locks on two different files. Not inherited by programs this process starts.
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

    bool Held() const { return mFile.Valid(); }

    // ".updater-" + the SKU with every byte but letters, digits, '.', '_' and '-' written
    // as %XX, + ".lock": one file name per SKU, and never a path.
    static std::string FileName(const std::string& sku);

private:
    Platform::FileDescriptor mFile;
};
} // namespace Velmora::UpdateManager
