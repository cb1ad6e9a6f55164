#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "basictools/eventsystem.h"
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

    UpdaterWindow(const std::string& sku, const std::string& server);
    ~UpdaterWindow() override;

    void closeButtonPressed() override;

    // Registers the product, starts the download and shows the window. Ends the process
    // with status 1 when the update cannot start; a release refused by its signature check
    // shows "Update failed." for a moment instead, then the application quits.
    virtual void Init();
    virtual void Terminate();

    void notify(const UpdateManager::ProductChangedEvent& event) override;
    void timerCallback() override;

    void LaunchManualInstall();

    // True once the installation completed: the product is to be started again.
    bool ShouldRelaunch() const { return mShouldRelaunch; }

private:
    const UpdateManager::ProductModel& Product() const;
    double DownloadProgress() const;
    void ShowInstallProgress();
    void ShowInstallFailed();
    void ReportMissingProduct();

    UpdaterPanel mPanel;
    SecondaryWindow mLogWindow;
    UpdateManager::UpdateManager mManager;
    bool mCloseRequested = false;
    UpdateManager::ProductKey mProductKey;
    bool mShouldRelaunch = false;
    bool mInstallStarted = false;

    JUCE_DECLARE_NON_COPYABLE(UpdaterWindow)
};
} // namespace Velmora::Updater
