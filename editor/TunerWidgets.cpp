/*
 * Shows the tuner's picture button and the panel with note, needle, cents, Hertz and reference
 * pitch. The owner hands readings to update, which keeps a copy and asks for a repaint; paint and
 * the text helpers then work from that copy alone. User input goes the other way, through onClose
 * and onReferenceChange, which the owner may set after construction. Sizes and positions follow
 * the component's width and height, so the panel scales with the window.
 */
#include "TunerWidgets.h"

#include "BinaryData.h"

#include <cmath>

namespace Gui
{
namespace
{
// Text for the user rounds halves away from zero.
juce::String wholeNumber(float value)
{
    // 439.5 becomes "440" and -2.5 becomes "-3".
    return juce::String((juce::int64) std::round(value));
}

// The image must be valid, since its width and height are divisors here. The two axes scale
// separately, so the picture fills the target whatever its shape.
void drawStretched(juce::Graphics& g, const juce::Image& image, int width, int height)
{
    g.drawImageTransformed(image, juce::AffineTransform::scale((float) width / (float) image.getWidth(),
                                                               (float) height / (float) image.getHeight()));
}

juce::Rectangle<int> truncated(float x, float y, float w, float h)
{
    // The casts cut toward zero, and position and size are cut separately: x 10.9 with width 20.9
    // gives 10 and 20, so the right edge lands on 30 rather than 31.
    return {(int) x, (int) y, (int) w, (int) h};
}
} // namespace

TunerButton::TunerButton()
    : juce::Button("TunerButton"),
      image(juce::ImageCache::getFromMemory(BinaryData::tuner_png, BinaryData::tuner_pngSize)),
      hoverImage(juce::ImageCache::getFromMemory(BinaryData::tunerhover_png, BinaryData::tunerhover_pngSize))
{
}

void TunerButton::mouseEnter(const juce::MouseEvent&)
{
    isHovering = true;
    repaint();
}

void TunerButton::mouseExit(const juce::MouseEvent&)
{
    isHovering = false;
    repaint();
}

void TunerButton::paintButton(juce::Graphics& g, bool, bool shouldDrawButtonAsDown)
{
    const auto& picture = isHovering ? hoverImage : image;
    if (picture.isNull())
        return;
    // The opacity applies to the image drawn next, so a held button looks dimmed.
    g.setOpacity(shouldDrawButtonAsDown ? 0.6f : 1.0f);
    drawStretched(g, picture, getWidth(), getHeight());
}

TunerPanel::TunerPanel()
{
    closeButton.setButtonText("X");
    closeButton.setColour(juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
    closeButton.setColour(juce::TextButton::buttonOnColourId, juce::Colours::transparentBlack);
    // The look-and-feel outlines text buttons with the combo box outline colour.
    closeButton.setColour(juce::ComboBox::outlineColourId, juce::Colours::transparentBlack);
    closeButton.setColour(juce::TextButton::textColourOffId, juce::Colours::white);
    closeButton.setColour(juce::TextButton::textColourOnId, juce::Colours::white);
    // The callback is tested at the click, so a panel without an owner's handler ignores the
    // button.
    closeButton.onClick = [this] {
        if (onClose)
            onClose();
    };
    addAndMakeVisible(closeButton);

    // One click starts editing, and the last argument means that leaving the field keeps the typed
    // text instead of dropping it.
    referenceLabel.setEditable(true, false, false);
    referenceLabel.setJustificationType(juce::Justification::centredRight);
    referenceLabel.setColour(juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    referenceLabel.setColour(juce::Label::outlineColourId, juce::Colours::transparentBlack);
    referenceLabel.setColour(juce::Label::textColourId, juce::Colours::white.withAlpha((juce::uint8) 0x73));
    referenceLabel.setColour(juce::Label::backgroundWhenEditingColourId, juce::Colour(0xff222222));
    referenceLabel.setColour(juce::Label::textWhenEditingColourId, juce::Colours::white);
    referenceLabel.onTextChange = [this] { referenceEdited(); };
    addAndMakeVisible(referenceLabel);

    // The panel takes clicks on its empty areas as well, so they do not reach controls lying
    // behind it.
    setInterceptsMouseClicks(true, true);
}

float TunerPanel::parseReference(const juce::String& text)
{
    // Keeping digits and points lets the label's own form be read back: "A= 440 Hertz" becomes
    // "440". Text without digits reads as 0 and is raised to 432. A minus sign is dropped, so
    // "-440" gives 440.
    const auto digits = text.retainCharacters("0123456789.");
    return juce::jlimit(minReferenceHz, maxReferenceHz, (float) digits.getDoubleValue());
}

juce::String TunerPanel::referenceText(float referenceHz)
{
    return "A= " + wholeNumber(referenceHz) + " Hertz";
}

juce::String TunerPanel::noteText(const TunerProcessor::Result& reading)
{
    return reading.hasPitch ? juce::String(TunerProcessor::midiNoteToName(reading.midiNote)) : juce::String("--");
}

juce::String TunerPanel::centsText(const TunerProcessor::Result& reading)
{
    if (! reading.hasPitch)
        return "-- Cents";
    // Rounding comes before the choice of sign, so 0.4 shows as "0 Cents" and not "+0 Cents". 12.6
    // gives "+13 Cents", a negative number brings its own minus, and 70 is shown as "+50 Cents".
    const auto n = (int) std::round(juce::jlimit(-50.0f, 50.0f, reading.cents));
    return (n > 0 ? "+" : "") + juce::String(n) + " Cents";
}

juce::String TunerPanel::hertzText(const TunerProcessor::Result& reading)
{
    return reading.hasPitch ? wholeNumber(reading.frequencyHz) + " Hertz" : juce::String("-- Hertz");
}

// Runs when the user has changed the reference text. The owner gets the limited value, and the
// label is then rewritten in its standard form: typing 500 reports 448 and shows "A= 448 Hertz".
// The silent setText keeps this from calling itself again.
void TunerPanel::referenceEdited()
{
    const auto hz = parseReference(referenceLabel.getText());
    if (onReferenceChange)
        onReferenceChange(hz);
    referenceLabel.setText(referenceText(hz), juce::dontSendNotification);
}

void TunerPanel::update(const TunerProcessor::Result& newResult, float referenceHz)
{
    result = newResult;
    // Updates arrive on each timer tick while the panel is open, so without this test they would
    // overwrite what the user is typing.
    if (! referenceLabel.isBeingEdited())
        referenceLabel.setText(referenceText(referenceHz), juce::dontSendNotification);
    repaint();
}

void TunerPanel::resized()
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();
    const auto right = w - 0.035f * w;
    // The close button is a tenth of the height but at least 18 pixels, to stay easy to hit: a
    // height of 441 gives 44, while 150 would give 15 and so uses 18.
    const auto side = juce::jmax(18, (int) (0.1f * h));
    closeButton.setBounds((int) (right - (float) side), (int) (0.015f * h), side, side);
    referenceLabel.setFont(juce::Font(0.05f * h));
    referenceLabel.setBounds((int) (right - 0.24f * w), (int) (0.9f * h), (int) (0.24f * w), (int) (0.07f * h));
}

void TunerPanel::paint(juce::Graphics& g)
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();
    // The side margin matches the 3.5 percent that resized uses, which lines the meter's right end
    // up with the close button and the reference text.
    const auto pad = 0.035f * w;
    const auto mw = w - 2.0f * pad;
    const auto mh = 0.14f * h;
    const auto my = 0.5f * h;
    const juce::Rectangle<float> meter{pad, my, mw, mh};
    const auto hasPitch = result.hasPitch;

    g.setColour(juce::Colour(0xff000000));
    g.fillRoundedRectangle(0.0f, 0.0f, w, h, 8.0f);
    g.setColour(juce::Colour(0xff2e2e2e));
    // The half-pixel offset centres the one-pixel line on the outer row of pixels, so it stays
    // sharp and inside the bounds.
    g.drawRoundedRectangle(0.5f, 0.5f, juce::jmax(w - 1.0f, 0.0f), juce::jmax(h - 1.0f, 0.0f), 8.0f, 1.0f);

    g.setColour(juce::Colours::white);
    g.setFont(juce::Font(0.075f * h, juce::Font::bold));
    g.drawText("TUNER", truncated(pad, 0.02f * h, w - 2.0f * pad, 0.1f * h), juce::Justification::centred, false);

    g.setColour(hasPitch ? juce::Colours::white : juce::Colours::white.withAlpha((juce::uint8) 0x80));
    g.setFont(juce::Font(0.26f * h, juce::Font::bold));
    g.drawText(noteText(result),
               truncated((w - 0.42f * w) * 0.5f, 0.15f * h, 0.42f * w, 0.3f * h), juce::Justification::centred, false);

    g.setGradientFill(juce::ColourGradient(juce::Colour(0xff3a3a3a), pad, my, juce::Colour(0xff1e1e1e), pad, my + mh, false));
    g.fillRoundedRectangle(meter, 4.0f);
    g.setColour(juce::Colour(0xff4a4a4a));
    g.drawRoundedRectangle(meter, 4.0f, 1.0f);

    g.setColour(juce::Colours::white.withAlpha((juce::uint8) 0x4c));
    // The tall mark stands at 0 cents and the two shorter ones at -25 and +25. Taking off 0.75,
    // half the mark's width, centres each on its place.
    g.fillRect(pad + 0.5f * mw - 0.75f, my + 0.12f * mh, 1.5f, 0.76f * mh);
    g.fillRect(pad + 0.25f * mw - 0.75f, my + 0.28f * mh, 1.5f, 0.44f * mh);
    g.fillRect(pad + 0.75f * mw - 0.75f, my + 0.28f * mh, 1.5f, 0.44f * mh);

    // Without a signal the needle is hidden, although the note and the numbers still show if the
    // reading holds a pitch.
    if (result.hasSignal && hasPitch)
    {
        // Maps -50 to +50 cents onto 0 to 1: +25 gives 0.75, right on the third mark. Larger
        // deviations stop at the ends.
        const auto position = juce::jlimit(0.0f, 1.0f, (result.cents + 50.0f) / 100.0f);
        // Green means within 5 cents either way, with exactly 5 included; beyond that the needle
        // is orange.
        g.setColour(std::abs(result.cents) <= 5.0f ? juce::Colour(0xff56f97c) : juce::Colour(0xfff5a623));
        g.fillRoundedRectangle(pad + position * mw - 2.0f, my + 0.1f * mh, 4.0f, 0.8f * mh, 1.5f);
    }

    g.setColour(juce::Colours::white.withAlpha((juce::uint8) 0x73));
    g.setFont(juce::Font(0.039f * h));
    const auto scaleY = my + mh + 0.005f * h;
    g.drawText("-50 Cents", truncated(pad, scaleY, 0.4f * mw, 0.07f * h), juce::Justification::centredLeft, false);
    g.drawText("+50 Cents", truncated(pad + 0.6f * mw, scaleY, 0.4f * mw, 0.07f * h), juce::Justification::centredRight,
               false);

    const auto readoutX = (w - 0.34f * w) * 0.5f;
    g.setColour(juce::Colours::white);
    g.setFont(juce::Font(0.064f * h));
    // The two readouts share a band that starts at 0.72 of the height and is 0.2 of it tall. The
    // cents box runs from 8 to 52 percent of that band and the Hertz box from 50 to 92.
    g.drawText(centsText(result), truncated(readoutX, 0.72f * h + 0.08f * 0.2f * h, 0.34f * w, 0.44f * 0.2f * h),
               juce::Justification::centred, false);
    g.setFont(juce::Font(0.054f * h));
    g.drawText(hertzText(result), truncated(readoutX, 0.72f * h + 0.5f * 0.2f * h, 0.34f * w, 0.42f * 0.2f * h),
               juce::Justification::centred, false);
}
} // namespace Gui
