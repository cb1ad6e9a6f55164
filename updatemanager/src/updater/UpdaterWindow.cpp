/*
 * Drives one product's update through an UpdateManager. Init registers the product and checks its
 * status. It then installs a ready installer, quits when another updater holds the installer, or
 * starts the download. After that, a 50 ms timer pumps the manager and polls the status, while
 * notify reacts to product-change events. The two share mInstallStarted, so a failure after the
 * install was asked for offers a manual install; before that it ends in "Update failed.". Init
 * must run after construction, and the destructor stops the timer and removes the listener.
 */
#include "updatemanager/src/updater/UpdaterWindow.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "updatemanager/src/Log.h"
#include "updatemanager/src/PathExists.h"

namespace Velmora::Updater
{
using namespace Velmora::UpdateManager;

namespace
{
const std::string kDownloading = "Downloading latest version...";
const std::string kInstalling = "Install in progress...";
const std::string kInstallFailed = "Install failed.";
const std::string kUpdateFailed = "Update failed.";

// How long "Update failed." stays on screen before the application quits.
constexpr int kFailureShownMs = 3000;
} // namespace

UpdaterWindow::SecondaryWindow::SecondaryWindow(const std::string& title)
    : juce::DocumentWindow(title, juce::Colours::white, juce::DocumentWindow::allButtons, true)
{
}

// The secondary window is only hidden, so it can be shown again.
void UpdaterWindow::SecondaryWindow::closeButtonPressed()
{
    setVisible(false);
}

// The panel's Launch button runs LaunchManualInstall and its Quit button quits. An empty server
// falls back to the production server.
UpdaterWindow::UpdaterWindow(const std::string& sku, const std::string& server, const std::string& installedVersion)
    : juce::DocumentWindow("Auto Update", juce::Colours::lightgrey, juce::DocumentWindow::closeButton, true),
      mPanel(
          "main", [this] { LaunchManualInstall(); }, [this] { closeButtonPressed(); }),
      mLogWindow("Log window"),
      mManager("", server.empty() ? Velmora::UpdateManager::kProdServer : server,
               Velmora::UpdateManager::UpdateManager::kNativePlatform),
      mProductKey(sku, ProductType::kSoft),
      mInstalledVersion(installedVersion)
{
}

UpdaterWindow::~UpdaterWindow()
{
    Terminate();
}

void UpdaterWindow::closeButtonPressed()
{
    juce::JUCEApplicationBase::quit();
}

void UpdaterWindow::Init()
{
    mPanel.setBounds(0, 0, 300, 100);
    // The product starts at "0.0" and takes the bundle's version when one was found.
    mManager.AddProduct(mProductKey, "0.0");
    if (!mInstalledVersion.empty())
        mManager.SetInstalledVersion(mProductKey, mInstalledVersion);
    // The listener is registered before any download or install is launched, so their status
    // changes reach notify.
    mManager.EventSource<ProductChangedEvent>::AddListener(this);

    bool refused = false;
    try
    {
        // A product lookup that throws std::out_of_range ends the process with status 1 through
        // the catch below.
        const UpdateStatus status = Product().installer.GetStatus();
        // These statuses exit with status 1 before any window is shown.
        if (status == kUnknown || status == kOsNotSupported || status == kError)
            std::exit(1);
        // Another updater holds this installer, so this run quits at once.
        if (InstallerInUseElsewhere())
        {
            closeButtonPressed();
            return;
        }
        if (status == kInstallerAvailable)
        {
            // An earlier run left the verified installer with its confirm file: install it.
            mInstallStarted = mManager.LaunchInstall(mProductKey, true);
            if (!mInstallStarted)
                std::exit(1);
            mPanel.SetMessage(kInstalling);
            mPanel.SetProgress(-1.0);
        }
        else
        {
            // What an earlier run downloaded is resumed; the job checks every byte of it again.
            if (!mManager.LaunchDownload(mProductKey, false))
            {
                // A release that fails its signature check is refused with a download error.
                if (Product().installer.GetStatus() != kDownloadError)
                    std::exit(1);
                // A refused download still shows the window, so "Update failed." can be read
                // before the delayed quit.
                refused = true;
            }
            if (!refused)
                mPanel.SetMessage(kDownloading);
        }
    }
    catch (const std::out_of_range&)
    {
        std::exit(1);
    }

    setUsingNativeTitleBar(true);
    centreWithSize(mPanel.getWidth(), mPanel.getHeight());
    setVisible(true);
    // The panel is a member: the window shows it without taking ownership.
    setContentNonOwned(&mPanel, true);
    toFront(true);
    setAlwaysOnTop(true);
    // The window is already visible here, so EndInFailure's message is seen.
    if (refused)
    {
        EndInFailure();
        return;
    }
    // Polling starts only for a run that did not end in failure.
    startTimer(50);
}

void UpdaterWindow::Terminate()
{
    // The timer is stopped first, so no callback runs after the listener is removed.
    stopTimer();
    mManager.EventSource<ProductChangedEvent>::RemoveListener(this);
}

void UpdaterWindow::timerCallback()
{
    // The manager is pumped on every tick, and the status is read after that.
    mManager.ProcessState();
    mManager.ProcessCompletedInstallers();

    try
    {
        switch (Product().installer.GetStatus())
        {
        case kDownloadInProgress:
            mPanel.SetProgress(DownloadProgress());
            break;
        // kUpdateNeeded after the install was asked for means the installer has gone, so the
        // install failed.
        case kUpdateNeeded:
            if (mInstallStarted)
                ShowInstallFailed();
            break;
        case kDownloadError:
        case kError:
            if (mInstallStarted)
                ShowInstallFailed();
            else
                EndInFailure();
            break;
        case kInstallInProgress:
            ShowInstallProgress();
            break;
        default:
            break;
        }
    }
    catch (const std::out_of_range&)
    {
        ReportMissingProduct();
    }

    // Set by notify on kInstallComplete, the quit is asked for again on every tick.
    if (mCloseRequested)
        closeButtonPressed();
}

void UpdaterWindow::notify(const ProductChangedEvent&)
{
    try
    {
        const UpdateStatus status = Product().installer.GetStatus();
        switch (status)
        {
        // Before any install, kUpdateNeeded falls through and is shown as a download in progress.
        case kUpdateNeeded:
            // After the install was asked for, the installer has vanished: the install failed.
            if (mInstallStarted)
            {
                mPanel.SetProgress(0.0);
                ShowInstallFailed();
                break;
            }
            [[fallthrough]];
        case kDownloadInProgress:
            mPanel.SetMessage(kDownloading);
            mPanel.SetProgress(DownloadProgress());
            break;
        case kDownloadPaused:
            // The download job has waited out what outage it could: the update ends.
            EndInFailure();
            break;
        case kDownloadError:
        case kError:
            mPanel.SetProgress(0.0);
            if (mInstallStarted)
                ShowInstallFailed();
            else
                EndInFailure();
            break;
        case kInstallerAvailable:
            if (!mInstallStarted)
            {
                // The flag is set before the launch, so a repeated kInstallerAvailable event does
                // not launch a second install.
                mInstallStarted = true;
                mManager.LaunchInstall(mProductKey, true);
                mPanel.SetMessage(kInstalling);
                // Drawn as an empty bar until the install reports its progress.
                mPanel.SetProgress(-1.0);
            }
            break;
        case kInstallInProgress:
            mPanel.SetMessage(kInstalling);
            ShowInstallProgress();
            break;
        case kInstallComplete:
            // On completion the download is cancelled, a relaunch is marked and the application
            // quits.
            mManager.CancelDownload(mProductKey);
            mShouldRelaunch = true;
            mCloseRequested = true;
            closeButtonPressed();
            break;
        default:
            // Any other status is only printed, as its integer value.
            std::cout << "Update status not handled: " << static_cast<int>(status) << std::flush;
            break;
        }
    }
    catch (const std::out_of_range&)
    {
        ReportMissingProduct();
    }
}

void UpdaterWindow::LaunchManualInstall()
{
    // The install is asked for with false, unlike the automatic one. When it starts, the window
    // stops staying on top.
    mManager.Update(mProductKey);
    if (mManager.LaunchInstall(mProductKey, false))
        setAlwaysOnTop(false);
}

const ProductModel& UpdaterWindow::Product() const
{
    return mManager.GetProduct(mProductKey);
}

double UpdaterWindow::DownloadProgress() const
{
    return Product().downloader->GetProgress();
}

void UpdaterWindow::ShowInstallProgress()
{
    const double progress = Product().installer.GetProgress();
    // A negative install progress is not shown, so the bar keeps its previous value.
    if (progress >= 0.0)
        mPanel.SetProgress(progress);
}

void UpdaterWindow::ShowInstallFailed()
{
    mPanel.SetMessage(kInstallFailed);
    // Without an installer file there is nothing to open by hand: only Quit is offered.
    boost::system::error_code error;
    // The Launch Installer button is shown only if the installer file exists.
    mPanel.ShowManualInstall(true, PathExists(Product().installer.GetFile(), error));
}

void UpdaterWindow::ReportMissingProduct()
{
    std::cout << "Error: Product " << mProductKey.first << " not found" << std::flush;
    EndInFailure();
}

bool UpdaterWindow::InstallerInUseElsewhere()
{
    const boost::filesystem::path file = Product().installer.GetFile();
    // Without an installer file yet, there is nothing to lock.
    if (file.empty())
        return false;
    std::string error;
    // mInstallerLock is a member, so a lock it acquires lasts as long as the window.
    switch (mInstallerLock.AcquireForInstaller(file, error))
    {
    case ProductLock::Outcome::kAcquired:
        return false;
    case ProductLock::Outcome::kHeldByAnotherRun:
        Log()->buildLog(kManagerLogCategory, eLogNotice, "Another updater is using ", file.string(), ": this one ends");
        return true;
    case ProductLock::Outcome::kFailed:
        // A lock that cannot be taken does not stop the update.
        Log()->buildLog(kManagerLogCategory, eLogWarning, "Running without the installer's lock: ", error);
        return false;
    }
    return false;
}

void UpdaterWindow::EndInFailure()
{
    // The message and the empty bar are set on every call, but the timer stop and the delayed quit
    // happen only once.
    mPanel.SetProgress(0.0);
    mPanel.SetMessage(kUpdateFailed);
    if (mUpdateFailed)
        return;
    mUpdateFailed = true;
    // Nothing is left to drive: the user reads why the update ends, then the application quits.
    stopTimer();
    // The SafePointer becomes null if the window is deleted during the delay, so the delayed call
    // then does nothing.
    juce::Component::SafePointer<UpdaterWindow> window(this);
    juce::Timer::callAfterDelay(kFailureShownMs, [window] {
        if (window != nullptr)
            window->closeButtonPressed();
    });
}
} // namespace Velmora::Updater
