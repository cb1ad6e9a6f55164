#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "updatemanager/src/ProductLock.h"
#include "updatemanager/src/updater/UpdaterWindow.h"
#include "updatemanager/src/updater/lookandfeel/UpdaterLookAndFeel.h"

#include <memory>
#include <string>
#include <vector>

namespace Velmora::Updater
{
class JUCEUpdaterApplication : public juce::JUCEApplication
{
public:
    JUCEUpdaterApplication() = default;
    ~JUCEUpdaterApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;

    // Set at shutdown when the update was installed.
    static bool sShouldRelaunch;
    // Set at shutdown when the update ended with "Update failed.": the exit status is then 1.
    static bool sUpdateFailed;
    // The relaunch arguments, each enclosed in double quotes (for display).
    static std::vector<std::string> sRelaunchCommandLine;
    // The relaunch arguments exactly as given after "--" (for execv).
    static std::vector<std::string> sRelaunchArguments;

private:
    // Held from the start of the run until the application object goes.
    UpdateManager::ProductLock mProductLock;
    std::unique_ptr<UpdaterWindow> mWindow;
    std::unique_ptr<UpdaterLookAndFeel> mLookAndFeel;
};
} // namespace Velmora::Updater

namespace Velmora
{
juce::JUCEApplicationBase* juce_CreateApplication();
} // namespace Velmora
