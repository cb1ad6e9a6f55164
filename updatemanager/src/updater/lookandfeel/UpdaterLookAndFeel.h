#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Velmora::Updater
{
// Application-wide look: a flat, light blue progress bar with a centred text.
class UpdaterLookAndFeel : public juce::LookAndFeel_V3
{
public:
    UpdaterLookAndFeel();
    ~UpdaterLookAndFeel() override;

    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height, double progress,
                         const juce::String& textToShow) override;
};
} // namespace Velmora::Updater
