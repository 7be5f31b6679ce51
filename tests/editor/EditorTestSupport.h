#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace juce
{
// The Linux message loop's own single-step dispatch (not in JUCE's public headers).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace editortest
{
// Runs the message loop (timers, async callbacks) for about `milliseconds`.
inline void pumpMessages(int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;
    while (juce::Time::getMillisecondCounter() < end)
    {
        if (! juce::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(1);
    }
}

// The component as it would appear on screen, children included, at one pixel per unit.
inline juce::Image render(juce::Component& component)
{
    return component.createComponentSnapshot(component.getLocalBounds(), true, 1.0f);
}

// Rows of column x that are (nearly) the given colour, counted from the top.
inline int countRows(const juce::Image& image, int x, juce::Colour colour, int tolerance = 8)
{
    int rows = 0;
    for (int y = 0; y < image.getHeight(); ++y)
    {
        const auto p = image.getPixelAt(x, y);
        if (std::abs(p.getRed() - colour.getRed()) <= tolerance && std::abs(p.getGreen() - colour.getGreen()) <= tolerance
            && std::abs(p.getBlue() - colour.getBlue()) <= tolerance)
            ++rows;
    }
    return rows;
}

inline bool isNear(juce::Colour a, juce::Colour b, int tolerance = 8)
{
    return std::abs(a.getRed() - b.getRed()) <= tolerance && std::abs(a.getGreen() - b.getGreen()) <= tolerance
           && std::abs(a.getBlue() - b.getBlue()) <= tolerance;
}
} // namespace editortest
