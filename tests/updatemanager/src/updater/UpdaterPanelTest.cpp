/*
 * Tests UpdaterPanel, whose label, progress bar and Launch and Quit buttons are reached through
 * PartsOf. The tests check the panel's first state, where its children are placed for several
 * sizes, how ShowManualInstall swaps the bar for the buttons, and what SetMessage shows. Button
 * clicks reach their callbacks only once the message loop runs, so RunUntil waits for them.
 */
#include "updatemanager/src/updater/UpdaterPanel.h"

#include "tests/support/gui/GuiTestSupport.h"

#include <gtest/gtest.h>

namespace
{
using Velmora::Testing::PanelParts;
using Velmora::Testing::PartsOf;
using Velmora::Testing::RunUntil;
using Velmora::Updater::UpdaterPanel;

TEST(UpdaterPanelTest, StartsWithEmptyMessageAndBarAndHiddenButtons)
{
    // Both callbacks may be null; the panel is still built with all four children.
    UpdaterPanel panel("main", nullptr, nullptr);
    const PanelParts parts = PartsOf(panel);

    ASSERT_TRUE(parts.label && parts.bar && parts.launch && parts.quit);
    EXPECT_EQ("main", panel.getName());
    EXPECT_EQ("message", parts.label->getName());
    EXPECT_TRUE(parts.label->getText().isEmpty());
    EXPECT_EQ(juce::Justification::centred, parts.label->getJustificationType().getFlags());
    EXPECT_EQ("Launch Installer", parts.launch->getButtonText());
    EXPECT_TRUE(parts.label->isVisible());
    EXPECT_TRUE(parts.bar->isVisible());
    EXPECT_FALSE(parts.launch->isVisible());
    EXPECT_FALSE(parts.quit->isVisible());
}

// One panel size with the bounds expected for each child.
struct LayoutCase
{
    int width, height;
    juce::Rectangle<int> label, bar, launch, quit;
};

class UpdaterPanelLayoutTest : public ::testing::TestWithParam<LayoutCase>
{
};

TEST_P(UpdaterPanelLayoutTest, PlacesChildrenForSize)
{
    const LayoutCase& c = GetParam();
    UpdaterPanel panel("main", nullptr, nullptr);
    panel.setBounds(0, 0, c.width, c.height);
    const PanelParts parts = PartsOf(panel);

    EXPECT_EQ(c.label, parts.label->getBounds());
    EXPECT_EQ(c.bar, parts.bar->getBounds());
    EXPECT_EQ(c.launch, parts.launch->getBounds());
    EXPECT_EQ(c.quit, parts.quit->getBounds());
}

// The rows fit these formulas. The label takes the top h/2. The bar is h/2 high, up to 30 at most,
// runs from x 10 to w-10, and ends at 3h/4. The 110×24 buttons are centred on w/4 and 3w/4 with
// their top at 3h/4-24. For 300×100 that gives a bar at y 45 and buttons at y 51, x 20 and 170.
INSTANTIATE_TEST_SUITE_P(
    Sizes, UpdaterPanelLayoutTest,
    ::testing::Values(
        // The updater window's panel.
        LayoutCase{300, 100, {0, 0, 300, 50}, {10, 45, 280, 30}, {20, 51, 110, 24}, {170, 51, 110, 24}},
        // Low panel: the bar is half the height.
        LayoutCase{300, 40, {0, 0, 300, 20}, {10, 10, 280, 20}, {20, 6, 110, 24}, {170, 6, 110, 24}},
        // High panel: the bar keeps its largest height.
        LayoutCase{300, 200, {0, 0, 300, 100}, {10, 120, 280, 30}, {20, 126, 110, 24}, {170, 126, 110, 24}},
        // Odd sizes truncate every division.
        LayoutCase{101, 7, {0, 0, 101, 3}, {10, 2, 81, 3}, {-30, -19, 110, 24}, {20, -19, 110, 24}}));

// Switching twice shows the change goes both ways, with the label left alone.
TEST(UpdaterPanelTest, ShowManualInstallSwapsBarAndButtons)
{
    UpdaterPanel panel("main", nullptr, nullptr);
    const PanelParts parts = PartsOf(panel);

    panel.ShowManualInstall(true);
    EXPECT_FALSE(parts.bar->isVisible());
    EXPECT_TRUE(parts.launch->isVisible());
    EXPECT_TRUE(parts.quit->isVisible());

    panel.ShowManualInstall(false);
    EXPECT_TRUE(parts.bar->isVisible());
    EXPECT_FALSE(parts.launch->isVisible());
    EXPECT_FALSE(parts.quit->isVisible());
}

TEST(UpdaterPanelTest, SetMessageShowsTheText)
{
    UpdaterPanel panel("main", nullptr, nullptr);
    panel.SetMessage("Install in progress...");
    EXPECT_EQ("Install in progress...", PartsOf(panel).label->getText());
}

TEST(UpdaterPanelTest, ButtonsCallTheirOwnCallback)
{
    int launches = 0;
    int quits = 0;
    // Separate counters show that each button calls only its own callback.
    UpdaterPanel panel(
        "main", [&] { ++launches; }, [&] { ++quits; });
    panel.ShowManualInstall(true);
    const PanelParts parts = PartsOf(panel);

    parts.quit->triggerClick();
    // Clicks arrive through the message loop, so the test waits instead of checking at once.
    ASSERT_TRUE(RunUntil([&] { return quits == 1; }));
    EXPECT_EQ(0, launches);

    parts.launch->triggerClick();
    ASSERT_TRUE(RunUntil([&] { return launches == 1; }));
    EXPECT_EQ(1, quits);
}

TEST(UpdaterPanelTest, ButtonWithoutCallbackDoesNothing)
{
    int launches = 0;
    UpdaterPanel panel(
        "main", [&] { ++launches; }, nullptr);
    panel.ShowManualInstall(true);
    const PanelParts parts = PartsOf(panel);

    // Clicks are delivered in order: once the launch click has arrived, so has the quit click.
    parts.quit->triggerClick();
    // The quit click comes first; its null callback must neither crash nor stop the launch click
    // after it.
    parts.launch->triggerClick();
    EXPECT_TRUE(RunUntil([&] { return launches == 1; }));
}
} // namespace
