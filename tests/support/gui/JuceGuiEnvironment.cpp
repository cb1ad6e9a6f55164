// The JUCE message manager and desktop, set up once for every GUI test of this program.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

namespace
{
// An X request about a window another client has just destroyed (tests share one display)
// fails with BadWindow; Xlib's default handler would end the test program for it. The
// updater application gets the same non-fatal handling from JUCE, which installs it only
// for a standalone application, as this test program is not.
int IgnoreXError(Display*, XErrorEvent*)
{
    return 0;
}

class JuceGuiEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        mJuce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        ::XSetErrorHandler(IgnoreXError);
    }
    void TearDown() override { mJuce.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> mJuce;
};

[[maybe_unused]] ::testing::Environment* const sEnvironment =
    ::testing::AddGlobalTestEnvironment(new JuceGuiEnvironment);
} // namespace
