/*
 * Holds the window's layout in canvas units and paints its fixed artwork. Rectangles pass through
 * scaled, which turns them into whole pixels for the current window size, so artwork and
 * components placed through it round alike. paintArtwork works from back to front: the background,
 * the large body, the halos and then the small dial bodies that cover the middle of the halos.
 */
#include "VellLayout.h"

#include "BinaryData.h"

namespace VellLayout
{
// The body, title and value rectangles share the centre line x = 490, so moving one sideways means
// moving the others.
const juce::Rectangle<float> mainBody{287.0f, 309.5f, 406.0f, 409.0f};
const juce::Rectangle<float> mainControl{242.0f, 254.0f, 496.0f, 500.0f};
// The input dial's body, control and value text are centred on x = 343.5, and the output's on
// 641.5. The output set is the input set moved right by 298.
const juce::Rectangle<float> inputBody{315.0f, 106.0f, 57.0f, 58.0f};
const juce::Rectangle<float> outputBody{613.0f, 106.0f, 57.0f, 58.0f};
const juce::Rectangle<float> inputControl{316.0f, 107.0f, 55.0f, 55.0f};
const juce::Rectangle<float> outputControl{614.0f, 107.0f, 55.0f, 55.0f};
const juce::Rectangle<float> inputValue{309.0f, 161.0f, 69.0f, 30.0f};
const juce::Rectangle<float> outputValue{607.0f, 161.0f, 69.0f, 30.0f};
const juce::Rectangle<float> title{392.0f, 455.0f, 196.0f, 64.0f};
const juce::Rectangle<float> value{392.0f, 518.0f, 196.0f, 40.0f};
const juce::Rectangle<float> ampSelector{438.0f, 745.0f, 105.0f, 66.0f};
// The clip lights sit straight above their meters, with the same x and width and a gap of 6 units.
const juce::Rectangle<float> inputMeter{300.5f, 124.0f, 4.0f, 34.5f};
const juce::Rectangle<float> outputMeter{677.5f, 124.0f, 4.0f, 34.5f};
const juce::Rectangle<float> inputClip{300.5f, 113.0f, 4.0f, 5.0f};
const juce::Rectangle<float> outputClip{677.5f, 113.0f, 4.0f, 5.0f};

const juce::Colour dialGlow{0xfff78632};
const juce::Colour dialArc{0xfffbf3e3};

juce::Rectangle<int> scaled(const juce::Rectangle<float>& canvasRect, int width, int height)
{
    // Width and height have their own factors. On a canvas of 980 shown at 490, the input meter at
    // 300.5, 124 and 4 x 34.5 becomes 150, 62 and 2 x 17.
    const auto sx = (float) width / canvasSize;
    const auto sy = (float) height / canvasSize;
    // toNearestInt rounds each of x, y, width and height on its own, halves to even.
    return canvasRect.transformedBy(juce::AffineTransform::scale(sx, sy)).toNearestInt();
}

namespace
{
void drawStretched(juce::Graphics& g, const juce::Image& image, juce::Rectangle<float> target)
{
    if (! image.isValid())
        return;
    // The move comes after the scaling, so the target position is not scaled itself.
    g.drawImageTransformed(image,
                           juce::AffineTransform::scale(target.getWidth() / (float) image.getWidth(),
                                                        target.getHeight() / (float) image.getHeight())
                               .translated(target.getX(), target.getY()));
}

void paintGlow(juce::Graphics& g, const juce::Rectangle<float>& body, int width, int height)
{
    // Restores the graphics state on return, so the halo's drawing settings do not leak into the
    // pictures painted next.
    const juce::Graphics::ScopedSaveState saved(g);
    juce::Path ellipse;
    // The ellipse is 5 units smaller on each side than the body, so the halo starts beneath the
    // picture drawn over it later.
    ellipse.addEllipse(scaled(body.reduced(5.0f), width, height).toFloat());
    const auto radius = juce::roundToInt((float) width * 12.0f / canvasSize);
    // Only the shadow is drawn, so the dial sits in a soft orange halo with no hard edge.
    juce::DropShadow(dialGlow.withAlpha((juce::uint8) 0x99), radius, {0, 0}).drawForPath(g, ellipse);
}
} // namespace

void paintArtwork(juce::Graphics& g, int width, int height)
{
    // Images are drawn with the current colour's opacity, so an opaque colour is set first.
    g.setColour(juce::Colours::white);
    g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);

    // The cache keeps the decoded pictures for a while, so frequent repaints need not decode them
    // afresh.
    const auto background = juce::ImageCache::getFromMemory(BinaryData::background_png, BinaryData::background_pngSize);
    if (background.isValid())
        g.drawImageTransformed(background,
                               juce::AffineTransform::scale((float) width / (float) background.getWidth(),
                                                            (float) height / (float) background.getHeight()));

    const auto drawScaled = [&g, width, height](const void* data, int size, const juce::Rectangle<float>& rect) {
        drawStretched(g, juce::ImageCache::getFromMemory(data, size), scaled(rect, width, height).toFloat());
    };

    drawScaled(BinaryData::buttonbig_png, BinaryData::buttonbig_pngSize, mainBody);
    paintGlow(g, inputBody, width, height);
    paintGlow(g, outputBody, width, height);
    drawScaled(BinaryData::rotary_png, BinaryData::rotary_pngSize, inputBody);
    drawScaled(BinaryData::rotary_png, BinaryData::rotary_pngSize, outputBody);
}
} // namespace VellLayout

namespace Constants
{
const juce::Colour lightColour{0xff4efefc};
const juce::Colour darkBackgroundColour{0xff050505};
} // namespace Constants
