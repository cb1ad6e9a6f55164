/*
 * Paints the updater's progress bars: the constructor makes the fill light blue, and
 * drawProgressBar lays down the background, a fill sized by progress clamped to 0..1, then any
 * text centred over both.
 */
#include "updatemanager/src/updater/lookandfeel/UpdaterLookAndFeel.h"

namespace Velmora::Updater
{
UpdaterLookAndFeel::UpdaterLookAndFeel()
{
    setColour(juce::ProgressBar::foregroundColourId, juce::Colours::lightblue);
}

UpdaterLookAndFeel::~UpdaterLookAndFeel() = default;

void UpdaterLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                                         double progress, const juce::String& textToShow)
{
    const juce::Colour background = bar.findColour(juce::ProgressBar::backgroundColourId);
    const juce::Colour foreground = bar.findColour(juce::ProgressBar::foregroundColourId);

    g.fillAll(background);

    // A negative progress stands for "not known yet" and draws an empty bar.
    const double fraction = juce::jlimit(0.0, 1.0, progress);
    g.setColour(foreground);
    // The width truncates toward zero: at width 200 and progress 0.999 the fill is 199 pixels, so
    // the bar looks full only at 1.
    g.fillRect(0, 0, static_cast<int>(width * fraction), height);

    if (textToShow.isNotEmpty())
    {
        // The text can lie over both the fill and the background, so its colour is picked to
        // contrast with both.
        g.setColour(juce::Colour::contrasting(background, foreground));
        // Text scales with the bar: a 20-pixel-high bar gets a 12-point font.
        g.setFont(static_cast<float>(height) * 0.6f);
        g.drawText(textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
}
} // namespace Velmora::Updater
