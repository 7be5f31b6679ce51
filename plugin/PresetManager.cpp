/*
 * Binds a juce::Value to the preset name property of the parameter state's tree for this object's
 * lifetime, and binds it again when that tree is redirected.
 */
#include "PresetManager.h"

namespace Service
{
const juce::File PresetManager::defaultDirectory{
    juce::File::getSpecialLocation(juce::File::SpecialLocationType::commonDocumentsDirectory)
        .getChildFile("Holvard DSP")
        .getChildFile(juce::String("Morvek Talum") + " Presets")};
const juce::String PresetManager::extension{"preset"};
const juce::String PresetManager::presetNameProperty{"presetName"};

PresetManager::PresetManager(juce::AudioProcessorValueTreeState& apvts) : valueTreeState(apvts)
{
    valueTreeState.state.addListener(this);
    currentPreset.referTo(valueTreeState.state.getPropertyAsValue(presetNameProperty, nullptr));
}

PresetManager::~PresetManager()
{
    // The tree keeps a raw pointer to its listener and outlives this object in the processor.
    valueTreeState.state.removeListener(this);
    currentPreset.referTo(juce::Value{});
}

void PresetManager::valueTreeRedirected(juce::ValueTree& treeWhichHasBeenChanged)
{
    // Otherwise the Value would keep following the tree that was replaced.
    currentPreset.referTo(treeWhichHasBeenChanged.getPropertyAsValue(presetNameProperty, nullptr));
}
} // namespace Service
