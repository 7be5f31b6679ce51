/*
 * Checks the dial widgets on their own, without a processor or an editor: the text a dial writes
 * into its labels, and the pixels drawn by dials, section buttons and dial text. Values are set
 * without notification, so nothing waits for the message loop; a test then calls valueChanged
 * itself or renders the component into an image and reads colours from it. Angles run clockwise
 * from twelve o'clock while y grows downwards, both in the pixel helper and in the pointer
 * measurement of the last test.
 */
#include <gtest/gtest.h>

#include "BinaryData.h"
#include "DialWidgets.h"
#include "EditorTestSupport.h"
#include "VellLayout.h"

#include <cmath>

namespace
{
// The labels stand before the dial because it is given their addresses: members are built in this
// order and destroyed in reverse, so the labels outlive the dial. No knob picture is passed, which
// leaves the arc and its glow as the things to find in a rendering.
struct DialFixture
{
    juce::Label primary;
    juce::Label secondary;
    CustomRotarySlider dial{nullptr, 0, &primary, &secondary};

    DialFixture(const char* parameterID, double minimum, double maximum, double interval)
    {
        dial.parameterID = parameterID;
        dial.setRange(minimum, maximum, interval);
    }
};

// The pixel of a dial's rendering at a radius and angle (clockwise from twelve o'clock).
juce::Colour pixelAt(const juce::Image& image, float radius, float angle)
{
    const auto cx = image.getWidth() * 0.5f;
    const auto cy = image.getHeight() * 0.5f;
    // Cosine is subtracted because y grows downwards. In a 496-pixel image at radius 194, angle 0
    // reads (248, 54) and angle pi reads (248, 442).
    return image.getPixelAt(juce::roundToInt(cx + radius * std::sin(angle)), juce::roundToInt(cy - radius * std::cos(angle)));
}
} // namespace

TEST(CustomRotarySlider, WritesItsValueIntoTheLabels)
{
    struct Case
    {
        const char* parameterID;
        double minimum, maximum, value;
        const char* primary;
        const char* secondary;
    };
    // The rows 50.5 and 51.5 belong together: rounding halves up would give 51 and 52, cutting off
    // the fraction 50 and 51, and only halves to even gives 50 and 52.
    const Case cases[] = {
        {"input gain", -12, 12, -12.0, "-12.0 dB", ""},
        {"input gain", -12, 12, 0.0, "0.0 dB", ""},
        {"input gain", -12, 12, -3.5, "-3.5 dB", ""},
        {"output gain", -20, 20, 20.0, "20.0 dB", ""},
        {"amp", 0, 100, 0.0, "AMP 1", "0%"},
        {"amp", 0, 100, 50.5, "AMP 1", "50%"}, // the percentage rounds halves to even
        {"amp", 0, 100, 51.5, "AMP 1", "52%"},
        {"amp", 0, 100, 100.0, "AMP 1", "100%"},
    };
    for (const auto& c : cases)
    {
        DialFixture f(c.parameterID, c.minimum, c.maximum, 0.1);
        f.dial.setValue(c.value, juce::dontSendNotification);
        // Setting the value without notification does not run this callback, so it is called by
        // hand to fill the labels.
        f.dial.valueChanged();
        EXPECT_EQ(f.primary.getText(), c.primary) << c.parameterID << " " << c.value;
        EXPECT_EQ(f.secondary.getText(), c.secondary) << c.parameterID << " " << c.value;
    }
}

TEST(CustomRotarySlider, AmplifierDialShowsItsDisplayName)
{
    DialFixture f("amp", 0, 100, 0.1);
    f.dial.displayName = "AMP 2";
    f.dial.valueChanged();
    EXPECT_EQ(f.primary.getText(), "AMP 2");
}

TEST(CustomRotarySlider, GlowRingCountFollowsTheDialSize)
{
    struct Case
    {
        bool small;
        int width;
        int rings;
    };
    // The amplifier dial at 1.0, 0.75 and 0.5, then a gain dial (its 4 rings at 0.5 are raised to 5).
    const Case cases[] = {{false, 496, 18}, {false, 372, 18}, {false, 248, 15},
                          {true, 55, 8},    {true, 41, 6},    {true, 28, 5}};
    for (const auto& c : cases)
    {
        // The width is passed as an argument, so the dial needs no bounds, labels or picture here.
        // The count is not proportional to the width: 372 and 496 pixels both give 18 rings.
        CustomRotarySlider dial{nullptr, 0, nullptr, nullptr};
        dial.isSmallDial = c.small;
        EXPECT_EQ(dial.glowRingCount((float) c.width), c.rings) << c.width;
    }
}

TEST(CustomRotarySlider, ArcRunsFromTheStartAngleToTheValue)
{
    // A 496-pixel amplifier dial: the arc's ring lies between radii 190 and 198.
    DialFixture f("amp", 0, 100, 0.1);
    f.dial.setSize(496, 496);
    // The middle of the ring, 4 pixels from either edge, so that smoothed edge pixels do not
    // affect the colour.
    const auto arcRadius = 194.0f;
    const auto pi = juce::MathConstants<float>::pi;

    f.dial.setValue(0.0, juce::dontSendNotification);
    auto image = editortest::render(f.dial);
    for (auto angle : {-0.7f * pi, 0.0f, 0.7f * pi})
        EXPECT_EQ(pixelAt(image, arcRadius, angle).getAlpha(), 0) << "nothing drawn at 0, angle " << angle;

    f.dial.setValue(100.0, juce::dontSendNotification);
    image = editortest::render(f.dial);
    // The full arc spans 0.75 pi to either side of twelve o'clock; 0.74 pi probes 1.8 degrees
    // inside each end.
    for (auto angle : {-0.74f * pi, -0.5f * pi, 0.0f, 0.5f * pi, 0.74f * pi})
        EXPECT_TRUE(editortest::isNear(pixelAt(image, arcRadius, angle), VellLayout::dialArc)) << "arc at angle " << angle;
    // The gap at the bottom stays empty, and the glow shows just outside the arc.
    EXPECT_EQ(pixelAt(image, arcRadius, pi).getAlpha(), 0);
    // Radius 203 is 5 pixels beyond the arc's outer edge at 198, so colour found here comes from
    // the glow.
    const auto glow = pixelAt(image, 203.0f, 0.0f);
    EXPECT_GT(glow.getAlpha(), 0);
    EXPECT_GT(glow.getRed(), glow.getBlue());

    f.dial.setValue(50.0, juce::dontSendNotification);
    image = editortest::render(f.dial);
    // Half of the range ends the arc at twelve o'clock. At radius 194 an angle of 0.1 is about 19
    // pixels, so the two probes lie clearly on either side of the end.
    EXPECT_TRUE(editortest::isNear(pixelAt(image, arcRadius, -0.1f), VellLayout::dialArc));
    EXPECT_EQ(pixelAt(image, arcRadius, 0.1f).getAlpha(), 0) << "the arc stops at the value";
}

TEST(SectionButton, ShowsThePictureOfItsToggleState)
{
    juce::Image on(juce::Image::ARGB, 4, 4, true), off(juce::Image::ARGB, 4, 4, true);
    on.clear(on.getBounds(), juce::Colours::red);
    off.clear(off.getBounds(), juce::Colours::blue);
    juce::MemoryOutputStream onPng, offPng;
    juce::PNGImageFormat().writeImageToStream(on, onPng);
    juce::PNGImageFormat().writeImageToStream(off, offPng);

    SectionButton button("AMP", onPng.getData(), (int) onPng.getDataSize(), offPng.getData(), (int) offPng.getDataSize());
    button.setSize(20, 10);
    // The pixel (15, 8) lies outside the pictures' own 4 by 4 area, so its colour also shows that
    // the picture is stretched over the button.
    EXPECT_EQ(editortest::render(button).getPixelAt(15, 8), juce::Colours::blue);
    button.setToggleState(true, juce::dontSendNotification);
    EXPECT_EQ(editortest::render(button).getPixelAt(15, 8), juce::Colours::red);
}

TEST(DialTextLookAndFeel, DrawsOnTheStoredBaselineWithAShadowBelow)
{
    DialTextLookAndFeel lookAndFeel;
    juce::Label label;
    label.setLookAndFeel(&lookAndFeel);
    label.setColour(juce::Label::textColourId, juce::Colours::white);
    label.setFont(juce::Font(40.0f, juce::Font::bold));
    label.setText("I", juce::dontSendNotification);
    label.setSize(100, 100);

    // Rows of the centre column that the glyph covers in white and its shadow in dark grey.
    const auto inkRows = [&label](double baseline) {
        label.getProperties().set("baseline", baseline);
        const auto image = editortest::render(label);
        // The scan runs downwards and keeps the last match, which is the lowest row. If nothing
        // matches, -1 stays and the comparisons below fail.
        int lowestWhite = -1, lowestShadow = -1;
        for (int y = 0; y < image.getHeight(); ++y)
        {
            const auto p = image.getPixelAt(50, y);
            if (p.getAlpha() > 200 && p.getBrightness() > 0.9f)
                lowestWhite = y;
            else if (p.getAlpha() > 100 && p.getBrightness() < 0.1f)
                lowestShadow = y;
        }
        return std::pair{lowestWhite, lowestShadow};
    };

    label.getProperties().set("shadowDistance", 6.0);
    const auto [white50, shadow50] = inkRows(50.0);
    // Row y covers the span from y to y + 1, so a baseline at 50 makes 49 the last white row, and
    // a shadow 6 pixels lower ends at row 55.
    EXPECT_NEAR(white50, 49, 1);
    EXPECT_NEAR(shadow50, 55, 1);
    const auto [white70, shadow70] = inkRows(70.0);
    EXPECT_NEAR(white70, 69, 1);
    EXPECT_NEAR(shadow70, 75, 1);

    label.getProperties().remove("shadowDistance");
    label.getProperties().remove("baseline");
    const auto image = editortest::render(label);
    int lowestWhite = -1, shadowPixels = 0;
    for (int y = 0; y < image.getHeight(); ++y)
    {
        // Unlike the scan above, this one counts every clearly visible pixel that is not white,
        // whatever its brightness.
        const auto p = image.getPixelAt(50, y);
        if (p.getAlpha() > 200 && p.getBrightness() > 0.9f)
            lowestWhite = y;
        else if (p.getAlpha() > 100)
            ++shadowPixels;
    }
    EXPECT_NEAR(lowestWhite, 79, 1) << "default baseline at 80 % of the height";
    EXPECT_EQ(shadowPixels, 0) << "no shadow without a distance";
    // The label does not own the look-and-feel, so it lets go of it before both are destroyed.
    label.setLookAndFeel(nullptr);
}

TEST(CustomRotarySlider, KnobPictureTurnsFromMinus135ToPlus135Degrees)
{
    struct Case
    {
        const char* dial;
        const void* image;
        int imageSize;
        int pixels;
        float pointerFrom, pointerTo; // radii of the knob's pointer, clear of the value arc
    };
    const Case dials[] = {
        {"amplifier dial", BinaryData::buttonbigdial_png, BinaryData::buttonbigdial_pngSize, 496, 155.0f, 178.0f},
        {"gain dial", BinaryData::rotarydial_png, BinaryData::rotarydial_pngSize, 55, 8.0f, 16.0f},
    };
    // The value maps linearly onto a turn of 270 degrees with its middle pointing straight up.
    const struct
    {
        double fraction;
        float degrees;
    } positions[] = {{0.0, -135.0f}, {0.5, 0.0f}, {1.0, 135.0f}};

    for (const auto& c : dials)
    {
        CustomRotarySlider dial(c.image, c.imageSize, nullptr, nullptr);
        dial.setRange(0.0, 100.0, 0.1);
        dial.setSize(c.pixels, c.pixels);
        for (const auto& p : positions)
        {
            dial.setValue(100.0 * p.fraction, juce::dontSendNotification);
            const auto image = editortest::render(dial);
            // Direction of the pointer: the mean of the bright pixels between its radii.
            double sx = 0.0, sy = 0.0;
            const auto centre = (float) c.pixels * 0.5f;
            for (int y = 0; y < image.getHeight(); ++y)
                for (int x = 0; x < image.getWidth(); ++x)
                {
                    // Adding 0.5 measures from the middle of the pixel; without it every direction
                    // would lean to the upper left.
                    const auto dx = (float) x + 0.5f - centre, dy = (float) y + 0.5f - centre;
                    const auto r = std::hypot(dx, dy);
                    const auto px = image.getPixelAt(x, y);
                    if (r < c.pointerFrom || r > c.pointerTo || px.getAlpha() < 128 || px.getBrightness() < 0.7f)
                        continue;
                    // Unit vectors are summed instead of angles, so pixels count equally at any
                    // radius and no jump at 180 degrees can spoil the mean.
                    sx += dx / r;
                    sy += dy / r;
                }
            // Without matching pixels the sum is zero and has no direction, so the angle below
            // would mean nothing.
            ASSERT_GT(std::hypot(sx, sy), 1.0) << c.dial << ": no pointer at " << p.fraction;
            // Sine first and negated y give the clockwise angle from the top: a pointer to the
            // lower left has sx = -1 and sy = 1, and atan2(-1, -1) is -135 degrees.
            const auto degrees = juce::radiansToDegrees((float) std::atan2(sx, -sy));
            EXPECT_NEAR(degrees, p.degrees, 2.0f) << c.dial << " at " << p.fraction << " of its range";
        }
    }
}
