/*
 * Drives the tuner panel with hand-made readings and checks what it shows: by pixels for the
 * needle and the note's brightness, by text functions for the readouts, and through its label and
 * button for user input. A fixture owns a panel of 840 x 441 and records what the panel's two
 * callbacks report. Needle checks go from update to a rendered image to findNeedle, which relies
 * on that size.
 */
#include <gtest/gtest.h>

#include "EditorTestSupport.h"
#include "TunerWidgets.h"

#include <optional>
#include <vector>

namespace
{
const juce::Colour green{0xff56f97c};
const juce::Colour orange{0xfff5a623};

// The defaults describe a steady A: MIDI note 45 is 110 Hz at a 440 Hz reference, so a test
// changes just the values it is about.
TunerProcessor::Result reading(float cents, bool hasSignal = true, bool hasPitch = true, int midiNote = 45)
{
    TunerProcessor::Result r;
    r.hasSignal = hasSignal;
    r.hasPitch = hasPitch;
    r.frequencyHz = 110.0f;
    r.midiNote = midiNote;
    r.cents = cents;
    r.confidence = 0.9f;
    return r;
}

struct Needle
{
    juce::Colour colour;
    float centreX;
};

// The needle of an 840 x 441 panel: found on the row through the middle of the meter box.
std::optional<Needle> findNeedle(const juce::Image& image)
{
    // The box is 0.14 of the height and starts at the middle, so y = 220.5 + 30.87, rounded to
    // 251.
    const auto y = juce::roundToInt(0.5f * 441.0f + 0.5f * 0.14f * 441.0f);
    std::vector<int> columns;
    juce::Colour colour;
    for (int x = 0; x < image.getWidth(); ++x)
    {
        const auto p = image.getPixelAt(x, y);
        if (editortest::isNear(p, green, 40) || editortest::isNear(p, orange, 40))
        {
            columns.push_back(x);
            colour = p;
        }
    }
    if (columns.empty())
        return std::nullopt;
    // The + 1 accounts for the last pixel's own width: columns 418 to 421 give 0.5 * 840 = 420,
    // the middle of the strip they cover.
    return Needle{colour, 0.5f * (float) (columns.front() + columns.back() + 1)};
}

struct PanelFixture
{
    Gui::TunerPanel panel;
    std::vector<float> references;
    int closes = 0;

    PanelFixture()
    {
        panel.setSize(840, 441);
        // Both callbacks capture this, so the fixture must stay where it was built and not be
        // copied.
        panel.onClose = [this] { ++closes; };
        panel.onReferenceChange = [this](float hz) { references.push_back(hz); };
    }

    std::optional<Needle> needleFor(const TunerProcessor::Result& r)
    {
        panel.update(r, 440.0f);
        return findNeedle(editortest::render(panel));
    }
};
} // namespace

TEST(TunerPanel, NeedleColourAndPositionFollowTheCents)
{
    struct Case
    {
        float cents;
        juce::Colour colour;
        float fraction; // of the meter box, from its left edge
    };
    // The fraction is 0.5 + cents / 100, held to 0..1: -30 gives 0.2 and 73 stops at the right
    // edge. -5 is still green, 5.2 is already orange.
    const Case cases[] = {
        {0.0f, green, 0.5f},    {4.6f, green, 0.546f},  {-5.0f, green, 0.45f}, {5.2f, orange, 0.552f},
        {-30.0f, orange, 0.2f}, {73.0f, orange, 1.0f},  {-80.0f, orange, 0.0f},
    };
    PanelFixture f;
    const auto pad = 0.035f * 840.0f;
    const auto meterWidth = 840.0f - 2.0f * pad;
    for (const auto& c : cases)
    {
        const auto needle = f.needleFor(reading(c.cents));
        ASSERT_TRUE(needle.has_value()) << c.cents;
        EXPECT_TRUE(editortest::isNear(needle->colour, c.colour, 40)) << c.cents;
        // With a pad of 29.4 and a box width of 781.2, 0 cents lands at 420 and -30 at 185.64.
        EXPECT_NEAR(needle->centreX, pad + c.fraction * meterWidth, 1.0f) << c.cents;
    }
}

TEST(TunerPanel, NeedleNeedsBothSignalAndPitch)
{
    PanelFixture f;
    EXPECT_FALSE(f.needleFor(reading(0.0f, true, false)).has_value());
    EXPECT_FALSE(f.needleFor(reading(0.0f, false, true)).has_value());
    EXPECT_FALSE(f.needleFor(TunerProcessor::Result{}).has_value());
}

TEST(TunerPanel, NoteNameIsDimWithoutAPitch)
{
    PanelFixture f;
    // Brightest pixel of the note-name area.
    const auto brightest = [&f](const TunerProcessor::Result& r) {
        f.panel.update(r, 440.0f);
        const auto image = editortest::render(f.panel);
        float best = 0.0f;
        for (int y = (int) (0.15f * 441); y < (int) (0.45f * 441); ++y)
            for (int x = (int) (0.29f * 840); x < (int) (0.71f * 840); ++x)
                best = juce::jmax(best, image.getPixelAt(x, y).getBrightness());
        return best;
    };
    EXPECT_GT(brightest(reading(0.0f)), 0.95f);
    EXPECT_LT(brightest(reading(0.0f, true, false)), 0.6f);
}

TEST(TunerPanel, ReadoutTextsRoundHalvesAwayFromZero)
{
    struct Case
    {
        TunerProcessor::Result reading;
        const char* note;
        const char* cents;
        const char* hertz;
    };
    auto withFrequency = [](TunerProcessor::Result r, float hz) {
        r.frequencyHz = hz;
        return r;
    };
    // Cents are held to -50..50 and carry a plus sign when the rounded value is positive. The -0.5
    // row tells the rounding rules apart: halves to even would give 0. MIDI notes end at 127, so
    // 128 shows a question mark.
    const Case cases[] = {
        {reading(4.6f), "A", "+5 Cents", "110 Hertz"},
        {reading(-5.0f), "A", "-5 Cents", "110 Hertz"},
        {reading(5.2f), "A", "+5 Cents", "110 Hertz"},
        {reading(0.4f), "A", "0 Cents", "110 Hertz"},
        {reading(-0.5f), "A", "-1 Cents", "110 Hertz"},
        {reading(73.0f), "A", "+50 Cents", "110 Hertz"},
        {reading(-73.0f), "A", "-50 Cents", "110 Hertz"},
        {withFrequency(reading(0.0f, true, true, 60), 261.5f), "C", "0 Cents", "262 Hertz"},
        {reading(0.0f, true, true, 128), "?", "0 Cents", "110 Hertz"},
        {reading(0.0f, false, true, 70), "A#", "0 Cents", "110 Hertz"}, // texts need no signal
        {reading(12.0f, true, false), "--", "-- Cents", "-- Hertz"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Gui::TunerPanel::noteText(c.reading), c.note) << c.cents;
        EXPECT_EQ(Gui::TunerPanel::centsText(c.reading), c.cents) << c.reading.cents;
        EXPECT_EQ(Gui::TunerPanel::hertzText(c.reading), c.hertz) << c.reading.frequencyHz;
    }
}

TEST(TunerPanel, ReferenceFieldReadsDigitsAndClamps)
{
    struct Case
    {
        const char* typed;
        float passed;
        const char* shown;
    };
    // Typed values are held to 432..448, and text without digits ends at the lower limit. The
    // callback gets the unrounded number, the field shows the rounded one: 440.5 is passed on as
    // it is and shown as 441.
    const Case cases[] = {
        {"445", 445.0f, "A= 445 Hertz"},  {"A= 445 Hertz", 445.0f, "A= 445 Hertz"}, {"500", 448.0f, "A= 448 Hertz"},
        {"400", 432.0f, "A= 432 Hertz"},  {"abc", 432.0f, "A= 432 Hertz"},          {"", 432.0f, "A= 432 Hertz"},
        {"440.6", 440.6f, "A= 441 Hertz"}, {"440.5", 440.5f, "A= 441 Hertz"},
    };
    for (const auto& c : cases)
    {
        PanelFixture f;
        f.panel.update({}, 440.0f);
        // The synchronous notification runs the label's change handler before setText returns, so
        // the results can be checked at once.
        f.panel.referenceLabel.setText(c.typed, juce::sendNotificationSync);
        // Exactly one report: writing the tidied text back to the label must not trigger a second.
        ASSERT_EQ(f.references.size(), 1u) << c.typed;
        EXPECT_FLOAT_EQ(f.references[0], c.passed) << c.typed;
        EXPECT_EQ(f.panel.referenceLabel.getText(), c.shown) << c.typed;
    }
}

TEST(TunerPanel, UpdateShowsTheReferenceButNotWhileItIsEdited)
{
    PanelFixture f;
    EXPECT_EQ(f.panel.referenceLabel.getText(), "");
    f.panel.update({}, 432.4f);
    EXPECT_EQ(f.panel.referenceLabel.getText(), "A= 432 Hertz");
    EXPECT_TRUE(f.references.empty()) << "update does not report a change";

    f.panel.referenceLabel.showEditor();
    ASSERT_TRUE(f.panel.referenceLabel.isBeingEdited());
    f.panel.update({}, 447.0f);
    // getText returns the label's stored text here, not the editor's contents, so this shows that
    // update left the label alone.
    EXPECT_EQ(f.panel.referenceLabel.getText(), "A= 432 Hertz");
    f.panel.referenceLabel.hideEditor(true);
}

TEST(TunerPanel, CloseButtonSitsInTheTopRightCornerAndCallsOnClose)
{
    PanelFixture f;
    EXPECT_EQ(f.panel.closeButton.getBounds(), juce::Rectangle<int>(766, 6, 44, 44));
    f.panel.closeButton.triggerClick();
    // triggerClick posts a message, so the click arrives once the loop runs, not during the call.
    editortest::pumpMessages(20);
    EXPECT_EQ(f.closes, 1);

    // The width stays and the height drops, so the smaller button shows that its size follows the
    // height.
    f.panel.setSize(840, 150);
    EXPECT_EQ(f.panel.closeButton.getWidth(), 18);
    EXPECT_EQ(f.panel.closeButton.getHeight(), 18);

    Gui::TunerPanel unconnected; // a click with no handler set does nothing
    unconnected.closeButton.triggerClick();
    editortest::pumpMessages(20);
}
