#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>

namespace Velmora::Updater
{
// Content of the updater window: a message line over a band that holds either the
// progress bar or, after a failed installation, the "Launch Installer" and "Quit" buttons.
class UpdaterPanel : public juce::Component, public juce::Button::Listener
{
public:
    static const int sProgressBarHeight;

    UpdaterPanel(const juce::String& componentName, std::function<void()> launchCallback,
                 std::function<void()> quitCallback);
    ~UpdaterPanel() override;

    void SetMessage(const std::string& message);
    // Values outside 0..1 are kept as given; the look and feel clamps them when drawing.
    void SetProgress(double progress);
    // Shows the buttons in place of the progress bar, or the bar again; the
    // "Launch Installer" button only when there is an installer to launch.
    void ShowManualInstall(bool show, bool canLaunch = true);

    void resized() override;
    void buttonClicked(juce::Button* button) override;

private:
    double mProgress = 0.0;
    juce::Label mMessageLabel;
    juce::ProgressBar mProgressBar;
    juce::TextButton mLaunchButton;
    juce::TextButton mQuitButton;
    std::function<void()> mLaunchCallback;
    std::function<void()> mQuitCallback;

    JUCE_DECLARE_NON_COPYABLE(UpdaterPanel)
};
} // namespace Velmora::Updater
