#pragma once

// Drives the plug-in's processor exactly as a plug-in host does: creation through the factory
// entry, bus layout, preparation, rendering under the callback lock, state, parameters, latency,
// tail and the editor request. The renderer and the integration tests use it.

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace morvek::host
{
class PluginHost
{
public:
    // Creates a processor through the plug-in's factory entry. Exceptions of its constructor pass through.
    PluginHost();
    ~PluginHost();

    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    juce::AudioProcessor& processor() noexcept { return *instance; }

    // Asks for a main-bus layout of `inputs` to `outputs` channels; false when the processor refuses it.
    bool setLayout(int inputs, int outputs);
    int inputChannels() const { return instance->getTotalNumInputChannels(); }
    int outputChannels() const { return instance->getTotalNumOutputChannels(); }

    void prepare(double sampleRate, int maxBlockSize);
    void release();
    bool isPrepared() const noexcept { return prepared; }

    // One block in place: inputs in the first channels, outputs replace them. The buffer needs
    // max(inputs, outputs) channels. An unprepared processor is never called; the block is cleared.
    void render(juce::AudioBuffer<float>& block);

    juce::MemoryBlock saveState();
    void restoreState(const juce::MemoryBlock& state);

    // Parameters by ID, in their own units (dB, dial position, 0 or 1).
    juce::RangedAudioParameter* findParameter(const juce::String& id) const;
    // Sets a parameter inside a change gesture, as an editor or automation does. Throws
    // std::invalid_argument for an unknown ID or a value outside the parameter's range.
    void setParameter(const juce::String& id, float value);
    float getParameter(const juce::String& id) const;

    int latencySamples() const { return instance->getLatencySamples(); }
    double tailSeconds() const { return instance->getTailLengthSeconds(); }

    // The editor a host would embed; owned by the caller, deleted before the host.
    std::unique_ptr<juce::AudioProcessorEditor> createEditor();

private:
    std::unique_ptr<juce::AudioProcessor> instance;
    juce::MidiBuffer midi;
    bool prepared = false;
};
} // namespace morvek::host
