#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "DialWidgets.h"

#include <memory>

class EqAudioProcessor;

// The player's controls: the amplifier dial and switch, the two level dials and their read-outs.
// Covers the whole editor; the artwork behind it is painted by the editor.
class CentralComponents : public juce::Component
{
public:
    CentralComponents(const void* bigDialImage, int bigDialImageSize, EqAudioProcessor& processor,
                      juce::AudioProcessorValueTreeState& valueTreeState, const void* smallDialImage, int smallDialImageSize);
    ~CentralComponents() override;

    void resized() override;

    // Rewrites the amplifier name from "is amp 1".
    void syncParameters();

    double scale = 1.0;
    juce::Label titleLabel;
    juce::Label valueLabel;
    juce::Label inputValueLabel;
    juce::Label outputValueLabel;

private:
    juce::AudioProcessorValueTreeState& valueTreeState;
    DialTextLookAndFeel dialTextLookAndFeel;

public:
    SectionButton ampSelector;
    CustomRotarySlider ampDial;
    CustomRotarySlider inputDial;
    CustomRotarySlider outputDial;

private:
    using Attachment = juce::AudioProcessorValueTreeState::SliderAttachment;
    // Declared after the dials so they detach before the dials go.
    std::unique_ptr<Attachment> ampAttachment;
    std::unique_ptr<Attachment> inputAttachment;
    std::unique_ptr<Attachment> outputAttachment;

    void switchAmplifier();
    void styleLabel(juce::Label& label, float size, float horizontalScale, float baseline);
};
