#include "platform/archive/StagedInstall.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/system/Bundle.h"

namespace Velmora::Platform
{
const char* const StagedInstall::kStagingPrefix = ".installer-staging-";

namespace
{
bool Fail(const std::string& what, std::string* error)
{
    *error = what + ": " + std::strerror(errno);
    return false;
}

HeldFolder Duplicate(const HeldFolder& folder)
{
    std::string ignored;
    return folder.Below({}, nullptr, &ignored);
}

// A staging folder left by a killed install: this user's, and no install holds its lock.
bool IsLeftOver(const HeldFolder& folder)
{
    struct stat info;
    return ::fstat(folder.Descriptor(), &info) == 0 && info.st_uid == ::geteuid() &&
           ::flock(folder.Descriptor(), LOCK_EX | LOCK_NB) == 0;
}

void RemoveLeftOvers(const HeldFolder& destination)
{
    std::vector<std::string> names;
    if (!destination.Names(&names))
        return;
    for (const std::string& name : names)
    {
        if (name.rfind(StagedInstall::kStagingPrefix, 0) != 0)
            continue;
        std::string ignored;
        const HeldFolder staging = destination.Below({name}, nullptr, &ignored);
        if (staging.IsOpen() && IsLeftOver(staging) && staging.RemoveContents(&ignored))
            destination.RemoveFolder(name, staging, &ignored);
    }
}

// The version of the bundle name below the held folder, by the key given; empty when it
// has none. Read through the held descriptor, never through the folder's path.
std::string BundleVersion(const HeldFolder& folder, const std::string& name, const char* key)
{
    const std::unique_ptr<Bundle> bundle =
        Bundle::Create("/proc/self/fd/" + std::to_string(folder.Descriptor()) + "/" + name);
    return bundle ? bundle->GetInfoString(key).value_or(std::string()) : std::string();
}

// Compares dotted versions part by part: numerically where both parts are numbers,
// as text otherwise; a missing part counts as 0.
int CompareVersions(const std::string& a, const std::string& b)
{
    std::istringstream left(a);
    std::istringstream right(b);
    for (;;)
    {
        std::string x;
        std::string y;
        const bool moreLeft = static_cast<bool>(std::getline(left, x, '.'));
        const bool moreRight = static_cast<bool>(std::getline(right, y, '.'));
        if (!moreLeft && !moreRight)
            return 0;
        x = moreLeft ? x : "0";
        y = moreRight ? y : "0";
        const bool numbers = !x.empty() && !y.empty() && x.find_first_not_of("0123456789") == std::string::npos &&
                             y.find_first_not_of("0123456789") == std::string::npos;
        if (numbers)
        {
            x.erase(0, std::min(x.find_first_not_of('0'), x.size() - 1));
            y.erase(0, std::min(y.find_first_not_of('0'), y.size() - 1));
            if (x.size() != y.size())
                return x.size() < y.size() ? -1 : 1;
        }
        if (x != y)
            return x < y ? -1 : 1;
    }
}

// An installed bundle is only replaced by a newer one: where both name a version (by
// CFBundleVersion, else CFBundleShortVersionString), the staged one's must be greater.
bool IsNewer(const HeldFolder& staged, const HeldFolder& installed, const std::string& name, const std::string& shown,
             std::string* error)
{
    for (const char* key : {"CFBundleVersion", "CFBundleShortVersionString"})
    {
        const std::string newVersion = BundleVersion(staged, name, key);
        const std::string oldVersion = BundleVersion(installed, name, key);
        if (newVersion.empty() || oldVersion.empty())
            continue;
        if (CompareVersions(newVersion, oldVersion) > 0)
            return true;
        *error = "refused " + shown + ": its version " + newVersion + " is not newer than the installed " + oldVersion;
        return false;
    }
    return true;
}

// Moves what the staging folder holds into the destination, one rename per bundle and
// per file or link outside bundles, and can undo it.
class Placement
{
public:
    // Moves everything below from (a folder of the staging tree) into to (the matching
    // destination folder); shown names the folder in messages.
    bool Place(const HeldFolder& from, const HeldFolder& to, const std::string& shown, std::string* error)
    {
        std::vector<std::string> names;
        if (!from.Names(&names))
            return Fail("cannot list the staged " + shown, error);
        for (const std::string& name : names)
        {
            const std::string path = shown.empty() ? name : shown + "/" + name;
            struct stat staged;
            if (::fstatat(from.Descriptor(), name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0)
                return Fail("cannot read the staged " + path, error);
            const bool placed = S_ISDIR(staged.st_mode) && !IsBundleName(name)
                                    ? PlaceFolder(from, to, name, staged.st_mode & 07777, path, error)
                                    : Exchange(from, to, name, S_ISDIR(staged.st_mode), path, error);
            if (!placed)
                return false;
        }
        if (::fsync(to.Descriptor()) != 0)
            return Fail("cannot flush " + (shown.empty() ? std::string("the target") : shown), error);
        return true;
    }

    // Puts back what was there before, in the reverse order, and removes the folders made.
    void Undo()
    {
        for (auto move = mMoves.rbegin(); move != mMoves.rend(); ++move)
            ::renameat2(move->to.Descriptor(), move->name.c_str(), move->from.Descriptor(), move->name.c_str(),
                        move->exchanged ? RENAME_EXCHANGE : RENAME_NOREPLACE);
        for (auto made = mMadeFolders.rbegin(); made != mMadeFolders.rend(); ++made)
            ::unlinkat(made->first.Descriptor(), made->second.c_str(), AT_REMOVEDIR);
        mMoves.clear();
        mMadeFolders.clear();
    }

private:
    struct Move
    {
        HeldFolder from;
        HeldFolder to;
        std::string name;
        bool exchanged;
    };

    // A folder outside bundles is made in the destination when missing, kept otherwise.
    bool PlaceFolder(const HeldFolder& from, const HeldFolder& to, const std::string& name, mode_t mode,
                     const std::string& shown, std::string* error)
    {
        if (::mkdirat(to.Descriptor(), name.c_str(), mode) == 0)
            mMadeFolders.emplace_back(Duplicate(to), name);
        else if (errno != EEXIST)
            return Fail("cannot make " + shown, error);
        const HeldFolder stagedFolder = from.Below({name}, nullptr, error);
        const HeldFolder placedFolder = stagedFolder.IsOpen() ? to.Below({name}, nullptr, error) : HeldFolder();
        return placedFolder.IsOpen() && Place(stagedFolder, placedFolder, shown, error);
    }

    // One rename: exchanged with what has the name in the destination, or put where
    // nothing is. A folder does not take the place of a file or link, nor the reverse.
    bool Exchange(const HeldFolder& from, const HeldFolder& to, const std::string& name, bool folder,
                  const std::string& shown, std::string* error)
    {
        struct stat old;
        const bool exists = ::fstatat(to.Descriptor(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists && S_ISDIR(old.st_mode) != folder)
        {
            *error = "cannot replace " + shown + ": " + (folder ? "a file or link" : "a folder") + " is in the way";
            return false;
        }
        if (exists && folder && IsBundleName(name) && !IsNewer(from, to, name, shown, error))
            return false;
        if (::renameat2(from.Descriptor(), name.c_str(), to.Descriptor(), name.c_str(),
                        exists ? RENAME_EXCHANGE : RENAME_NOREPLACE) != 0)
            return Fail("cannot put " + shown + " in place", error);
        mMoves.push_back({Duplicate(from), Duplicate(to), name, exists});
        return true;
    }

    std::vector<Move> mMoves;
    std::vector<std::pair<HeldFolder, std::string>> mMadeFolders;
};
} // namespace

bool IsBundleName(const std::string& name)
{
    static const std::array<const char*, 9> kExtensions = {".app",  ".appex",  ".bundle",   ".component", ".framework",
                                                           ".kext", ".plugin", ".prefPane", ".xpc"};
    for (const char* extension : kExtensions)
    {
        const std::size_t length = std::strlen(extension);
        if (name.size() > length && name.compare(name.size() - length, length, extension) == 0)
            return true;
    }
    return false;
}

StagedInstall::StagedInstall(const HeldFolder& destination, SafeExtractor::Options options)
    : mDestination(destination), mOptions(std::move(options))
{
    mOptions.durable = true;
}

bool StagedInstall::Install(const boost::filesystem::path& package, std::string* error) const
{
    RemoveLeftOvers(mDestination);
    const std::string name = RandomName(kStagingPrefix);
    const HeldFolder staging = mDestination.MakeFolder(name, S_IRWXU, error);
    if (!staging.IsOpen())
    {
        ::unlinkat(mDestination.Descriptor(), name.c_str(), AT_REMOVEDIR); // made but not held: still empty
        return false;
    }
    Placement placement;
    // The lock is held for the whole install: while it is, the next install leaves this
    // staging folder alone.
    const bool installed = (::flock(staging.Descriptor(), LOCK_EX | LOCK_NB) == 0 ||
                            Fail("cannot lock the staging folder " + name, error)) &&
                           SafeExtractor(mOptions).ExtractInto(package, mDestination, staging, error) &&
                           placement.Place(staging, mDestination, std::string(), error);
    if (!installed)
        placement.Undo();
    std::string ignored;
    if (staging.RemoveContents(&ignored))
        mDestination.RemoveFolder(name, staging, &ignored);
    return installed;
}
} // namespace Velmora::Platform
