#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace Service
{
// Keeps the current preset's name bound to the state tree, also across a state restore that
// replaces the tree. Reads and writes no files.
class PresetManager : public juce::ValueTree::Listener
{
public:
    static const juce::File defaultDirectory;
    static const juce::String extension;
    static const juce::String presetNameProperty;

    explicit PresetManager(juce::AudioProcessorValueTreeState& apvts);
    ~PresetManager() override;

    const juce::Value& getCurrentPreset() const noexcept { return currentPreset; }

private:
    void valueTreeRedirected(juce::ValueTree& treeWhichHasBeenChanged) override;

    juce::AudioProcessorValueTreeState& valueTreeState;
    juce::Value currentPreset;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PresetManager)
};
} // namespace Service
