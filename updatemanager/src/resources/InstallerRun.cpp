// The install run of an installer record: hand a disk image to the helper tool to
// install silently, or mount it, open its package for the user and unmount.
#include <string>

#include <boost/filesystem.hpp>

#include "basictools/logger/CLog.h"
#include "platform/archive/DiskImage.h"
#include "platform/protocol/HelperProtocol.h"
#include "platform/system/PlatformPaths.h"
#include "updatemanager/src/Log.h"
#include "updatemanager/src/resources/Command.h"
#include "updatemanager/src/resources/Installer.h"

namespace fs = boost::filesystem;

namespace Velmora::UpdateManager
{
namespace
{
// Base name of the mount point; FindAvailableVolume appends "-1", "-2" and so on while a name is
// taken.
const char* const kVolumeBase = "/Volumes/updatemanager";
const char* const kPackageExtension = "pkg";
const char* const kHdiutil = "/usr/bin/hdiutil";
const char* const kUmount = "umount";
const char* const kOpen = "/usr/bin/open";
} // namespace

bool HasExtensionPredicate::operator()(const fs::directory_entry& entry) const
{
    boost::system::error_code error;
    // entry.status follows links, so a link to a regular file counts; a status error makes the
    // test false instead of throwing.
    if (!fs::is_regular_file(entry.status(error)))
        return false;
    const std::string path = entry.path().string();
    // The text after the last dot is compared whole: "Installer.pkg" matches "pkg", while
    // "Installer.pkg.bak" compares "bak" and does not.
    const std::string::size_type dot = path.rfind('.');
    const bool matches = dot != std::string::npos && path.compare(dot + 1, std::string::npos, mExtension) == 0;
    Log()->buildLog("install", eLogDebug, path, matches ? " has " : " does not have ", " the extension ", mExtension);
    return matches;
}

void Installer::Run()
{
    Log()->buildLog("install", eLogInfo, "Run ", mFile.string());
    // Progress goes back to its initial -1 at the start of every run.
    mProgress.store(-1.0);
    // Set before any outcome is stored, so that ComputeStatus keeps a kInstallComplete status
    // until CollectOutcome clears this flag.
    mOutcomePending.store(true);
    fs::path mountPoint;
    bool mounted = false;
    try
    {
        // A missing installer counts as the update being needed again, not as an error.
        if (!fs::exists(mFile))
        {
            Log()->buildLog("install", eLogError, mFile, " does not exist");
            SetStatus(kUpdateNeeded);
            return;
        }

        // Only a silent run of a disk image takes this branch; a silent run of any other file
        // reaches OpenInstaller below, which also goes through the helper.
        if (mSilent && mFile.extension().string() == HelperProtocol::kDiskImageExtension)
        {
            // Root attaches and installs a copy of its own: nothing is mounted here.
            const bool installed = InstallImageWithPrivileges();
            if (!installed)
                Log()->buildLog("install", eLogError, "Error during install of ", mFile.string());
            SetStatus(installed ? kInstallComplete : kError);
            return;
        }

        fs::path pathToInstall = mFile;
        // A file that is not a disk image is opened as it is, with no mounting.
        if (mFile.extension().string() == HelperProtocol::kDiskImageExtension)
        {
            // What an earlier run that was killed left attached would take the name.
            Platform::DiskImage::DetachStale(Platform::UnderPlatformRoot(kVolumeBase));
            // The name is chosen after DetachStale has run, so a name it frees can be used again.
            mountPoint = FindAvailableVolume(Platform::UnderPlatformRoot(kVolumeBase));
            mounted = MountVolume(mFile, mountPoint);
            // When mounting fails, pathToInstall is still the image itself, so the user is shown
            // the dmg.
            if (mounted)
                pathToInstall = FindFileWithExtension(mountPoint, kPackageExtension);
            else
                Log()->buildLog("install", eLogInfo, mountPoint,
                                " has not been mounted. Opening the dmg so that the user can install anyway.");
        }

        // An empty path, as when the volume holds no package, fails the install without opening
        // anything.
        const bool installed =
            !pathToInstall.empty() && fs::exists(pathToInstall) && OpenInstaller(pathToInstall.string(), mSilent);
        if (!installed)
            Log()->buildLog("install", eLogError, "Error during install of ", mFile.string());
        // The outcome is told only once the volume is gone, so that nobody removes a mounted image.
        if (mounted)
            UnmountVolume(mountPoint);
        SetStatus(installed ? kInstallComplete : kError);
    }
    catch (const fs::filesystem_error& error)
    {
        Log()->buildLog("install", eLogError, "Failed to run installer: ", error.what());
        // The volume is unmounted on a filesystem error as well, so a throwing check does not
        // leave the image attached.
        if (mounted)
            UnmountVolume(mountPoint);
    }
}

fs::path Installer::FindAvailableVolume(const fs::path& base)
{
    // A link is a taken name too, even one that leads nowhere.
    const auto taken = [](const fs::path& path) {
        boost::system::error_code error;
        // symlink_status does not follow links, so a dangling link still shows as taken; a lookup
        // error gives a status other than file_not_found and also counts as taken.
        return fs::symlink_status(path, error).type() != fs::file_not_found;
    };
    fs::path candidate = base;
    // For example, with the base and base-1 both taken, the result is base-2.
    for (unsigned long long n = 1; taken(candidate); ++n)
        candidate = fs::path(base.string() + "-" + std::to_string(n));
    return candidate;
}

bool Installer::MountVolume(const fs::path& image, const fs::path& mountPoint)
{
    Log()->buildLog("install", eLogInfo, "Mounting installer.");
    try
    {
        if (!fs::is_regular_file(image))
        {
            Log()->buildLog("install", eLogError, image, " is not a valid file and cannot be mounted");
            return false;
        }
        // An existing path at the mount point is refused rather than mounted over.
        if (fs::exists(mountPoint))
        {
            Log()->buildLog("install", eLogError, "The target directory ", mountPoint, " already exists ");
            return false;
        }

        Command command(Platform::StandInFor(kHdiutil));
        command.Arg("attach").Arg(image.string()).Arg("-mountpoint").Arg(mountPoint.string());
        Log()->buildLog("install", eLogDebug, command.Text());
        const int rc = command.Run();
        Log()->buildLog("install", eLogDebug, "Returned ", rc);

        // Success needs both a zero return code and the mount point present afterwards.
        if (rc != 0 || !fs::exists(mountPoint))
        {
            Log()->buildLog("install", eLogError, "Failed to mount ", mountPoint, " (returned ", rc, ")");
            return false;
        }
        Log()->buildLog("install", eLogDebug, mountPoint, " has been succesfully mounted.");
        return true;
    }
    catch (const fs::filesystem_error& error)
    {
        Log()->buildLog("install", eLogError, "Failed to mount volume for installer: ", error.what());
        return false;
    }
}

void Installer::UnmountVolume(const fs::path& mountPoint)
{
    try
    {
        if (!fs::exists(mountPoint))
        {
            Log()->buildLog("install", eLogError, "Cannot unmount ", mountPoint,
                            " because the directory does not exist");
            return;
        }

        // -f forces the unmount even while files on the volume are still open.
        const int rc = Command(Platform::StandInFor(kUmount)).Arg("-f").Arg(mountPoint.string()).Run();
        // Success needs a zero return code and the mount point gone.
        if (rc != 0 || fs::exists(mountPoint))
            Log()->buildLog("install", eLogError, "Could not unmount ", mountPoint, " (returned ", rc, ")");
        else
            Log()->buildLog("install", eLogDebug, mountPoint, " unmounted succesfully");
    }
    catch (const fs::filesystem_error& error)
    {
        Log()->buildLog("install", eLogError, "Failed to unmount", mountPoint, ": ", error.what());
    }
}

fs::path Installer::FindFileWithExtension(const fs::path& directory, const std::string& extension) const
{
    try
    {
        if (!fs::exists(directory))
            return fs::path();
        const HasExtensionPredicate hasExtension(extension);
        // Only the top level is searched, and the first match in iteration order is returned; that
        // order is not sorted.
        for (const fs::directory_entry& entry : fs::directory_iterator(directory))
        {
            if (hasExtension(entry))
                return entry.path();
        }
        return fs::path();
    }
    catch (const fs::filesystem_error& error)
    {
        Log()->buildLog(kManagerLogCategory, eLogError, "Error when trying to find file with extension ", extension,
                        " in directory ", directory, " : ", error.what());
        return fs::path();
    }
}

bool Installer::OpenInstaller(const std::string& path, bool silent) const
{
    Log()->buildLog("install", eLogInfo, "Open", silent ? " silent" : "", " installer ", path);
    // Silently, the package path is appended to the helper's installer command and the helper's
    // answer is the result.
    if (silent)
        return ExecuteWithPriviledges(HelperProtocol::kInstallerCommand + path);

    // -W waits until the application that opens the file has quit.
    Command(Platform::StandInFor(kOpen)).Arg("-W").Arg(path).Run();
    // The exit status of open is not consulted: a non-silent open counts as installed.
    return true;
}
} // namespace Velmora::UpdateManager
