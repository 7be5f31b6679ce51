#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "TunerProcessor.h"

#include <functional>

namespace Gui
{
// The picture button that opens and closes the tuner panel.
class TunerButton : public juce::Button
{
public:
    TunerButton();
    ~TunerButton() override = default;

    void mouseEnter(const juce::MouseEvent& event) override;
    void mouseExit(const juce::MouseEvent& event) override;
    void paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    bool isHovering = false;
    juce::Image image;
    juce::Image hoverImage;
};

// One tuner reading: note name, needle over a -50 to +50 cent scale, cents and Hertz, the editable
// A4 reference and a close button.
class TunerPanel : public juce::Component
{
public:
    TunerPanel();
    ~TunerPanel() override = default;

    void paint(juce::Graphics& g) override;
    void resized() override;

    void update(const TunerProcessor::Result& newResult, float referenceHz);

    // The reference text typed by the user, reduced to its digits and point, read and limited to 432..448.
    static float parseReference(const juce::String& text);
    static juce::String referenceText(float referenceHz);
    // The texts a reading shows: note name, deviation and frequency.
    static juce::String noteText(const TunerProcessor::Result& reading);
    static juce::String centsText(const TunerProcessor::Result& reading);
    static juce::String hertzText(const TunerProcessor::Result& reading);

    std::function<void()> onClose;
    std::function<void(float)> onReferenceChange;
    TunerProcessor::Result result;
    juce::TextButton closeButton;
    juce::Label referenceLabel;

    static constexpr float minReferenceHz = 432.0f;
    static constexpr float maxReferenceHz = 448.0f;

private:
    void referenceEdited();
};
} // namespace Gui
