#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The editor is designed on a fixed 980 x 980 canvas; every place on it is one of these rectangles,
// scaled to the window by `VellLayout::scaled`.
namespace VellLayout
{
inline constexpr float canvasSize = 980.0f;

extern const juce::Rectangle<float> mainBody;
extern const juce::Rectangle<float> mainControl;
extern const juce::Rectangle<float> inputBody;
extern const juce::Rectangle<float> outputBody;
extern const juce::Rectangle<float> inputControl;
extern const juce::Rectangle<float> outputControl;
extern const juce::Rectangle<float> inputValue;
extern const juce::Rectangle<float> outputValue;
extern const juce::Rectangle<float> title;
extern const juce::Rectangle<float> value;
extern const juce::Rectangle<float> ampSelector;
extern const juce::Rectangle<float> inputMeter;
extern const juce::Rectangle<float> outputMeter;
extern const juce::Rectangle<float> inputClip;
extern const juce::Rectangle<float> outputClip;

extern const juce::Colour dialGlow; // orange glow behind the small dials and around the value arcs
extern const juce::Colour dialArc;  // warm white value arcs

// A canvas rectangle for a window of width x height: scaled by width/980 and height/980, then
// x, y, width and height each rounded to the nearest integer (halves to even).
juce::Rectangle<int> scaled(const juce::Rectangle<float>& canvasRect, int width, int height);

// Background picture, the amplifier dial's body and the small dials' glows and bodies.
void paintArtwork(juce::Graphics& g, int width, int height);
} // namespace VellLayout

namespace Constants
{
extern const juce::Colour lightColour;
extern const juce::Colour darkBackgroundColour;
} // namespace Constants
