/*
 * Builds reference captures and cabinet responses straight from embedded resources, makes
 * repeatable input signals and drives a processor with them. A missing resource or an undecodable
 * cabinet throws std::runtime_error, while an unknown parameter id is recorded as a test failure.
 * Rendering cuts the input into blocks, passes each one through processInPlace and collects the
 * results. None of the helpers prepares the processor, so the caller sets its layout and calls
 * prepareToPlay first.
 */
#include "ProcessorTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <random>

#include "CaptureFile.h"
#include "get_dsp.h"

namespace morvek::test
{
std::shared_ptr<neural::DSP> loadCapture(int amp, double gain)
{
    const std::string identifier = dsp::captureResourceId(amp, gain);
    int size = 0;
    const char* bytes = BinaryData::getNamedResource(identifier.c_str(), size);
    if (bytes == nullptr)
        throw std::runtime_error("no embedded capture " + identifier);
    auto data = dsp::captureRecord(nlohmann::json::parse(bytes, bytes + size));
    return std::shared_ptr<neural::DSP>(neural::get_dsp(data));
}

dsp::ImpulseResponse::IRData decodeCabinet(int amp)
{
    const char* bytes = amp == 1 ? BinaryData::Vell_1_wav : BinaryData::Vell_2_wav;
    const int size = amp == 1 ? BinaryData::Vell_1_wavSize : BinaryData::Vell_2_wavSize;
    juce::WavAudioFormat wav;
    // The stream reads the embedded array without copying it. The final true hands the stream over
    // for deletion even if no reader can be made.
    std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(new juce::MemoryInputStream(bytes, static_cast<size_t>(size), false), true));
    if (reader == nullptr)
        throw std::runtime_error("cabinet does not decode");
    juce::AudioBuffer<float> samples(1, static_cast<int>(reader->lengthInSamples));
    // Only the left channel is read, so a stereo file would still give a mono response, at the
    // file's own rate.
    reader->read(&samples, 0, samples.getNumSamples(), 0, true, false);
    dsp::ImpulseResponse::IRData data;
    data.samples.assign(samples.getReadPointer(0), samples.getReadPointer(0) + samples.getNumSamples());
    data.sampleRate = reader->sampleRate;
    return data;
}

std::vector<float> testSignal(int length, double sampleRate, unsigned seed, float peak)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const double notes[] = {82.41, 110.0, 146.83, 196.0, 246.94, 329.63};
    std::vector<float> signal(static_cast<size_t>(length));
    const int noteLength = static_cast<int>(0.25 * sampleRate);
    for (int i = 0; i < length; ++i)
    {
        // The seed also shifts the melody: with seed 1 at 48000 Hz, samples 0 to 11999 play 110 Hz
        // and the next 12000 play 146.83 Hz.
        const int note = (i / noteLength + static_cast<int>(seed)) % 6;
        const double t = (i % noteLength) / sampleRate;
        const double envelope = std::exp(-6.0 * t);
        double x = 0.0;
        for (int partial = 1; partial <= 4; ++partial)
            x += std::sin(2.0 * juce::MathConstants<double>::pi * notes[note] * partial * t) / partial;
        // The four partials sum to at most about 1.53, so the result stays within 0.6 * 1.53 +
        // 0.02 = 0.94 of `peak`.
        signal[static_cast<size_t>(i)] = static_cast<float>(peak * (0.6 * envelope * x + 0.02 * noise(random)));
    }
    return signal;
}

void processInPlace(EqAudioProcessor& processor, juce::AudioBuffer<float>& block)
{
    juce::MidiBuffer midi;
    processor.processBlock(block, midi);
}

void setParameter(EqAudioProcessor& processor, const juce::String& id, float value)
{
    auto* parameter = processor.apvts.getParameter(id);
    // A failed assertion leaves only this helper; the calling test carries on.
    ASSERT_NE(parameter, nullptr) << id;
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

std::vector<std::vector<float>> render(EqAudioProcessor& processor, const std::vector<std::vector<float>>& input,
                                       int outputChannels, int blockSize)
{
    const int inputChannels = static_cast<int>(input.size());
    const int length = static_cast<int>(input[0].size());
    // Processing is in place, so the block needs room for the larger side: mono to stereo takes
    // two channels.
    const int channels = std::max(inputChannels, outputChannels);
    std::vector<std::vector<float>> output(static_cast<size_t>(outputChannels), std::vector<float>(static_cast<size_t>(length)));
    juce::AudioBuffer<float> block(channels, blockSize);
    for (int start = 0; start < length; start += blockSize)
    {
        const int count = std::min(blockSize, length - start);
        // The last block may be shorter: 1000 samples in blocks of 512 give 512 and 488.
        block.setSize(channels, count, false, false, true);
        // Without clearing, channels that have no input would carry the previous block's output
        // into the processor.
        block.clear();
        for (int c = 0; c < inputChannels; ++c)
            block.copyFrom(c, 0, input[static_cast<size_t>(c)].data() + start, count);
        processInPlace(processor, block);
        for (int c = 0; c < outputChannels; ++c)
            std::copy(block.getReadPointer(c), block.getReadPointer(c) + count, output[static_cast<size_t>(c)].begin() + start);
    }
    return output;
}

juce::AudioProcessor::BusesLayout layout(int inputs, int outputs)
{
    juce::AudioProcessor::BusesLayout result;
    result.inputBuses.add(juce::AudioChannelSet::canonicalChannelSet(inputs));
    result.outputBuses.add(juce::AudioChannelSet::canonicalChannelSet(outputs));
    return result;
}
} // namespace morvek::test
