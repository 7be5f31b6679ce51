#pragma once

// Shared by the processor tests: access to the processor's internals, the reference parts an
// expected output is built from, and deterministic test signals.

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <string>
#include <vector>

#include "BinaryData.h"
#include "ImpulseResponse.h"
#include "PluginProcessor.h"
#include "dsp.h"

struct EqAudioProcessorTestAccess
{
    static int requestedIndex(EqAudioProcessor& p) { return p.modelEngine.requestedIndex.load(); }
    static int activeIndex(EqAudioProcessor& p) { return p.modelEngine.activeIndex; }
    static bool crossfading(EqAudioProcessor& p) { return p.modelEngine.crossfading; }
    static const std::vector<std::shared_ptr<neural::DSP>>& captureBank(EqAudioProcessor& p) { return p.captureBank; }
    static BoostModelEngine& engine(EqAudioProcessor& p) { return p.modelEngine; }
    static int maxBlockSize(EqAudioProcessor& p) { return p.maxBlockSize; }
    static juce::Value currentPreset(EqAudioProcessor& p) { return p.presetManager->getCurrentPreset(); }
};

namespace morvek::test
{
using Access = EqAudioProcessorTestAccess;

// One capture built straight from its embedded model file, outside any processor.
std::shared_ptr<neural::DSP> loadCapture(int amp, double gain);

// The cabinet response of amplifier 1 or 2 as decoded from its embedded WAV file.
dsp::ImpulseResponse::IRData decodeCabinet(int amp);

// A guitar-like test signal: decaying plucked partials over a little noise, reproducible by seed.
std::vector<float> testSignal(int length, double sampleRate, unsigned seed = 1, float peak = 0.5f);

// Runs `block` through the processor as a host would: inputs in the first channels, in place.
void processInPlace(EqAudioProcessor& processor, juce::AudioBuffer<float>& block);

// Sets a parameter in its own units as a host's automation would.
void setParameter(EqAudioProcessor& processor, const juce::String& id, float value);

// Renders `input` (one channel per vector) in blocks of `blockSize`; returns every output channel.
std::vector<std::vector<float>> render(EqAudioProcessor& processor, const std::vector<std::vector<float>>& input,
                                       int outputChannels, int blockSize);

// A main-bus layout of `inputs` to `outputs` channels.
juce::AudioProcessor::BusesLayout layout(int inputs, int outputs);
} // namespace morvek::test
