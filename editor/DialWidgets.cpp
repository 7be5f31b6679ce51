/*
 * Draws the dials, the two-picture buttons and the label texts of the window. When a dial's value
 * changes, its text goes into the labels handed to the constructor, which the dial keeps as plain
 * pointers and tests for null before writing. Its paint turns the value into an angle that the
 * glow, the arc and the knob picture share, drawn in that order. Label text is drawn as glyph
 * outlines, with the baseline and shadow distance read from the label's own properties.
 */
#include "DialWidgets.h"

#include "VellLayout.h"

#include <array>
#include <cmath>

CustomRotarySlider::CustomRotarySlider(const void* imageData, int imageSize, juce::Label* primary, juce::Label* secondary)
    : primaryLabel(primary), secondaryLabel(secondary)
{
    setSliderStyle(juce::Slider::RotaryHorizontalVerticalDrag);
    setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
    // Without usable data knobImage stays invalid, and paint then leaves out the knob but still
    // draws the arc.
    if (imageData != nullptr && imageSize > 0)
        knobImage = juce::ImageFileFormat::loadFrom(imageData, (size_t) imageSize);
}

void CustomRotarySlider::valueChanged()
{
    const auto v = getValue();
    // The id "amp" selects the percent form: 49.6 puts the display name in the first label and
    // "50%" in the second. Another id gives one decimal in dB in the first label, such as "-3.2
    // dB", and leaves the second alone.
    if (parameterID != "amp")
    {
        if (primaryLabel != nullptr)
            primaryLabel->setText(juce::String(v, 1) + " dB", juce::dontSendNotification);
        return;
    }
    if (primaryLabel != nullptr)
        primaryLabel->setText(displayName, juce::dontSendNotification);
    if (secondaryLabel != nullptr)
        secondaryLabel->setText(juce::String(juce::roundToInt(v)) + "%", juce::dontSendNotification);
}

// Splits the glow into rings about 1.2 pixels thick. For a large dial 200 wide the inset is 20.2,
// the radius 79.8 and the glow 14.364 wide, which divided by 1.2 is 11.97, so 12 rings. paint
// repeats the width formula, so the two must change together.
int CustomRotarySlider::glowRingCount(float w) const
{
    const auto inset = insetRatio() * w;
    const auto radius = 0.5f * juce::jmax(w - 2.0f * inset, 0.0f);
    const auto glowWidth = (1.0f - ringProportion()) * radius * 4.5f;
    return juce::jlimit(5, 18, juce::roundToInt(glowWidth / 1.2f));
}

namespace
{
juce::uint8 alphaByte(float alpha)
{
    // The ends are handled first because a number outside 0 to 255 would not survive the cast to a
    // byte.
    if (alpha <= 0.0f)
        return 0;
    if (alpha >= 1.0f)
        return 255;
    return (juce::uint8) juce::roundToInt(alpha * 255.0f);
}

void fillPie(juce::Graphics& g, juce::Rectangle<float> box, float from, float to, float innerProportion, juce::Colour colour)
{
    juce::Path segment;
    segment.addPieSegment(box, from, to, innerProportion);
    g.setColour(colour);
    g.fillPath(segment);
}
} // namespace

void CustomRotarySlider::paint(juce::Graphics& g)
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();
    const auto minimum = getMinimum();
    const auto maximum = getMaximum();
    // The covered share of the range as an angle: with the default angles, half the range gives
    // 0.75 pi out of 1.5 pi.
    const auto span = (getValue() - minimum) / (maximum - minimum) * (endAngle - startAngle);
    const auto spanF = (float) span;

    // At the minimum only the knob shows.
    if (spanF > 0.0001f)
    {
        const auto t = ringProportion();
        const auto inset = insetRatio() * w;
        const auto aw = juce::jmax(w - 2.0f * inset, 0.0f);
        const auto ah = juce::jmax(h - 2.0f * inset, 0.0f);
        const auto radius = 0.5f * aw;

        const auto glowWidth = (1.0f - t) * radius * 4.5f;
        const auto rings = glowRingCount(w);
        const auto step = glowWidth / (float) rings;

        const auto start = (float) startAngle;
        const auto end = start + spanF;
        // Each fade is 0.14 radians long, or 45 percent of a short arc, so the two cannot meet. A
        // span of 0.2 gives fades of 0.09 and leaves a core of 0.02.
        const auto feather = juce::jmin(0.45f * spanF, 0.14f);

        struct Segment
        {
            float from, to, alphaFactor;
        };
        // The core, then the four feather steps at each end that fade the glow in and out.
        const std::array<Segment, 9> segments{{
            {start + feather, end - feather, 1.0f},
            {start, start + feather / 4.0f, 0.125f},
            {end - feather / 4.0f, end, 0.125f},
            {start + feather / 4.0f, start + feather / 2.0f, 0.375f},
            {end - feather / 2.0f, end - feather / 4.0f, 0.375f},
            {start + feather / 2.0f, start + 3.0f * feather / 4.0f, 0.625f},
            {end - 3.0f * feather / 4.0f, end - feather / 2.0f, 0.625f},
            {start + 3.0f * feather / 4.0f, start + feather, 0.875f},
            {end - feather, end - 3.0f * feather / 4.0f, 0.875f},
        }};

        for (int i = 0; i < rings; ++i)
        {
            // With 12 rings the innermost gets about 0.53 and the outermost 0, so the glow runs
            // out without an edge.
            const auto a = 0.6f * std::pow(1.0f - (float) (i + 1) / (float) rings, 1.5f);
            const auto e = (float) (i + 1) * step;
            const juce::Rectangle<float> box{inset - e, inset - e, juce::jmax(aw + 2.0f * e, 0.0f),
                                             juce::jmax(ah + 2.0f * e, 0.0f)};
            // Ring i starts where ring i - 1 ended, so the translucent rings do not overlap and
            // darken one another.
            const auto inner = (radius + (float) i * step) / (radius + e);
            for (const auto& s : segments)
            {
                const auto alpha = a * s.alphaFactor;
                if (alpha <= 0.001f || ! (s.from < s.to))
                    continue;
                fillPie(g, box, s.from, s.to, inner, VellLayout::dialGlow.withAlpha(alphaByte(alpha)));
            }
        }

        fillPie(g, {inset, inset, aw, ah}, start, end, t, VellLayout::dialArc);
    }

    if (knobImage.isValid())
    {
        const auto angle = (float) (startAngle + span);
        // Scaling comes before the turn, so the pivot is the component's centre in its own pixels.
        // With the default angles the picture stands unturned at mid-range.
        g.drawImageTransformed(knobImage,
                               juce::AffineTransform::scale(w / (float) knobImage.getWidth(), h / (float) knobImage.getHeight())
                                   .rotated(angle, w / 2.0f, h / 2.0f));
    }
}

SectionButton::SectionButton(const juce::String& name, const void* onData, int onSize, const void* offData, int offSize)
    : juce::Button(name),
      onImage(juce::ImageCache::getFromMemory(onData, onSize)),
      offImage(juce::ImageCache::getFromMemory(offData, offSize))
{
}

void SectionButton::paintButton(juce::Graphics& g, bool, bool)
{
    const auto& picture = getToggleState() ? onImage : offImage;
    if (! picture.isValid())
        return;
    g.drawImageTransformed(picture, juce::AffineTransform::scale((float) getWidth() / (float) picture.getWidth(),
                                                                 (float) getHeight() / (float) picture.getHeight()));
}

void DialTextLookAndFeel::drawLabel(juce::Graphics& g, juce::Label& label)
{
    // The inherited drawing handles these two cases. The code below draws text alone, with no
    // background or outline.
    if (label.isBeingEdited() || label.getText().isEmpty())
    {
        juce::LookAndFeel_V2::drawLabel(g, label);
        return;
    }

    const auto& properties = label.getProperties();
    const auto baseline = (float) (double) properties.getWithDefault("baseline", label.getHeight() * 0.8);
    const auto shadow = (float) (double) properties.getWithDefault("shadowDistance", 0.0);

    juce::GlyphArrangement glyphs;
    // The huge width keeps a long text from being cut short.
    glyphs.addCurtailedLineOfText(label.getFont(), label.getText(), 0.0f, baseline, 1.0e10f, false);
    const auto box = glyphs.getBoundingBox(0, -1, true);
    // Centres the box the glyphs really occupy: in a label 100 wide, a box 60 wide starting at 2
    // moves by 20 - 2 = 18. The zero vertical shift keeps the baseline.
    glyphs.moveRangeOfGlyphs(0, -1, ((float) label.getWidth() - box.getWidth()) * 0.5f - box.getX(), 0.0f);

    juce::Path text;
    glyphs.createPath(text);

    if (shadow > 0.0f)
    {
        g.setColour(juce::Colours::black.withAlpha((juce::uint8) 0xba));
        g.fillPath(text, juce::AffineTransform::translation(0.0f, shadow));
    }
    g.setColour(label.findColour(juce::Label::textColourId));
    g.fillPath(text);
}
