#pragma once

#include <string>

namespace Velmora::Updater
{
// Prepares the X display for the updater's windows. JUCE expects a window manager to
// have registered the window-manager protocol atoms; on a display without one (a kiosk
// session, Xvfb) they are missing and creating a window fails. This registers them and
// has JUCE connect while they exist. Call before the first window is created; when it
// returns false (with the reason in error) no display can be opened and no window may be made.
bool PrepareWindowSystem(std::string& error);
} // namespace Velmora::Updater
