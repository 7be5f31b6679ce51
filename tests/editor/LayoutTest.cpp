#include <gtest/gtest.h>

#include "VellLayout.h"

namespace
{
struct ScaledCase
{
    const char* name;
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
    EXPECT_EQ(VellLayout::scaled(VellLayout::mainControl, 490, 980), juce::Rectangle<int>(121, 254, 248, 500));
}
