/*
 * Draws the level bar and the clip light into off-screen images and checks their pixels, then
 * times the light's hold on the real message loop. Bar levels are written straight into the meter
 * and must show in the next render. The light is fed through setClip, which latches it until a
 * click or the end of the hold, so the timed test waits in real time.
 */
#include <gtest/gtest.h>

#include "EditorTestSupport.h"
#include "LevelMeters.h"

#include <limits>
#include <memory>

using editortest::countRows;
using editortest::render;

namespace
{
struct BarCase
{
    float level;
    int whiteRows; // of a 66-pixel strip: one row per dB above -60
};

// A level of -27 stands 33 dB above -60 and so fills 33 rows. The 10 dB entry stays at the full
// 66, and NaN must draw an empty bar.
const BarCase barCases[] = {
    {-100.0f, 0}, {-60.0f, 0}, {-27.0f, 33}, {0.0f, 60}, {6.0f, 66}, {10.0f, 66},
    {std::numeric_limits<float>::quiet_NaN(), 0},
};
} // namespace

TEST(HorizontalMeter, BarStandsOnTheBottomAndScalesFromMinus60ToPlus6)
{
    Gui::HorizontalMeter meter;
    meter.setSize(4, 66);
    for (const auto& c : barCases)
    {
        meter.level = c.level;
        const auto image = render(meter);
        EXPECT_EQ(countRows(image, 2, juce::Colours::white), c.whiteRows) << "level " << c.level;
        // White and black together must account for all 66 rows, so a blended or misplaced row
        // fails here.
        EXPECT_EQ(countRows(image, 2, juce::Colours::black), 66 - c.whiteRows) << "level " << c.level;
        if (c.whiteRows > 0)
        {
            EXPECT_EQ(image.getPixelAt(2, 65), juce::Colours::white) << "level " << c.level;
        }
    }
}

TEST(ClipIndicator, LightsAtZeroDbAndClicksOut)
{
    Gui::clipIndicator light;
    light.setSize(4, 5);
    const auto isRed = [&light] { return render(light).getPixelAt(1, 1) == juce::Colours::red; };

    light.setClip(-0.1f);
    light.setClip(std::numeric_limits<float>::quiet_NaN());
    EXPECT_FALSE(light.latched);
    EXPECT_FALSE(isRed());

    light.setClip(0.0f);
    EXPECT_TRUE(light.latched);
    EXPECT_TRUE(isRed());

    light.mouseDown(juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                     &light, &light, juce::Time::getCurrentTime(), {}, juce::Time::getCurrentTime(), 1,
                                     false));
    EXPECT_FALSE(light.latched);
    EXPECT_FALSE(isRed());
}

TEST(ClipIndicator, TallLightFillsOnlyItsTop20Pixels)
{
    Gui::clipIndicator light;
    light.setSize(4, 30);
    light.setClip(3.0f);
    const auto image = render(light);
    EXPECT_EQ(countRows(image, 1, juce::Colours::red, 0), 20);
}

TEST(ClipIndicator, GoesDarkFiveSecondsAfterTheLastOverload)
{
    using editortest::now;
    using editortest::pumpUntil;
    // Passed to pumpUntil, this turns it into a plain wait that keeps the message loop running up
    // to the deadline.
    const auto never = [] { return false; };

    struct Case
    {
        const char* what;
        double secondOverloadAfter; // ms after the first; negative: none
    };
    const Case cases[] = {{"one overload", -1.0}, {"a second overload restarts the hold", 2000.0}};
    for (const auto& c : cases)
    {
        Gui::clipIndicator light;
        light.setSize(4, 5);
        // A light deleted while its hold runs must never be touched by it.
        auto doomed = std::make_unique<Gui::clipIndicator>();
        doomed->setClip(1.0f);

        // Read before setClip, so the hold cannot start earlier than the time it is measured from.
        auto lastOverload = now();
        light.setClip(0.5f);
        // Its hold is still running here, and the waits below pump the loop well past the moment
        // it would have ended.
        doomed.reset();
        if (c.secondOverloadAfter >= 0.0)
        {
            pumpUntil(never, lastOverload + c.secondOverloadAfter);
            lastOverload = now();
            light.setClip(0.0f);
        }
        // Levels below 0 dB on every tick neither clear nor extend the hold.
        const auto dark = pumpUntil(
            [&light] {
                light.setClip(-3.0f);
                return ! light.latched;
            },
            lastOverload + 8000.0);
        ASSERT_GT(dark, 0.0) << c.what << ": the light never went dark";
        // With a 5000 ms hold, a light that ignored the second overload would go dark about 3000
        // ms after it and fail this bound.
        EXPECT_GE(dark - lastOverload, Gui::clipIndicator::holdMilliseconds - editortest::timerEarliness) << c.what;
    }
}
