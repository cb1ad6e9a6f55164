#pragma once

namespace Velmora::Updater
{
// Prepares the X display for the updater's windows. JUCE expects a window manager to
// have registered the window-manager protocol atoms; on a display without one (a kiosk
// session, Xvfb) they are missing and creating a window fails. This registers them and
// has JUCE connect while they exist. Call before the first window is created.
void PrepareWindowSystem();
} // namespace Velmora::Updater
