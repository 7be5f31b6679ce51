/*
 * Draws a level bar and an overload light whose latch setClip sets and a click or the hold timer
 * clears.
 */
#include "LevelMeters.h"

#include <cmath>

namespace Gui
{
void HorizontalMeter::paint(juce::Graphics& g)
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();
    g.setColour(juce::Colours::black);
    g.fillRect(0.0f, 0.0f, w, h);

    // A level that is not a number shows as silence rather than a bar of undefined height.
    if (std::isnan(level))
        return;
    // The 66 dB span fills the height: -27 dB gives 33 * h / 66, half the strip.
    auto bar = (level + 60.0f) * h / 66.0f;
    if (bar > h)
        bar = h;
    if (bar <= 0.0f)
        return;
    g.setColour(juce::Colours::white);
    g.fillRect(0.0f, h - bar, w, bar);
}

void clipIndicator::setClip(float levelDb)
{
    // Negated so that NaN, for which the comparison is false, also leaves the latch alone.
    if (! (levelDb >= 0.0f))
        return;
    latched = true;
    holdTimer.startTimer(holdMilliseconds);
}

void clipIndicator::HoldTimer::timerCallback()
{
    // A JUCE timer repeats until stopped; one expiry is enough here.
    stopTimer();
    light.latched = false;
    light.repaint();
}

void clipIndicator::mouseDown(const juce::MouseEvent&)
{
    if (! latched)
        return;
    latched = false;
    repaint();
}

void clipIndicator::paint(juce::Graphics& g)
{
    g.setColour(latched ? juce::Colours::red : juce::Colours::black);
    g.fillRect(0, 0, getWidth(), juce::jmin(getHeight(), 20));
}
} // namespace Gui
