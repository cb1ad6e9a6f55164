#include "updatemanager/src/updater/WindowSystem.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

namespace Velmora::Updater
{
bool PrepareWindowSystem(std::string& error)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
    {
        const std::string name = XDisplayName(nullptr);
        error = name.empty() ? "DISPLAY is not set" : "\"" + name + "\" cannot be reached";
        return false;
    }

    char* names[] = {const_cast<char*>("WM_PROTOCOLS"),     const_cast<char*>("WM_TAKE_FOCUS"),
                     const_cast<char*>("WM_DELETE_WINDOW"), const_cast<char*>("_NET_WM_PING"),
                     const_cast<char*>("WM_CHANGE_STATE"),  const_cast<char*>("WM_STATE")};
    Atom atoms[std::size(names)];
    XInternAtoms(display, names, static_cast<int>(std::size(names)), False, atoms);
    XSync(display, False);

    // The server forgets its atoms when its last client leaves: JUCE connects (with the
    // desktop) before this connection closes.
    juce::Desktop::getInstance();
    XCloseDisplay(display);
    return true;
}
} // namespace Velmora::Updater
