#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "CentralComponents.h"
#include "LevelMeters.h"
#include "TunerWidgets.h"

class EqAudioProcessor;

// The plug-in's window: a 980 x 980 canvas shown at 100, 75 or 50 percent, refreshed every 10 ms.
class EqAudioProcessorEditor : public juce::AudioProcessorEditor, public juce::Timer, public juce::Button::Listener
{
public:
    EqAudioProcessorEditor(EqAudioProcessor& processor, juce::AudioProcessorValueTreeState& valueTreeState);
    ~EqAudioProcessorEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void buttonClicked(juce::Button* button) override;
    void timerCallback() override;

    // A picture button that shows another picture while the mouse is over it.
    class PictureButton : public juce::Button
    {
    public:
        PictureButton(const juce::String& name, const void* imageData, int imageSize, const void* hoverData, int hoverSize);
        ~PictureButton() override = default;

        void mouseEnter(const juce::MouseEvent& event) override;
        void mouseExit(const juce::MouseEvent& event) override;
        void paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

        juce::Image image;
        juce::Image hoverImage;
        bool isHovering = false;
    };

    // Steps the window through its three sizes.
    class ResizeButton : public PictureButton
    {
    public:
        ResizeButton();
    };

    // Built and placed but never shown.
    class SettingsButton : public PictureButton
    {
    public:
        SettingsButton();
    };

    // The size factor that follows `current` in the cycle 0.75, 0.5, 1.0.
    static double nextScale(double current);

    CentralComponents centralComponents;

private:
    double scale = 1.0;

public:
    Gui::TunerButton tunerButton;
    Gui::TunerPanel tunerPanel;

private:
    juce::AudioProcessorValueTreeState& valueTreeState;
    EqAudioProcessor& processorRef;

public:
    Gui::HorizontalMeter inputMeter;
    Gui::HorizontalMeter outputMeter;
    Gui::clipIndicator inputClip;
    Gui::clipIndicator outputClip;
    juce::Label inputMeterLabel;
    juce::Label outputMeterLabel;
    ResizeButton resizeButton;
    SettingsButton settingsButton;

    double getScale() const { return scale; }

private:
    const int baseWidth = 980;
    const int baseHeight = 980;

    void applyScale(double newScale);
    void toggleTuner();
    void closeTuner();
    void setReference(float hz);
    void showTunerReading();
    void setTunerFlags(bool open);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(EqAudioProcessorEditor)
};
