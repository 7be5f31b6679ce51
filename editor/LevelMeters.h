#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Gui
{
// A level in dB as a white bar standing on the bottom of a black strip, -60 to +6 dB.
class HorizontalMeter : public juce::Component
{
public:
    ~HorizontalMeter() override = default;
    void paint(juce::Graphics& g) override;

    float level = -60.0f;
};

// A small light that turns red once the level reaches 0 dB and goes dark 5 s after the last overload
// or on a click.
class clipIndicator : public HorizontalMeter
{
public:
    ~clipIndicator() override = default;
    void mouseDown(const juce::MouseEvent& event) override;
    void paint(juce::Graphics& g) override;

    // Called every editor tick with the level shown beside the light; does not repaint.
    void setClip(float levelDb);

    bool latched = false;

    static constexpr int holdMilliseconds = 5000;

private:
    // One timer per light, restarted by every overload, instead of a pending callback per editor tick.
    struct HoldTimer : juce::Timer
    {
        explicit HoldTimer(clipIndicator& owner) : light(owner) {}
        void timerCallback() override;
        clipIndicator& light;
    };
    HoldTimer holdTimer{*this};
};
} // namespace Gui
