/*
 * Lays out the updater window's content and forwards its two button clicks to the callbacks it was
 * built with. SetMessage and SetProgress update the label and the bar. ShowManualInstall swaps the
 * bar for the buttons in the same band.
 */
#include "updatemanager/src/updater/UpdaterPanel.h"

namespace Velmora::Updater
{
const int UpdaterPanel::sProgressBarHeight = 30;

// mProgressBar is built on a reference to mProgress, so SetProgress only stores the value and the
// bar shows it when it repaints.
UpdaterPanel::UpdaterPanel(const juce::String& componentName, std::function<void()> launchCallback,
                           std::function<void()> quitCallback)
    : juce::Component(componentName),
      mMessageLabel("message", juce::String()),
      mProgressBar(mProgress),
      mLaunchButton("Launch Installer"),
      mQuitButton("Quit"),
      mLaunchCallback(std::move(launchCallback)),
      mQuitCallback(std::move(quitCallback))
{
    mMessageLabel.setJustificationType(juce::Justification::centred);
    mLaunchButton.addListener(this);
    mQuitButton.addListener(this);
    addAndMakeVisible(mMessageLabel);
    addAndMakeVisible(mProgressBar);
    // The buttons start hidden. ShowManualInstall makes them visible.
    addChildComponent(mLaunchButton);
    addChildComponent(mQuitButton);
}

UpdaterPanel::~UpdaterPanel()
{
    mLaunchButton.removeListener(this);
    mQuitButton.removeListener(this);
}

void UpdaterPanel::SetMessage(const std::string& message)
{
    // The text is taken as UTF-8, and listeners of the label are notified asynchronously.
    mMessageLabel.setText(juce::String::fromUTF8(message.c_str()), juce::sendNotificationAsync);
}

void UpdaterPanel::SetProgress(double progress)
{
    mProgress = progress;
}

void UpdaterPanel::ShowManualInstall(bool show, bool canLaunch)
{
    // The bar and the buttons occupy the same band, so exactly one of them is visible.
    mProgressBar.setVisible(!show);
    mLaunchButton.setVisible(show && canLaunch);
    mQuitButton.setVisible(show);
}

void UpdaterPanel::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    // For a 300 by 100 panel: barHeight is min(50, 30) = 30 and baseLine is 75. The bar spans x 10
    // to 290 and y 45 to 75. The buttons sit at y 51, x 20 and x 170.
    const int barHeight = std::min(h / 2, sProgressBarHeight);
    const int baseLine = (3 * h) / 4;

    mMessageLabel.setBounds(0, 0, w, h / 2);
    mProgressBar.setBounds(10, baseLine - barHeight, w - 20, barHeight);
    mLaunchButton.setBounds(w / 4 - 55, baseLine - 24, 110, 24);
    mQuitButton.setBounds((3 * w) / 4 - 55, baseLine - 24, 110, 24);
}

void UpdaterPanel::buttonClicked(juce::Button* button)
{
    // Either callback may be empty, in which case the click does nothing.
    if (button == &mLaunchButton && mLaunchCallback)
        mLaunchCallback();
    else if (button == &mQuitButton && mQuitCallback)
        mQuitCallback();
}
} // namespace Velmora::Updater
