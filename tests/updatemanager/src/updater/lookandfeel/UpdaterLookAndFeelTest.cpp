/*
 * Checks how UpdaterLookAndFeel paints a juce::ProgressBar by rendering it into an off-screen
 * image and counting pixels. The fixture attaches the look and feel to a bar when it is built and
 * detaches it when it is torn down. Draw paints one frame at a given progress and text, and Count
 * tallies exact colour matches in a column range. A parameterised suite checks the filled width
 * for clamped and truncated progress values. A further test checks that text only alters the
 * middle half and pulls each pixel it touches toward the contrasting colour.
 */
#include "updatemanager/src/updater/lookandfeel/UpdaterLookAndFeel.h"

#include <gtest/gtest.h>

namespace
{
using Velmora::Updater::UpdaterLookAndFeel;

constexpr int kWidth = 200;
constexpr int kHeight = 20;

class UpdaterLookAndFeelTest : public ::testing::Test
{
protected:
    UpdaterLookAndFeelTest() { mBar.setLookAndFeel(&mLookAndFeel); }
    // Detaches the look and feel before the members are destroyed, so the bar never keeps a
    // pointer to mLookAndFeel while the fixture is torn down.
    ~UpdaterLookAndFeelTest() override { mBar.setLookAndFeel(nullptr); }

    juce::Image Draw(double progress, const juce::String& text)
    {
        // The image starts cleared to transparent, so every pixel after drawing comes from
        // drawProgressBar alone.
        juce::Image image(juce::Image::ARGB, kWidth, kHeight, true);
        juce::Graphics g(image);
        mLookAndFeel.drawProgressBar(g, mBar, kWidth, kHeight, progress, text);
        return image;
    }

    // Number of pixels in the column range [from, to) whose colour is exactly `colour`.
    static int Count(const juce::Image& image, juce::Colour colour, int from = 0, int to = kWidth)
    {
        int count = 0;
        for (int x = from; x < to; ++x)
            for (int y = 0; y < kHeight; ++y)
                count += image.getPixelAt(x, y) == colour ? 1 : 0;
        return count;
    }

    juce::Colour Background() const { return mBar.findColour(juce::ProgressBar::backgroundColourId); }

    // The bar keeps a reference to this value, so it is declared before mBar. Draw passes its
    // progress straight to drawProgressBar and leaves this at zero.
    double mProgress = 0.0;
    UpdaterLookAndFeel mLookAndFeel;
    juce::ProgressBar mBar{mProgress};
};

TEST_F(UpdaterLookAndFeelTest, FillsTheBarWithLightBlue)
{
    EXPECT_EQ(juce::Colour(0xffadd8e6), mBar.findColour(juce::ProgressBar::foregroundColourId));
}

struct FillCase
{
    double progress;
    int filledColumns;
};

class UpdaterLookAndFeelFillTest : public UpdaterLookAndFeelTest, public ::testing::WithParamInterface<FillCase>
{
};

TEST_P(UpdaterLookAndFeelFillTest, FillsTheClampedFraction)
{
    const FillCase& c = GetParam();
    const juce::Image image = Draw(c.progress, {});
    const juce::Colour lightBlue(0xffadd8e6);

    // For 0.2549 the fill ends at 200 × 0.2549 = 50.98, truncated to column 50. Columns 0–49 must
    // be wholly fill and columns 50–199 wholly background.
    EXPECT_EQ(c.filledColumns * kHeight, Count(image, lightBlue, 0, c.filledColumns));
    EXPECT_EQ((kWidth - c.filledColumns) * kHeight, Count(image, Background(), c.filledColumns, kWidth));
}

INSTANTIATE_TEST_SUITE_P(Progress, UpdaterLookAndFeelFillTest,
                         ::testing::Values(FillCase{-1.0, 0},    // install progress not known yet
                                           FillCase{0.0, 0},     //
                                           FillCase{0.2549, 50}, // width × p, truncated
                                           FillCase{1.0, kWidth}, FillCase{1.5, kWidth}));

// Text pixels are the contrasting colour blended over the fill, so each one moves toward it.
TEST_F(UpdaterLookAndFeelTest, DrawsTheTextInAContrastingColourInTheMiddle)
{
    const juce::Image plain = Draw(0.5, {});
    const juce::Image withText = Draw(0.5, "50%");
    const juce::Colour text = juce::Colour::contrasting(Background(), juce::Colour(0xffadd8e6));
    const auto distance = [&text](juce::Colour c) {
        return std::abs(c.getRed() - text.getRed()) + std::abs(c.getGreen() - text.getGreen()) +
               std::abs(c.getBlue() - text.getBlue());
    };

    int changed = 0;
    int changedNearEdges = 0;
    int movedAway = 0;
    for (int x = 0; x < kWidth; ++x)
        for (int y = 0; y < kHeight; ++y)
        {
            const juce::Colour before = plain.getPixelAt(x, y);
            const juce::Colour after = withText.getPixelAt(x, y);
            if (before == after)
                continue;
            ++changed;
            // With a width of 200, the middle half is columns 50–149; any change outside it means
            // the text is not centred.
            changedNearEdges += (x < kWidth / 4 || x >= 3 * kWidth / 4) ? 1 : 0;
            // A pixel that keeps the same distance counts as moved away, so each changed pixel
            // must come strictly closer to the text colour.
            movedAway += distance(after) < distance(before) ? 0 : 1;
        }
    EXPECT_GT(changed, 20);
    EXPECT_EQ(0, changedNearEdges);
    EXPECT_EQ(0, movedAway);
}
} // namespace
