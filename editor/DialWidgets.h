#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// A rotary slider that paints a glowing value arc and a knob picture turned to the value, and writes
// its value text into the labels it was given.
class CustomRotarySlider : public juce::Slider
{
public:
    CustomRotarySlider(const void* imageData, int imageSize, juce::Label* primaryLabel, juce::Label* secondaryLabel);
    ~CustomRotarySlider() override = default;

    void paint(juce::Graphics& g) override;
    void valueChanged() override;

    // Glow rings the arc is drawn with for a dial of the given width (at least 5, at most 18).
    int glowRingCount(float width) const;

    bool isSmallDial = false;
    juce::String parameterID;
    juce::String displayName{"AMP 1"};
    juce::Image knobImage;
    double startAngle = -0.75 * juce::MathConstants<double>::pi;
    double endAngle = 0.75 * juce::MathConstants<double>::pi;
    juce::Label* primaryLabel = nullptr;
    juce::Label* secondaryLabel = nullptr;

private:
    float insetRatio() const { return isSmallDial ? 0.093f : 0.101f; }
    float ringProportion() const { return isSmallDial ? 0.9f : 0.96f; }
};

// A button shown as one of two pictures, chosen by its toggle state.
class SectionButton : public juce::Button
{
public:
    SectionButton(const juce::String& name, const void* onData, int onSize, const void* offData, int offSize);
    ~SectionButton() override = default;

    void paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    juce::Image onImage;
    juce::Image offImage;
};

// Draws a label's text centred, on the baseline stored in the label's "baseline" property, over a
// drop shadow "shadowDistance" pixels below it.
class DialTextLookAndFeel : public juce::LookAndFeel_V4
{
public:
    ~DialTextLookAndFeel() override = default;
    void drawLabel(juce::Graphics& g, juce::Label& label) override;
};
