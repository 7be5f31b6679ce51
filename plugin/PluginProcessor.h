#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "dsp.h"
#include "PresetManager.h"

#include "BoostModelEngine.h"
#include "ImpulseResponse.h"
#include "TunerProcessor.h"

// The plug-in's audio processor: two amplifiers of 19 captures each, a cabinet per amplifier,
// input and output level, a tuner that mutes the output while it is open, and level meters.
class EqAudioProcessor : public juce::AudioProcessor,
                         public juce::AudioProcessorValueTreeState::Listener
{
public:
    static constexpr int capturesPerAmp = 19;
    static constexpr int captureCount = 2 * capturesPerAmp;
    // Longest chunk that processBlock hands to the captures and cabinets. Every capture sizes its
    // buffers for the chunk, so bounding it bounds the memory of 38 captures at any host block
    // size; the output does not depend on the chunking.
    static constexpr int maxChunkSize = 512;
    // Host rates the captures are resampled from. Preparing at any other rate (a damaged file's
    // header can ask for 1 Hz) leaves the processor unprepared, so that it outputs silence.
    static constexpr double lowestSampleRate = 8000.0;
    static constexpr double highestSampleRate = 384000.0;

    EqAudioProcessor();
    ~EqAudioProcessor() override;

    const juce::String getName() const override;

    void prepareToPlay(double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    // A host's bypass plays the input through with the delay the processor reports, so that the
    // host's latency compensation keeps a bypassed track in time.
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlockBypassed;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& newName) override;

    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    // The XML of a saved-state block, or null unless the block holds all the text its header
    // declares, that text parses without an error and its root is this processor's state type
    // (or the legacy one).
    static std::unique_ptr<juce::XmlElement> readState(const void* data, int sizeInBytes);

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    void parameterChanged(const juce::String& parameterID, float newValue) override;

    // Recomputes the requested capture from the raw "amp" and "is amp 1" values.
    void updateAmpSelection();

    // The capture slot that a dial position and amplifier switch select in a bank of `count`.
    static int selectCaptureIndex(float amp, float isAmp1, int perAmp, int count);

private:
    // Held from the destructor's start until every member below is gone: declared first, it goes
    // last. See the destructor.
    std::optional<juce::MessageManagerLock> messageThreadParked;

    std::vector<std::shared_ptr<neural::DSP>> captureBank;
    BoostModelEngine modelEngine;

public:
    juce::AudioProcessorValueTreeState apvts;
    std::atomic<bool> stateChanged{false};
    std::atomic<double> editorScale{0.75};
    std::unique_ptr<Service::PresetManager> presetManager;

private:
    void initializeModels();
    void loadModel(int amp, double gain, size_t slot);
    void decodeCabinets();
    // Tells an LV2 host every parameter's value (other formats ask the processor themselves).
    void announceParameterValues();

    // Odd while a restore replaces the parameters one after the other: the dial and the switch
    // read in between would select a capture of neither the old settings nor the restored ones.
    std::atomic<unsigned> restoreSequence{0};

    std::atomic<float>* ampParameter = nullptr;
    std::atomic<float>* isAmp1Parameter = nullptr;
    std::atomic<float>* inputGainParameter = nullptr;
    std::atomic<float>* outputGainParameter = nullptr;

    std::vector<double> inputBuffer;
    std::vector<double> outputBuffer;
    std::array<dsp::ImpulseResponse::IRData, 2> irData;
    std::array<std::unique_ptr<dsp::ImpulseResponse>, 2> cabinets;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> ampMix{0.0f};
    std::atomic<bool> irLoaded{false};
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> inputGain{1.0f};
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> outputGain{1.0f};
    int maxBlockSize = 0;

    // The input's last samples per input channel, as many as the reported latency, fed by every
    // block, bypassed or not, so that a bypass starts on the right past. Sized (and cleared) by
    // resetBypassDelay whenever the latency is set.
    void resetBypassDelay();
    void delayForBypass(juce::AudioBuffer<float>& buffer, int channels, bool replaceWithDelayed);
    juce::AudioBuffer<float> bypassDelay;
    int bypassDelayPosition = 0;
    // What a bypassed block runs the chain on, one prepared chunk at a time.
    juce::AudioBuffer<float> bypassScratch;

    bool isPrepared() const;
    static void makeInputSafe(juce::AudioBuffer<float>& buffer, int channels);
    // Everything after the input is made safe: tuner, levels, capture, cabinets, mute and meters,
    // in place on `buffer`, whose first `ins` channels hold the input.
    void processChain(juce::AudioBuffer<float>& buffer, int ins, int outs);

public:
    TunerProcessor tuner;
    std::atomic<bool> tunerActive{false};
    std::atomic<bool> muteOutput{false};

private:
    bool tunerWasActive = false;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> tunerMute{1.0f};
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> inputMeterSmoother{-100.0f};
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> outputMeterSmoother{-100.0f};

public:
    // Silence until the first block is measured: an editor opened before then must not read
    // 0 dB as a clipping level.
    std::atomic<float> inputMeterDb{-100.0f};
    std::atomic<float> outputMeterDb{-100.0f};

private:
    friend struct EqAudioProcessorTestAccess;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(EqAudioProcessor)
};
