#include "PluginProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include <juce_audio_formats/juce_audio_formats.h>
#include <nlohmann/json.hpp>

#include "BinaryData.h"
#include "PluginEditor.h"
#include "container.h"
#include "convnet.h"
#include "get_dsp.h"
#include "CaptureFile.h"
#include "linear.h"
#include "lstm.h"
#include "wavenet_entry.h"

namespace
{
const juce::Identifier versionProperty{"version"};
const juce::Identifier sizeProperty{"size"};
const juce::Identifier tunerReferenceProperty{"tunerReferenceHz"};
const juce::Identifier dialViewProperty{"dialView"};
constexpr const char* stateVersion = "1.0.0";
constexpr const char* stateType = "MorvekTalumState";
constexpr const char* legacyStateType = "VellTalumState";
constexpr const char* parameterIds[] = {"amp", "input gain", "output gain", "is amp 1"};
// Far above the few that a saved state holds (its declaration, the root's start and end tags).
constexpr int maxStateDescents = 256;

constexpr double gainRampSeconds = 0.2;
constexpr double tunerMuteSeconds = 0.03;
constexpr double meterReleaseSeconds = 0.5;
constexpr float silenceDb = -100.0f;
// +60 dBFS, far above anything a host's bus carries as audio; a finite sample beyond it (an
// upstream plug-in's fault) would overflow the captures' sums into NaN.
constexpr float inputLimit = 1000.0f;

// A level range on the 0.1 dB grid whose points are the floats nearest to the decimal values:
// the framework's own snapping (start + interval x steps in float) puts 0 dB at 1.8e-07, which
// hosts then show and store as the default.
juce::NormalisableRange<float> levelRange(float start, float end)
{
    juce::NormalisableRange<float> range(start, end, nullptr, nullptr, [](float low, float high, float value) {
        // A value a hair below 0 rounds to -0, which hosts would show as "-0.0": + 0 makes it 0.
        const auto snapped = static_cast<float>(std::round(static_cast<double>(value) * 10.0) / 10.0) + 0.0f;
        return std::clamp(snapped, low, high);
    });
    range.interval = 0.1f;
    return range;
}

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    std::vector<std::unique_ptr<juce::RangedAudioParameter>> parameters;
    parameters.push_back(std::make_unique<juce::AudioParameterFloat>(
        juce::ParameterID{"amp", 0}, "AMP", juce::NormalisableRange<float>(0.0f, 100.0f, 0.1f, 1.0f), 50.0f));
    parameters.push_back(std::make_unique<juce::AudioParameterFloat>(juce::ParameterID{"input gain", 0}, "Input Level",
                                                                     levelRange(-12.0f, 12.0f), 0.0f));
    parameters.push_back(std::make_unique<juce::AudioParameterFloat>(juce::ParameterID{"output gain", 0}, "Output Level",
                                                                     levelRange(-20.0f, 20.0f), 0.0f));
    parameters.push_back(std::make_unique<juce::AudioParameterBool>(juce::ParameterID{"is amp 1", 0}, "Amp 1 Selected", true));
    return {parameters.begin(), parameters.end()};
}

float dbToGain(float db)
{
    // The factor 0.05 is 1/20, the amplitude rule: 20 dB gives 10, -20 dB gives 0.1. NaN fails the
    // comparison and yields 0.
    return db > silenceDb ? std::pow(10.0f, 0.05f * db) : 0.0f;
}

float levelDb(float rms)
{
    // Zero is handled apart because its logarithm is minus infinity. An rms of 0.1 gives -20 dB,
    // and anything under 0.00001 stays at the -100 dB floor.
    return rms > 0.0f ? std::max(silenceDb, 20.0f * std::log10(rms)) : silenceDb;
}

// Instant rise, linear 0.5 s fall; the editor only ever sees the published atomic.
void updateMeter(juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>& meter, std::atomic<float>& published,
                 float blockDb, int numSamples)
{
    // Moves the ramp on by the whole block first, so the comparison below uses the level the meter
    // has fallen to by now. Setting an unchanged target leaves a running fall undisturbed; a
    // louder block jumps straight to its level.
    meter.skip(numSamples);
    if (meter.getCurrentValue() > blockDb)
        meter.setTargetValue(blockDb);
    else
        meter.setCurrentAndTargetValue(blockDb);
    published.store(meter.getCurrentValue(), std::memory_order_relaxed);
}

// A number a restored state holds, as the framework reads it, except that a text with an exponent
// of more than nine digits (a forged or mangled project) reads as NaN: the framework's reading
// would overflow a signed int there, which is undefined behaviour. No real number needs one.
double stateNumber(const juce::var& value)
{
    if (value.isString())
    {
        const auto text = value.toString();
        for (auto p = text.getCharPointer(); !p.isEmpty(); ++p)
        {
            if (*p != 'e' && *p != 'E')
                continue;
            auto digits = p + 1;
            if (*digits == '-' || *digits == '+')
                ++digits;
            while (*digits == '0')
                ++digits;
            int count = 0;
            while (digits.isDigit())
            {
                ++digits;
                ++count;
            }
            if (count > 9)
                return std::numeric_limits<double>::quiet_NaN();
        }
    }
    return static_cast<double>(value);
}

} // namespace

EqAudioProcessor::EqAudioProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      apvts(*this, nullptr, stateType, createParameterLayout())
{
    apvts.state.setProperty(juce::Identifier(Service::PresetManager::presetNameProperty), "Default", nullptr);
    apvts.state.setProperty(versionProperty, stateVersion, nullptr);

    presetManager = std::make_unique<Service::PresetManager>(apvts);

    ampParameter = apvts.getRawParameterValue("amp");
    isAmp1Parameter = apvts.getRawParameterValue("is amp 1");
    inputGainParameter = apvts.getRawParameterValue("input gain");
    outputGainParameter = apvts.getRawParameterValue("output gain");

    initializeModels();
    decodeCabinets();

    modelEngine.setModels(captureBank, capturesPerAmp, 48000.0,
                          selectCaptureIndex(ampParameter->load(), isAmp1Parameter->load(), capturesPerAmp,
                                             static_cast<int>(captureBank.size())));

    apvts.addParameterListener("amp", this);
    apvts.addParameterListener("is amp 1", this);
}

EqAudioProcessor::~EqAudioProcessor()
{
    // A host may delete the plug-in on a thread of its own (the framework's LV2 wrapper does) while
    // the framework's message thread runs the state's timer, which walks the listeners of the state
    // tree that the preset manager and the state itself take apart here: the members go with that
    // thread parked between two callbacks. On the message thread the lock costs nothing.
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        messageThreadParked.emplace();
    apvts.removeParameterListener("amp", this);
    apvts.removeParameterListener("is amp 1", this);
}

void EqAudioProcessor::initializeModels()
{
    {
        // Every architecture registers itself when the program loads; this makes sure however the
        // engine was initialised, without ever registering a name twice.
        static std::mutex parserMutex;
        // The registry is shared by all instances in the process, and hosts may construct several
        // at once. Holding the lock across the check and the registration makes them one step.
        const std::lock_guard<std::mutex> lock(parserMutex);
        const std::pair<const char*, neural::ConfigParserFunction> architectures[] = {
            {"WaveNet", neural::wavenet::create_config},
            {"SlimmableContainer", neural::container::create_config},
            {"ConvNet", neural::convnet::create_config},
            {"LSTM", neural::lstm::create_config},
            {"Linear", neural::linear::create_config}};
        auto& registry = neural::ConfigParserRegistry::instance();
        for (const auto& [name, parser] : architectures)
            if (!registry.hasParser(name))
                registry.registerParser(name, parser);
    }

    // Sized up front because loadModel writes by index. Captures of amp 1 fill the first
    // capturesPerAmp slots and those of amp 2 follow, with gains 1.0, 1.5, 2.0 and so on.
    // selectCaptureIndex relies on exactly this order.
    captureBank.resize(captureCount);
    for (int amp = 1; amp <= 2; ++amp)
        for (int gainIndex = 0; gainIndex < capturesPerAmp; ++gainIndex)
            loadModel(amp, 1.0 + 0.5 * gainIndex, static_cast<size_t>(capturesPerAmp * (amp - 1) + gainIndex));
}

void EqAudioProcessor::loadModel(int amp, double gain, size_t slot)
{
    const std::string identifier = dsp::captureResourceId(amp, gain);
    int size = 0;
    const char* bytes = BinaryData::getNamedResource(identifier.c_str(), size);
    if (bytes == nullptr || size < 1)
        throw std::runtime_error("Missing embedded AMP capture: " + identifier);

    auto file = dsp::readCaptureFile(bytes, static_cast<size_t>(size));
    if (file.at("sample_rate").get<double>() != dsp::captureSampleRate)
        throw std::runtime_error("AMP capture must use the bank's native 48 kHz rate");

    auto data = dsp::captureRecord(std::move(file));

    captureBank[slot] = std::shared_ptr<neural::DSP>(neural::get_dsp(data, neural::DspLoadOptions{}));
    if (captureBank[slot] == nullptr)
        throw std::runtime_error("Unable to initialize AMP capture: " + identifier);
}

void EqAudioProcessor::decodeCabinets()
{
    struct Cabinet
    {
        const char* bytes;
        int size;
        const char* name;
    };
    // The order is tied to the amp index: entry 0 is heard with amp 1 and entry 1 with amp 2, as
    // processBlock picks the convolver by that index.
    const Cabinet embedded[] = {{BinaryData::Vell_1_wav, BinaryData::Vell_1_wavSize, "Vell 1.wav"},
                                {BinaryData::Vell_2_wav, BinaryData::Vell_2_wavSize, "Vell 2.wav"}};

    juce::WavAudioFormat wav;
    for (size_t i = 0; i < irData.size(); ++i)
    {
        const auto& cabinet = embedded[i];
        // The stream reads the embedded bytes in place without copying them. The reader owns the
        // stream, and the final true deletes the stream if no reader can be made.
        std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(
            new juce::MemoryInputStream(cabinet.bytes, static_cast<size_t>(cabinet.size), false), true));
        if (reader == nullptr || reader->lengthInSamples <= 0)
            throw std::runtime_error(std::string("Unable to decode embedded cabinet ") + cabinet.name);

        const auto length = static_cast<int>(reader->lengthInSamples);
        juce::AudioBuffer<float> samples(1, length);
        // The last two flags take the left channel only, so a stereo file would contribute just
        // its first channel.
        if (!reader->read(&samples, 0, length, 0, true, false))
            throw std::runtime_error(std::string("Unable to read embedded cabinet ") + cabinet.name);

        irData[i].samples.assign(samples.getReadPointer(0), samples.getReadPointer(0) + length);
        // Samples stay at the file's own rate, since prepareToPlay passes them together with the
        // host rate to build each convolver.
        irData[i].sampleRate = reader->sampleRate;
    }
    irLoaded.store(true);
}

// Maps the dial and amp switch to a bank slot. With 9 captures per amp and 18 in total, dial 50
// gives floor(8 * 0.5 + 0.0001) = 4, which is slot 4 for amp 1 and slot 13 for amp 2. Flooring
// means the top capture is reached only at the end of the dial: 99.9 still gives 7.
int EqAudioProcessor::selectCaptureIndex(float amp, float isAmp1, int perAmp, int count)
{
    perAmp = std::max(perAmp, 1);
    float x = 0.01f * amp;
    // NaN is replaced before clamping, because clamp would let it through and converting it to int
    // is undefined.
    x = std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f);
    // The small offset keeps a product that rounds to just under a whole number from dropping to
    // the capture below.
    const int gainIndex = std::clamp(static_cast<int>(std::floor(static_cast<float>(perAmp - 1) * x + 0.0001f)), 0, perAmp - 1);
    int ampIndex = isAmp1 > 0.5f ? 0 : 1;
    // With a bank that holds only one amp, a request for the second falls back to the first.
    const int lastAmp = std::max(count / perAmp, 1) - 1;
    ampIndex = std::min(ampIndex, lastAmp);
    return ampIndex * perAmp + gainIndex;
}

void EqAudioProcessor::updateAmpSelection()
{
    // The restore requests its capture once all the values are in; a read that overlapped it is
    // dropped (the next block reads them again).
    const unsigned sequence = restoreSequence.load();
    if (sequence % 2 != 0)
        return;
    const int index = selectCaptureIndex(ampParameter->load(), isAmp1Parameter->load(), modelEngine.modelsPerAmp,
                                         static_cast<int>(modelEngine.models.size()));
    if (restoreSequence.load() != sequence)
        return;
    modelEngine.requestedIndex.store(index, std::memory_order_relaxed);
}

void EqAudioProcessor::parameterChanged(const juce::String& parameterID, float)
{
    if (parameterID == "amp" || parameterID == "is amp 1")
        updateAmpSelection();
}

const juce::String EqAudioProcessor::getName() const
{
    return "Morvek Talum";
}

void EqAudioProcessor::prepareToPlay(double sampleRate, int samplesPerBlock)
{
    std::cerr << "=== Morvek Talum prepareToPlay === sampleRate: " << juce::String(sampleRate)
              << " samplesPerBlock: " << samplesPerBlock << "\n";
    std::cerr.flush();

    if (!(sampleRate >= lowestSampleRate && sampleRate <= highestSampleRate))
    {
        // Unprepared: every block is cleared until a preparation at a rate that can run.
        maxBlockSize = 0;
        inputMeterDb.store(silenceDb);
        outputMeterDb.store(silenceDb);
        setLatencySamples(0);
        resetBypassDelay();
        return;
    }

    tuner.prepare(sampleRate);
    tunerWasActive = false;
    tunerMute.reset(sampleRate, tunerMuteSeconds);
    tunerMute.setCurrentAndTargetValue(muteOutput.load() ? 0.0f : 1.0f);

    maxBlockSize = std::clamp(samplesPerBlock, 1, maxChunkSize);
    inputBuffer.assign(static_cast<size_t>(maxBlockSize), 0.0);
    outputBuffer.assign(static_cast<size_t>(maxBlockSize), 0.0);
    bypassScratch.setSize(2, maxBlockSize);

    inputGain.reset(sampleRate, gainRampSeconds);
    inputGain.setCurrentAndTargetValue(dbToGain(inputGainParameter->load()));
    outputGain.reset(sampleRate, gainRampSeconds);
    outputGain.setCurrentAndTargetValue(dbToGain(outputGainParameter->load()));

    ampMix.reset(sampleRate, gainRampSeconds);
    ampMix.setCurrentAndTargetValue(isAmp1Parameter->load() > 0.5f ? 0.0f : 1.0f);

    if (irLoaded.load())
    {
        for (size_t i = 0; i < cabinets.size(); ++i)
        {
            cabinets[i] = std::make_unique<dsp::ImpulseResponse>(irData[i], sampleRate);
            cabinets[i]->_PrepareBuffers(1, static_cast<size_t>(maxBlockSize));
            cabinets[i]->_ReserveHistory(static_cast<size_t>(maxBlockSize));
        }
    }

    inputMeterSmoother.reset(sampleRate, meterReleaseSeconds);
    inputMeterSmoother.setCurrentAndTargetValue(silenceDb);
    outputMeterSmoother.reset(sampleRate, meterReleaseSeconds);
    outputMeterSmoother.setCurrentAndTargetValue(silenceDb);
    inputMeterDb.store(silenceDb);
    outputMeterDb.store(silenceDb);

    modelEngine.prepare(sampleRate, maxBlockSize, samplesPerBlock);
    setLatencySamples(modelEngine.latencySamples());
    resetBypassDelay();
    announceParameterValues();
}

void EqAudioProcessor::announceParameterValues()
{
    // The framework's LV2 wrapper passes a value to the host only when it changes and ignores a
    // host's request for the current ones, so a host that shows its controls from these messages
    // would show nothing. Every value is announced where a host looks first: on instantiation
    // (which prepares) and after each restore, including values the restore left unchanged.
    if (wrapperType != wrapperType_LV2)
        return;
    for (auto* parameter : getParameters())
        parameter->sendValueChangedMessageToListeners(parameter->getValue());
}

void EqAudioProcessor::releaseResources() {}

void EqAudioProcessor::resetBypassDelay()
{
    bypassDelay.setSize(2, getLatencySamples());
    bypassDelay.clear();
    bypassDelayPosition = 0;
}

void EqAudioProcessor::delayForBypass(juce::AudioBuffer<float>& buffer, int channels, bool replaceWithDelayed)
{
    const int length = bypassDelay.getNumSamples();
    if (length == 0)
        return;
    const int n = buffer.getNumSamples();
    channels = std::min(channels, bypassDelay.getNumChannels());
    for (int channel = 0; channel < channels; ++channel)
    {
        float* samples = buffer.getWritePointer(channel);
        float* ring = bypassDelay.getWritePointer(channel);
        int position = bypassDelayPosition;
        for (int i = 0; i < n; ++i)
        {
            const float delayed = ring[position];
            ring[position] = samples[i];
            if (replaceWithDelayed)
                samples[i] = delayed;
            if (++position == length)
                position = 0;
        }
    }
    bypassDelayPosition = (bypassDelayPosition + n % length) % length;
}

bool EqAudioProcessor::isPrepared() const
{
    return irLoaded.load() && cabinets[0] != nullptr && cabinets[1] != nullptr && maxBlockSize > 0;
}

void EqAudioProcessor::makeInputSafe(juce::AudioBuffer<float>& buffer, int channels)
{
    // Another plug-in upstream can send NaN or infinity; as silence it cannot poison the captures'
    // and cabinets' histories (or the tuner's) for good. An absurd finite sample is held at the
    // limit: past it the captures' sums overflow and the output would be NaN for 0.3 s.
    const int n = buffer.getNumSamples();
    for (int channel = 0; channel < channels; ++channel)
    {
        float* samples = buffer.getWritePointer(channel);
        for (int i = 0; i < n; ++i)
            samples[i] = std::isfinite(samples[i]) ? std::clamp(samples[i], -inputLimit, inputLimit) : 0.0f;
    }
}

void EqAudioProcessor::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    const int n = buffer.getNumSamples();
    const int ins = std::min(getTotalNumInputChannels(), buffer.getNumChannels());
    const int outs = std::min(getTotalNumOutputChannels(), buffer.getNumChannels());

    // The chain goes on unheard on a copy of the input: left standing, it would play the tail of
    // the sound it had when the bypass began as soon as the bypass ends, even into silence.
    if (isPrepared())
    {
        const int channels = std::min(std::max(ins, outs), bypassScratch.getNumChannels());
        const int chunk = bypassScratch.getNumSamples();
        for (int start = 0; start < n; start += chunk)
        {
            const int len = std::min(n - start, chunk);
            juce::AudioBuffer<float> copy(bypassScratch.getArrayOfWritePointers(), channels, len);
            for (int channel = 0; channel < channels; ++channel)
                if (channel < ins)
                    copy.copyFrom(channel, 0, buffer, channel, start, len);
                else
                    copy.clear(channel, 0, len);
            makeInputSafe(copy, std::min(ins, channels));
            processChain(copy, std::min(ins, channels), std::min(outs, channels));
        }
    }

    // As the framework does when bypassed: inputs pass, outputs without an input are silent.
    for (int channel = ins; channel < outs; ++channel)
        buffer.clear(channel, 0, n);
    delayForBypass(buffer, ins, true);
}

void EqAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    const int n = buffer.getNumSamples();
    const int ins = std::min(getTotalNumInputChannels(), buffer.getNumChannels());
    const int outs = std::min(getTotalNumOutputChannels(), buffer.getNumChannels());

    for (int channel = ins; channel < outs; ++channel)
        buffer.clear(channel, 0, n);

    if (!isPrepared())
    {
        buffer.clear();
        return;
    }
    if (n == 0)
        return;

    makeInputSafe(buffer, ins);
    delayForBypass(buffer, ins, false);
    processChain(buffer, ins, outs);
}

void EqAudioProcessor::processChain(juce::AudioBuffer<float>& buffer, int ins, int outs)
{
    const int n = buffer.getNumSamples();
    if (n == 0)
        return;

    if (tunerActive.load())
    {
        if (!tunerWasActive)
        {
            tuner.reset();
            tunerWasActive = true;
        }
        // Refers to the host's channels; no copy and no allocation for up to 32 channels.
        const juce::AudioBuffer<float> rawInput(buffer.getArrayOfWritePointers(), ins, n);
        tuner.processBlock(rawInput);
    }
    else
    {
        tunerWasActive = false;
    }

    // Before the first block after preparation nothing has been heard: a state restored meanwhile
    // sounds at once instead of gliding from the values of the preparation.
    if (modelEngine.awaitingFirstBlock())
    {
        inputGain.setCurrentAndTargetValue(dbToGain(inputGainParameter->load()));
        outputGain.setCurrentAndTargetValue(dbToGain(outputGainParameter->load()));
    }
    else
    {
        inputGain.setTargetValue(dbToGain(inputGainParameter->load()));
        outputGain.setTargetValue(dbToGain(outputGainParameter->load()));
    }
    updateAmpSelection();

    const float* left = ins > 0 ? buffer.getReadPointer(0) : nullptr;
    const float* right = ins > 1 ? buffer.getReadPointer(1) : nullptr;
    float* const* outputs = buffer.getArrayOfWritePointers();
    double sumSquares = 0.0;

    for (int start = 0; start < n; start += maxBlockSize)
    {
        const int len = std::min(n - start, maxBlockSize);

        for (int i = 0; i < len; ++i)
        {
            float x = left != nullptr ? left[start + i] : 0.0f;
            if (right != nullptr)
                x = (x + right[start + i]) * 0.5f;
            const float g = inputGain.getNextValue();
            inputBuffer[static_cast<size_t>(i)] = static_cast<double>(x * g);
        }
        // In a loop of its own, with the sum in a copy: summed in the loop above, the sum (which
        // lives across the calls below) stays in memory, a store and a load in every sample's
        // chain of additions. The additions are the same, in the same order.
        double chunkSquares = sumSquares;
        for (int i = 0; i < len; ++i)
            chunkSquares += inputBuffer[static_cast<size_t>(i)] * inputBuffer[static_cast<size_t>(i)];
        sumSquares = chunkSquares;

        const bool firstBlockAfterPrepare = modelEngine.awaitingFirstBlock();
        modelEngine.process(inputBuffer.data(), outputBuffer.data(), len);

        const int amp = modelEngine.activeIndex / capturesPerAmp;
        // The cabinet follows the capture: taken at once with it before the first block.
        if (firstBlockAfterPrepare)
            ampMix.setCurrentAndTargetValue(static_cast<float>(amp));
        else
            ampMix.setTargetValue(static_cast<float>(amp));
        const bool ramping = ampMix.isSmoothing();

        double* cabinetInput = outputBuffer.data();
        const double* cabinetOutput[2] = {nullptr, nullptr};
        for (int cabinet = 0; cabinet < 2; ++cabinet)
        {
            auto& convolver = *cabinets[static_cast<size_t>(cabinet)];
            if (ramping || cabinet == amp)
            {
                cabinetOutput[cabinet] = convolver.Process(&cabinetInput, 1, static_cast<size_t>(len))[0];
            }
            else
            {
                // The silent cabinet only records its history, so a later switch starts from the right past.
                convolver._UpdateHistory(&cabinetInput, 1, static_cast<size_t>(len));
                convolver._CommitFrames(static_cast<size_t>(len));
            }
        }

        for (int i = 0; i < len; ++i)
        {
            const float mix = ampMix.getNextValue();
            const double y = ramping ? static_cast<double>(mix) * cabinetOutput[1][i]
                                           + static_cast<double>(1.0f - mix) * cabinetOutput[0][i]
                                     : cabinetOutput[amp][i];
            const float s = static_cast<float>(y) * outputGain.getNextValue();
            for (int channel = 0; channel < outs; ++channel)
                outputs[channel][start + i] = s;
        }
    }

    updateMeter(inputMeterSmoother, inputMeterDb, levelDb(std::sqrt(static_cast<float>(sumSquares / n))), n);

    tunerMute.setTargetValue(muteOutput.load() ? 0.0f : 1.0f);
    if (tunerMute.isSmoothing() || tunerMute.getCurrentValue() != 1.0f)
    {
        for (int i = 0; i < n; ++i)
        {
            const float m = tunerMute.getNextValue();
            for (int channel = 0; channel < outs; ++channel)
                buffer.getWritePointer(channel)[i] *= m;
        }
    }

    if (outs > 0)
        updateMeter(outputMeterSmoother, outputMeterDb, levelDb(buffer.getRMSLevel(0, 0, n)), n);
}

double EqAudioProcessor::getTailLengthSeconds() const
{
    double tail = 0.0;
    // The longer cabinet decides. Length is divided by the file's own rate, so the result does not
    // depend on the host rate: 24000 samples at 48 kHz give 0.5 s.
    for (const auto& response : irData)
        if (response.sampleRate > 0.0)
            tail = std::max(tail, static_cast<double>(response.samples.size()) / response.sampleRate);
    return tail;
}

bool EqAudioProcessor::acceptsMidi() const { return false; }
bool EqAudioProcessor::producesMidi() const { return false; }
bool EqAudioProcessor::isMidiEffect() const { return false; }

// The Standalone app's window keeps the framework's own title bar: its Options button (audio device,
// buffer size, saved states) lives there, and a native title bar leaves it no room at all.
juce::AudioProcessorEditor* EqAudioProcessor::createEditor()
{
    return new EqAudioProcessorEditor(*this, apvts);
}

bool EqAudioProcessor::hasEditor() const { return true; }

int EqAudioProcessor::getNumPrograms() { return 1; }
int EqAudioProcessor::getCurrentProgram() { return 0; }
void EqAudioProcessor::setCurrentProgram(int) {}
const juce::String EqAudioProcessor::getProgramName(int) { return {}; }
void EqAudioProcessor::changeProgramName(int, const juce::String&) {}

void EqAudioProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    // The tuner reference is no parameter, so it is added by hand, and to the copy only; the live
    // tree is left alone.
    auto copy = apvts.copyState();
    copy.setProperty(tunerReferenceProperty, static_cast<double>(tuner.referenceHz.load()), nullptr);
    if (auto xml = copy.createXml())
        copyXmlToBinary(*xml, destData);
}

std::unique_ptr<juce::XmlElement> EqAudioProcessor::readState(const void* data, const int sizeInBytes)
{
    // The framework's wrapper: magic number, declared text length, the text and its zero byte.
    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt(data) != 0x21324356)
        return nullptr;
    const auto declared = static_cast<std::int64_t>(
        static_cast<std::int32_t>(juce::ByteOrder::littleEndianInt(static_cast<const char*>(data) + 4)));
    // A block cut short (a damaged project) is refused whole: a partial text can parse into a state
    // that resets everything.
    if (declared <= 0 || declared > static_cast<std::int64_t>(sizeInBytes) - 8)
        return nullptr;
    // The framework's XML parser reads past the end of malformed UTF-8; such a text is no state.
    const char* bytes = static_cast<const char*>(data) + 8;
    if (!juce::CharPointer_UTF8::isValidString(bytes, static_cast<int>(declared)))
        return nullptr;
    // The framework's parser descends one call per element into another, on the caller's stack: a
    // text nested tens of thousands deep (a forged or mangled project) would overflow it and take
    // the host down. It descends only at a start tag's '>', which never follows a '/', so the
    // count of such '>' bounds the depth; a state needs a handful.
    int descents = 0;
    for (std::int64_t i = 0; i < declared; ++i)
        if (bytes[i] == '>' && (i == 0 || bytes[i - 1] != '/') && ++descents > maxStateDescents)
            return nullptr;
    const auto text = juce::String::fromUTF8(bytes, static_cast<int>(declared));
    juce::XmlDocument document(text);
    auto xml = document.getDocumentElement();
    if (xml == nullptr || document.getLastParseError().isNotEmpty())
        return nullptr;
    // The framework's parser accepts a text cut inside the root's opening tag; a complete document
    // ends with the root's end.
    const auto end = text.trimEnd();
    if (!end.endsWith("/>") && !end.endsWith("</" + xml->getTagName() + ">"))
        return nullptr;
    if (!xml->getTagName().equalsIgnoreCase(stateType) && !xml->getTagName().equalsIgnoreCase(legacyStateType))
        return nullptr;
    return xml;
}

void EqAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    const auto xml = readState(data, sizeInBytes);
    if (xml != nullptr)
    {
        const auto loaded = juce::ValueTree::fromXml(*xml);
        juce::ValueTree fresh(apvts.state.getType());
        fresh.copyPropertiesFrom(loaded, nullptr);
        fresh.removeProperty(dialViewProperty, nullptr);
        fresh.setProperty(versionProperty, stateVersion, nullptr);

        for (const char* id : parameterIds)
        {
            juce::ValueTree saved;
            for (const auto& child : loaded)
                if (child.hasProperty("id") && child.getProperty("id").toString() == id)
                {
                    saved = child;
                    break;
                }

            auto* parameter = apvts.getParameter(id);
            const double fallback = parameter->convertFrom0to1(parameter->getDefaultValue());
            juce::var value = saved.isValid() && saved.hasProperty("value") ? saved.getProperty("value")
                                                                            : juce::var(fallback);
            // "nan" or "inf" would silence the output and be saved again: the parameter keeps its value.
            if (!std::isfinite(stateNumber(value)))
                value = parameter->convertFrom0to1(parameter->getValue());
            juce::ValueTree child("PARAM");
            child.setProperty("id", juce::String(id), nullptr);
            child.setProperty("value", value, nullptr);
            fresh.appendChild(child, nullptr);
        }

        auto reference = static_cast<float>(stateNumber(fresh.getProperty(tunerReferenceProperty, 440.0)));
        if (!std::isfinite(reference))
            reference = 440.0f;
        reference = std::clamp(reference, 432.0f, 448.0f);
        tuner.referenceHz.store(reference, std::memory_order_relaxed);
        fresh.setProperty(tunerReferenceProperty, static_cast<double>(reference), nullptr);

        restoreSequence.fetch_add(1);
        apvts.replaceState(fresh);
        restoreSequence.fetch_add(1);

        if (apvts.state.hasProperty(sizeProperty))
        {
            const double size = stateNumber(apvts.state.getProperty(sizeProperty));
            editorScale.store(size > 0.875 ? 1.0 : size > 0.625 ? 0.75 : 0.5);
        }
        else
        {
            editorScale.store(0.75);
            apvts.state.setProperty(sizeProperty, 0.75, nullptr);
        }
        updateAmpSelection();
        announceParameterValues();
    }
    stateChanged.store(true);
}

bool EqAudioProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();
    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;
    const auto input = layouts.getMainInputChannelSet();
    if (input != juce::AudioChannelSet::mono() && input != juce::AudioChannelSet::stereo())
        return false;
    // Leaves mono to mono, mono to stereo and stereo to stereo.
    return !(input == juce::AudioChannelSet::stereo() && output == juce::AudioChannelSet::mono());
}

// The factory function every plug-in wrapper calls.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new EqAudioProcessor();
}
