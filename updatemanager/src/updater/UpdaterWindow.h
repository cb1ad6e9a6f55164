#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "basictools/eventsystem.h"
#include "updatemanager/src/ProductLock.h"
#include "updatemanager/src/UpdateManager.h"
#include "updatemanager/src/UpdateManagerEvent.h"
#include "updatemanager/src/updater/UpdaterPanel.h"

#include <cstdint>
#include <string>

namespace Velmora::Updater
{
// The updater's window. It owns the update manager with the one product to update and
// drives it from a 50 ms timer; status changes arrive through notify.
class UpdaterWindow : public juce::DocumentWindow,
                      public IEventListener<UpdateManager::ProductChangedEvent>,
                      public juce::Timer
{
public:
    // A plain window for diagnostics; nothing shows it.
    class SecondaryWindow : public juce::DocumentWindow
    {
    public:
        explicit SecondaryWindow(const std::string& title);
        void closeButtonPressed() override;
    };

    // installedVersion: the version of the product as installed, empty when unknown; a
    // signed release that is not newer is refused before its download.
    UpdaterWindow(const std::string& sku, const std::string& server, const std::string& installedVersion = {});
    ~UpdaterWindow() override;

    void closeButtonPressed() override;

    // Registers the product, starts the download and shows the window. Ends the process
    // with status 1 when the update cannot start; a release refused before its download
    // ends the update as a failure (see UpdateFailed). When another updater uses the same
    // installer file, the application quits at once without showing anything.
    virtual void Init();
    virtual void Terminate();

    void notify(const UpdateManager::ProductChangedEvent& event) override;
    void timerCallback() override;

    void LaunchManualInstall();

    // True once the installation completed: the product is to be started again.
    bool ShouldRelaunch() const { return mShouldRelaunch; }
    // True once the update ended with "Update failed.": the message stays on screen for a
    // few seconds, then the application quits, and the program ends with status 1.
    bool UpdateFailed() const { return mUpdateFailed; }

private:
    const UpdateManager::ProductModel& Product() const;
    double DownloadProgress() const;
    void ShowInstallProgress();
    void ShowInstallFailed();
    void ReportMissingProduct();
    void EndInFailure();
    // Takes the installer file's lock; true when another updater holds it (another product
    // whose installer has the same file name).
    bool InstallerInUseElsewhere();

    UpdaterPanel mPanel;
    SecondaryWindow mLogWindow;
    // Held until the manager (and its download) has gone.
    UpdateManager::ProductLock mInstallerLock;
    UpdateManager::UpdateManager mManager;
    bool mCloseRequested = false;
    UpdateManager::ProductKey mProductKey;
    const std::string mInstalledVersion;
    bool mShouldRelaunch = false;
    bool mInstallStarted = false;
    bool mUpdateFailed = false;

    JUCE_DECLARE_NON_COPYABLE(UpdaterWindow)
};
} // namespace Velmora::Updater
