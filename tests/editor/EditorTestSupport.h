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

// Now, in milliseconds of the message loop's own clock (the one its timers count on).
inline double now()
{
    return juce::Time::getMillisecondCounterHiRes();
}

// How early the framework's timers may fire: its timer thread counts time in whole milliseconds and
// charges a restarted timer with up to one of its waits (at most 100 ms) already spent.
inline constexpr double timerEarliness = 110.0;

// Runs the message loop until `done()` holds or the moment `deadline` (a `now()` value) has passed.
// Returns when `done()` was first seen to hold, or a negative value if it never did. Deadlines are
// taken from the event a test waits for, so a slow machine only makes the wait longer.
template <typename Predicate>
double pumpUntil(Predicate done, double deadline)
{
    while (! done())
    {
        if (now() > deadline)
            return -1.0;
        if (! juce::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(1);
    }
    return now();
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
