// Download and install orchestration of the update manager.

#include <algorithm>
#include <exception>

#include <boost/filesystem/operations.hpp>

#include "updatemanager/src/Log.h"
#include "updatemanager/src/PathExists.h"
#include "updatemanager/src/UpdateManager.h"
#include "updatemanager/src/resources/DownloadFolder.h"
#include "updatemanager/src/resources/Downloader.h"
#include "updatemanager/src/resources/InstallThread.h"
#include "updatemanager/src/resources/Installer.h"

namespace Velmora::UpdateManager
{
namespace
{
// The job never sets this state; it means the same as kStopped.
constexpr int kStoppedToo = 3;

// Creates the download folder when only its last level is missing (as root, any
// missing level) and makes sure it may be written in.
bool PrepareDownloadDirectory(const boost::filesystem::path& file)
{
    // A bare file name has no parent folder, so there is nothing to create or check.
    const boost::filesystem::path directory = file.parent_path();
    std::string error;
    if (directory.empty() || DownloadFolder::Open(directory, true, &error).Valid())
        return true;
    // The error text comes from DownloadFolder::Open through its out parameter.
    Log()->buildLog(kManagerLogCategory, eLogError, "Can't use download dir '", directory, "': ", error);
    return false;
}
} // namespace

// One polling pass. It turns each download job's state and each queued install into installer
// status, and reports every change with a ProductChangedEvent. It has to be called repeatedly, on
// the thread that drives the manager.
void UpdateManager::ProcessState()
{
    for (auto& [key, product] : mProducts)
    {
        Installer& installer = product.installer;
        const UpdateStatus before = installer.GetStatus();
        switch (before)
        {
        case kDownloadInProgress:
        {
            // The job is shared with any copies of the model, so its state is the one live source
            // for this transfer.
            DownloaderBackgrounder& job = *product.downloader;
            const int state = job.GetState();
            // An idle job has not reported anything yet, so the record stays in progress until a
            // later pass.
            if (state == DownloaderBackgrounder::kIdle)
                break;
            if (state == DownloaderBackgrounder::kDownloading)
            {
                // Progress is sent on every pass while the transfer runs, not only when it
                // changes.
                EventSource<DownloadProgressEvent>::Notify(DownloadProgressEvent{key, job.GetProgress(), false});
                break;
            }
            // Both values mean a stop, so either one leaves the download resumable in
            // kDownloadPaused.
            if (state == DownloaderBackgrounder::kStopped || state == kStoppedToo)
            {
                installer.SetStatus(kDownloadPaused);
                break;
            }
            if (state == DownloaderBackgrounder::kDownloadFailed)
            {
                installer.SetStatus(kDownloadError);
                break;
            }
            // Any other job state is left for a later pass. continue skips the change check, which
            // nothing here could trigger anyway.
            if (state != DownloaderBackgrounder::kCompleted)
                continue;
            // A file removed after its transfer ended (a cancel) has nothing to confirm.
            boost::system::error_code error;
            if (!PathExists(installer.GetFile(), error))
            {
                installer.SetStatus(kDownloadPaused);
                break;
            }
            try
            {
                // The job's digests are handed over so the installer can write its confirm file.
                installer.ConfirmDownload(job.GetDigests());
            }
            catch (const std::exception& error)
            {
                // Without its confirm file the installer would not count as complete.
                Log()->buildLog(kManagerLogCategory, eLogError, "Could not confirm the download of ",
                                installer.GetFile(), ": ", error.what());
                installer.SetStatus(kDownloadError);
                break;
            }
            // The file is kept and confirmed. The final event uses 100.0 with finished true,
            // unlike the 0-to-1 fractions sent while transferring.
            installer.SetStatus(kInstallerAvailable);
            EventSource<DownloadProgressEvent>::Notify(DownloadProgressEvent{key, 100.0, true});
            // While the download ran, UpdateProductStatus kept the old URL. Now that the status no
            // longer keeps the file, Update(key) moves the installer to the new permalink and
            // refreshes the product.
            if (product.description.permalink != installer.GetDownloadURL())
                Update(key);
            break;
        }
        case kDownloadPaused:
        case kInstallerAvailable:
            // Paused and available installers are re-evaluated against the local and latest
            // versions on every pass, so a newer release or an install made elsewhere changes
            // their status.
            installer.ComputeStatus(product.description.localVersion, product.description.version);
            break;
        case kInstallerStart:
            // The status changes before StartInstall, so the next pass does not start the same
            // install again. LaunchInstall only sets kInstallerStart, and the install begins here.
            installer.SetStatus(kInstallInProgress);
            installer.StartInstall();
            break;
        case kInstallComplete:
            // The event is sent on every pass for as long as the status stays complete.
            EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{key});
            break;
        case kOsNotSupported:
            // An unsupported product is skipped entirely, including the change check below.
            continue;
        default:
            break;
        }

        const UpdateStatus after = installer.GetStatus();
        // Each transition made above, such as in progress to paused or start to in progress, is
        // logged and announced once.
        if (after != before)
        {
            Log()->buildLog(kManagerLogCategory, eLogInfo, "State for product ", product.description.sku, " (",
                            product.description.type, ") switch from ", ToString(before), " to ", ToString(after));
            EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{key});
        }
    }
}

void UpdateManager::ProcessCompletedInstallers()
{
    // Handles at most one finished install per call. Further results wait for the next call.
    InstallThread* installThread = CSingleton<InstallThread>::getInstance();
    if (!installThread->HasOutputCommand())
        return;
    Installer* finished = installThread->PopOutputCommand();
    if (finished == nullptr)
        return;
    // A run ended by a file system error leaves the record in progress: it failed.
    if (finished->GetStatus() == kInstallInProgress)
        finished->SetStatus(kError);

    const boost::filesystem::path file = finished->GetFile();
    // The finished record is found again by its installer file. Two products with the same file
    // would resolve to the first one in key order.
    const auto owner = std::find_if(mProducts.begin(), mProducts.end(),
                                    [&file](const auto& entry) { return entry.second.installer.GetFile() == file; });
    if (owner == mProducts.end())
    {
        Log()->buildLog(kManagerLogCategory, eLogError, " Could not find product information for ", file,
                        " to process completed installer");
        return;
    }

    const UpdateStatus outcome = finished->GetStatus();
    const ProductDescription& description = owner->second.description;
    Log()->buildLog(kManagerLogCategory, eLogInfo, "Installation of ", description.name, file, " complete with status ",
                    ToString(outcome));
    // The key comes from the description's SKU and type, which ProcessProductInfo keeps equal to
    // the registry key.
    const ProductKey key(description.sku, description.type);
    EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{key});

    // The outcome is collected first. Update(key) then rescans a software product, so its status
    // reflects what is now on disk.
    finished->CollectOutcome();
    Update(key);

    // Update(key) could not remove an entry, but the key is looked up again rather than trusting
    // the old iterator.
    const auto refreshed = mProducts.find(key);
    if (refreshed == mProducts.end())
    {
        Log()->buildLog(kManagerLogCategory, eLogError, "Product '", key.first, "' disapeared after install.");
        EventSource<InstallFinishedEvent>::Notify(InstallFinishedEvent{key, false});
        return;
    }
    // A scan that can find the product confirms the install; without one, the run's own
    // outcome stands (the updater registers its product with no scanner definition).
    const bool scanConfirms = key.second == ProductType::kSoft && mScanner.HasDefinition(key.first);
    // For example, a software product with a scanner definition that reports kInstallComplete but
    // still shows kUpdateNeeded after the rescan counts as failed. Without a definition,
    // kInstallComplete alone is enough.
    const bool success =
        outcome == kInstallComplete && (!scanConfirms || refreshed->second.installer.GetStatus() == kUpToDate);
    EventSource<InstallFinishedEvent>::Notify(InstallFinishedEvent{key, success});
    Log()->buildLog(kManagerLogCategory, eLogNotice, "Install of product '", key.second, "/", key.first, "' ",
                    success ? "succeeded" : "failed or was cancelled");
}

bool UpdateManager::LaunchDownload(const ProductKey& key, bool restart)
{
    const auto found = mProducts.find(key);
    if (found == mProducts.end())
    {
        Log()->buildLog(kManagerLogCategory, eLogError, "Could not find product info for ", key.first,
                        " while launching download");
        return false;
    }
    ProductModel& product = found->second;
    Installer& installer = product.installer;
    const ProductDescription& description = product.description;

    // The verdict is recomputed from the current description, so the digest given to the job
    // matches what the installer now requires.
    const ReleaseVerdict verdict = mReleaseTrust.Verify(description, mPlatform);
    installer.RequireSha256(verdict.sha256);
    installer.SetSignedRelease(ReleaseTrust::Claimed(description, mPlatform));
    installer.ComputeStatus(description.localVersion, description.version);
    UpdateStatus status = installer.GetStatus();
    // A restart cancels first. This stops the job, deletes the partial file and its confirm file,
    // and recomputes the status, so the transfer starts from the beginning.
    if (restart)
    {
        CancelDownload(key);
        status = installer.GetStatus();
    }

    // Without a restart, only an update that is due, a paused download or a failed one can be
    // launched. Any other status is refused without being changed.
    if (!restart && status != kUpdateNeeded && status != kDownloadPaused && status != kDownloadError)
    {
        Log()->buildLog(kManagerLogCategory, eLogWarning, " Attempt to launch download for ", description.name, " (",
                        key.second, "/", key.first, ") but status is ", ToString(status));
        return false;
    }

    // The release trust refusal and the rollback check come before any folder or file work, and
    // both mark the download as failed.
    const std::string refusal = RefusalOf(key, verdict);
    if (!refusal.empty())
    {
        // Refused before any byte is fetched.
        Log()->buildLog(kManagerLogCategory, eLogError, " Download of ", description.name, " ", description.version,
                        " (", key.second, "/", key.first, ") refused: ", refusal);
        installer.SetStatus(kDownloadError);
        return false;
    }

    const boost::filesystem::path file = installer.GetFile();
    if (GetDownloadDirectory().empty())
    {
        Log()->buildLog(kManagerLogCategory, eLogError, " Download of ", description.name, " (", key.second, "/",
                        key.first, ") refused: there is no download folder (no home folder)");
        installer.SetStatus(kDownloadError);
        return false;
    }
    // A URL without a file name leaves the status unchanged, so the product does not show a
    // download error.
    if (file.empty())
    {
        Log()->buildLog(kManagerLogCategory, eLogError, " Download of ", description.name, " (", key.second, "/",
                        key.first, ") failed: its download URL '", WithoutPassword(installer.GetDownloadURL()),
                        "' names no installer file");
        return false;
    }
    if (!PrepareDownloadDirectory(file))
    {
        installer.SetStatus(kDownloadError);
        return false;
    }

    Log()->buildLog(kManagerLogCategory, eLogInfo, " Launch download for ", description.name, " (", key.second, "/",
                    key.first, ")");
    DownloaderBackgrounder::Data data;
    data.url = installer.GetDownloadURL();
    data.file = file.string();
    data.checksum = description.checksum;
    // description.size is converted to the signed 64-bit size the job expects.
    data.size = static_cast<int64_t>(description.size);
    // A non-zero starting position lets a paused download resume from the bytes already on disk.
    data.offset = static_cast<int64_t>(installer.GetStartingPosition());
    // An empty string stands for no required digest when the verdict gives none.
    data.sha256 = verdict.sha256.value_or(std::string());
    product.downloader->StartDownload(data);
    // The status changes only after the job has started, and ProcessState then polls that job.
    installer.SetStatus(kDownloadInProgress);
    return true;
}

std::string UpdateManager::RefusalOf(const ProductKey& key, const ReleaseVerdict& verdict) const
{
    // A rejected verdict gives its own reason, and the version check is not done.
    if (!verdict.accepted)
        return verdict.reason;
    const auto installed = mInstalledVersions.find(key);
    // Only the maker's signature makes a release's version worth comparing.
    if (!verdict.sha256 || installed == mInstalledVersions.end())
        return {};
    const std::string& version = mProducts.at(key).description.version;
    // Only a strictly newer release passes. For example, latest "2.1" with installed "2.1" gives
    // equal values and is refused.
    if (ProductDescription::StringVersionToInt(version) > ProductDescription::StringVersionToInt(installed->second))
        return {};
    return "release " + version + " is not newer than the installed version " + installed->second;
}

void UpdateManager::SetInstalledVersion(const ProductKey& key, const std::string& version)
{
    Log()->buildLog(kManagerLogCategory, eLogInfo, "Installed version of ", key.second, "/", key.first, ": ", version);
    // The last value set wins. It is stored even for a key that is not registered yet and is used
    // once RefusalOf sees that product.
    mInstalledVersions[key] = version;
}

bool UpdateManager::LaunchDownload(const std::string& sku, const std::string& type, bool restart)
{
    return LaunchDownload(ProductKey(sku, type), restart);
}

void UpdateManager::LaunchDownload()
{
    // Each product is tried in key order. Refusals are only logged, and no return value is
    // collected.
    for (const auto& entry : mProducts)
        LaunchDownload(entry.first, false);
}

bool UpdateManager::StopDownload(const ProductKey& key, bool wait)
{
    const auto found = mProducts.find(key);
    if (found == mProducts.end())
    {
        Log()->buildLog(kManagerLogCategory, eLogError, "Could not find product info for ", key.first,
                        " while stopping download");
        return false;
    }
    Log()->buildLog(kManagerLogCategory, eLogInfo, "Stop download for ", found->second.description.name, " (",
                    key.first, ")");
    // With wait, the call returns only after the job has stopped, as CancelDownload needs.
    found->second.downloader->StopDownload(wait);
    return true;
}

bool UpdateManager::StopDownload(const std::string& sku, const std::string& type, bool wait)
{
    return StopDownload(ProductKey(sku, type), wait);
}

bool UpdateManager::CancelDownload(const ProductKey& key)
{
    // The job is stopped and waited for before its file is removed, so no transfer writes to it
    // afterwards.
    if (!StopDownload(key, true))
        return false;
    // StopDownload has already confirmed that the key is registered, so find cannot return end
    // here.
    ProductModel& product = mProducts.find(key)->second;
    try
    {
        // No installer file, no files to remove: never delete around an empty path.
        const boost::filesystem::path file = product.installer.GetFile();
        if (!file.empty())
        {
            // The installer file and its confirm file both go, so the product does not count as
            // downloaded afterwards.
            boost::filesystem::remove(file);
            boost::filesystem::remove(product.installer.GetConfirmFile());
        }
        product.installer.ComputeStatus(product.description.localVersion, product.description.version);
    }
    catch (const std::exception&)
    {
        // A file system error from removal or from ComputeStatus is reported only through the
        // false result.
        return false;
    }
    return true;
}

bool UpdateManager::CancelDownload(const std::string& sku, const std::string& type)
{
    return CancelDownload(ProductKey(sku, type));
}

bool UpdateManager::IsDownloading(const ProductKey& key) const
{
    const auto found = mProducts.find(key);
    // This asks the job directly, so it is true only while bytes are moving, not while the
    // installer is merely marked in progress.
    return found != mProducts.end() && found->second.downloader->GetState() == DownloaderBackgrounder::kDownloading;
}

bool UpdateManager::IsDownloading(const std::string& sku, const std::string& type) const
{
    return IsDownloading(ProductKey(sku, type));
}

bool UpdateManager::LaunchInstall(const ProductKey& key, bool silent)
{
    const auto found = mProducts.find(key);
    if (found == mProducts.end())
    {
        Log()->buildLog(kManagerLogCategory, eLogWarning, "Could not find product info for ", key.first,
                        " while launching install");
        return false;
    }
    Installer& installer = found->second.installer;
    const std::string& name = found->second.description.name;
    // Only a confirmed download can be installed. A download that is paused or still running is
    // refused.
    if (installer.GetStatus() != kInstallerAvailable)
    {
        Log()->buildLog(kManagerLogCategory, eLogWarning, "Attempt to launch installer for ", name, " (", key.first,
                        ") but installer is not available.");
        return false;
    }
    Log()->buildLog(kManagerLogCategory, eLogInfo, "Launch download for ", name, " (", key.first, ")");
    installer.SetSilent(silent);
    // This only queues the install. The next ProcessState switches the record to
    // kInstallInProgress and starts it.
    installer.SetStatus(kInstallerStart);
    return true;
}

bool UpdateManager::LaunchInstall(const std::string& sku, const std::string& type, bool silent)
{
    return LaunchInstall(ProductKey(sku, type), silent);
}
} // namespace Velmora::UpdateManager
