/*
 * Checks how the layout rectangles, given on a 980-unit canvas, scale to an editor size, and how
 * the artwork is painted. The rectangle tests compare fixed integer results. The picture test
 * draws the same background twice, once through paintArtwork and once plainly, so the glow is
 * measured as a difference between pixels and not as an absolute colour.
 */
#include <gtest/gtest.h>

#include "BinaryData.h"
#include "VellLayout.h"

namespace
{
struct ScaledCase
{
    const char* name;
    // Holds just the address; the rectangle is read when the test runs, so the table does not
    // depend on which is initialised first.
    const juce::Rectangle<float>* canvas;
    int size;
    juce::Rectangle<int> expected;
};

// Each of x, y, width and height rounds on its own, halves to even.
const ScaledCase scaledCases[] = {
    {"main body at 980", &VellLayout::mainBody, 980, {287, 310, 406, 409}},
    {"input body at 980", &VellLayout::inputBody, 980, {315, 106, 57, 58}},
    {"input meter at 980", &VellLayout::inputMeter, 980, {300, 124, 4, 34}},
    {"output meter at 980", &VellLayout::outputMeter, 980, {678, 124, 4, 34}},
    {"input meter at 735", &VellLayout::inputMeter, 735, {225, 93, 3, 26}},
    {"input meter at 490", &VellLayout::inputMeter, 490, {150, 62, 2, 17}},
    {"amp dial at 490", &VellLayout::mainControl, 490, {121, 127, 248, 250}},
    {"amp switch at 735", &VellLayout::ampSelector, 735, {328, 559, 79, 50}},
};
} // namespace

TEST(VellLayout, CanvasRectanglesScaleAndRoundPerComponent)
{
    for (const auto& c : scaledCases)
        EXPECT_EQ(VellLayout::scaled(*c.canvas, c.size, c.size), c.expected) << c.name;
}

TEST(VellLayout, WidthAndHeightScaleIndependently)
{
    // Width is halved while height stays at canvas size: x 121 and width 248 match the 490 row of
    // the table, y 254 and height 500 are twice that row's 127 and 250.
    EXPECT_EQ(VellLayout::scaled(VellLayout::mainControl, 490, 980), juce::Rectangle<int>(121, 254, 248, 500));
}

TEST(VellLayout, ArtworkGlowsOrangeAroundTheSmallDialsOnly)
{
    const auto background = juce::ImageCache::getFromMemory(BinaryData::background_png, BinaryData::background_pngSize);
    ASSERT_TRUE(background.isValid());

    for (const int size : {980, 735, 490})
    {
        juce::Image artwork(juce::Image::RGB, size, size, true), plain(juce::Image::RGB, size, size, true);
        {
            // The scope ends the Graphics before pixels are read, so pending drawing has reached
            // the image.
            juce::Graphics g(artwork);
            VellLayout::paintArtwork(g, size, size);
        }
        {
            juce::Graphics g(plain);
            // Resampling has to give the same pixels as paintArtwork, or the exact comparison far
            // from the dials fails.
            g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);
            g.drawImageTransformed(background, juce::AffineTransform::scale((float) size / (float) background.getWidth(),
                                                                            (float) size / (float) background.getHeight()));
        }
        // At size 490, (320, 135) becomes (160, 67.5), which roundToInt takes to the even 68.
        const auto at = [size](float canvasX, float canvasY) {
            return juce::Point<int>(juce::roundToInt(canvasX * (float) size / 980.0f), juce::roundToInt(canvasY * (float) size / 980.0f));
        };
        // Inside each dial body's transparent top and left margins, where the glow shows through.
        for (const auto p : {at(343.5f, 110.0f), at(641.5f, 110.0f), at(320.0f, 135.0f), at(618.0f, 135.0f)})
        {
            const auto withGlow = artwork.getPixelAt(p.x, p.y);
            const auto without = plain.getPixelAt(p.x, p.y);
            EXPECT_GT(withGlow.getRed() - without.getRed(), 8) << size << " at " << p.toString();
            // Orange adds far more red than blue; a white glow would raise both alike and fail
            // here.
            EXPECT_GT(withGlow.getRed() - without.getRed(), 2 * (withGlow.getBlue() - without.getBlue())) << size;
        }
        // Far from every dial the background shows unchanged.
        for (const auto p : {at(100.0f, 100.0f), at(880.0f, 300.0f), at(490.0f, 860.0f)})
            EXPECT_EQ(artwork.getPixelAt(p.x, p.y), plain.getPixelAt(p.x, p.y)) << size << " at " << p.toString();
    }
}
