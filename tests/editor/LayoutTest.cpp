#include <gtest/gtest.h>

#include "BinaryData.h"
#include "VellLayout.h"

#include <cmath>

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

TEST(VellLayout, BodyImagesLandOnTheirDialsAtEverySize)
{
    // Each body is a disc (its skirt) centred on its dial, in the transparent corners of its picture.
    struct Body
    {
        const char* name;
        const juce::Rectangle<float>* rect;
        juce::Point<float> centre; // canvas
        float skirt;               // canvas units
    };
    const Body bodies[] = {
        {"amplifier dial body", &VellLayout::mainBody, {490.0f, 504.0f}, 183.0f},
        {"input dial body", &VellLayout::inputBody, {343.5f, 134.5f}, 18.6f},
        {"output dial body", &VellLayout::outputBody, {641.5f, 134.5f}, 18.6f},
    };

    for (const int size : {980, 735, 490})
    {
        juce::Image artwork(juce::Image::RGB, size, size, true);
        {
            juce::Graphics g(artwork);
            VellLayout::paintArtwork(g, size, size);
        }
        const auto s = (float) size / 980.0f;
        for (const auto& b : bodies)
        {
            // Towards the picture's top left corner, a pixel and a half inside the skirt's lit rim and two
            // pixels outside it: a body drawn two pixels off its place reads dark inside or bright outside.
            const auto probe = [&](float radius) {
                const auto d = radius * std::sqrt(0.5f);
                const auto p = artwork.getPixelAt((int) std::floor((b.centre.x - d) * s), (int) std::floor((b.centre.y - d) * s));
                return (int) p.getBlue();
            };
            const auto inside = probe(b.skirt - 1.5f / s);
            const auto outside = probe(b.skirt + 2.0f / s);
            EXPECT_GT(inside - outside, 30) << b.name << " at " << size;
        }
    }
}
