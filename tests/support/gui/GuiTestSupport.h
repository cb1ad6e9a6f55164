#pragma once

#include "updatemanager/src/updater/UpdaterPanel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>

namespace Velmora::Testing
{
// The children of an updater panel, found by kind.
struct PanelParts
{
    juce::Label* label = nullptr;
    juce::ProgressBar* bar = nullptr;
    juce::TextButton* launch = nullptr;
    juce::TextButton* quit = nullptr;
};

inline PanelParts PartsOf(Updater::UpdaterPanel& panel)
{
    PanelParts parts;
    for (juce::Component* child : panel.getChildren())
    {
        if (auto* label = dynamic_cast<juce::Label*>(child))
            parts.label = label;
        else if (auto* bar = dynamic_cast<juce::ProgressBar*>(child))
            parts.bar = bar;
        else if (auto* button = dynamic_cast<juce::TextButton*>(child))
            (button->getButtonText() == "Quit" ? parts.quit : parts.launch) = button;
    }
    return parts;
}

// Runs the message loop until the condition holds, the application was asked to quit, or
// the time is up (a guard against a hang, not a measure). Returns the condition.
template <class Condition>
bool RunUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < deadline)
        if (!juce::MessageManager::getInstance()->runDispatchLoopUntil(10))
            break;
    return condition();
}

// Runs the message loop until the application is asked to quit; false when it never is.
inline bool RunUntilQuit(std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
        if (!juce::MessageManager::getInstance()->runDispatchLoopUntil(10))
            return true;
    return false;
}
} // namespace Velmora::Testing
