// Block processing against an expected result built from the parts: the capture engine, the two
// cabinet convolvers and the gains, block by block as a host drives the processor.

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "BoostModelEngine.h"
#include "ResamplingContainer.h"
#include "ProcessorTestSupport.h"

using namespace morvek::test;

namespace
{
using Smoothed = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;

float gainOf(float db)
{
    return std::pow(10.0f, 0.05f * db);
}

// The signal path rebuilt from its parts: the capture engine with the captures it needs, both
// cabinets (always convolving, so their histories are those the processor must keep) and the
// cabinet mix.
class ReferencePath
{
public:
    // The levels are the processor's raw dB values, which the parameters keep on their 0.1 grid.
    ReferencePath(double sampleRate, int maxBlock, std::vector<int> slots, int startSlot, float inputDb = 0.0f,
                  float outputDb = 0.0f)
        : maxBlock(maxBlock), captureIn(size_t(maxBlock)), captureOut(size_t(maxBlock))
    {
        for (auto* level : {&inputGain, &outputGain})
            level->reset(sampleRate, 0.2);
        inputGain.setCurrentAndTargetValue(gainOf(inputDb));
        outputGain.setCurrentAndTargetValue(gainOf(outputDb));
        std::vector<std::shared_ptr<neural::DSP>> bank(38);
        for (int slot : slots)
            bank[size_t(slot)] = loadCapture(slot / 19 + 1, 1.0 + 0.5 * (slot % 19));
        engine.setModels(bank, 19, 48000.0, startSlot);
        engine.prepare(sampleRate, maxBlock, maxBlock);
        for (int amp = 1; amp <= 2; ++amp)
        {
            auto& cabinet = cabinets[size_t(amp - 1)];
            cabinet = std::make_unique<dsp::ImpulseResponse>(decodeCabinet(amp), sampleRate);
            cabinet->_PrepareBuffers(1, size_t(maxBlock));
            cabinet->_ReserveHistory(size_t(maxBlock));
        }
        mix.reset(sampleRate, 0.2);
        mix.setCurrentAndTargetValue(startSlot / 19 == 0 ? 0.0f : 1.0f);
    }

    void request(int slot) { engine.requestedIndex = slot; }

    void setLevels(float inputDb, float outputDb)
    {
        inputGain.setTargetValue(gainOf(inputDb));
        outputGain.setTargetValue(gainOf(outputDb));
    }

    // One host block of mono input; returns the output of every channel.
    std::vector<float> process(const float* mono, int n)
    {
        const juce::ScopedNoDenormals noDenormals; // as the processor runs
        std::vector<float> result(static_cast<size_t>(n));
        for (int start = 0; start < n; start += maxBlock)
        {
            const int len = std::min(maxBlock, n - start);
            for (int i = 0; i < len; ++i)
                captureIn[size_t(i)] = double(mono[start + i] * inputGain.getNextValue());
            engine.process(captureIn.data(), captureOut.data(), len);
            double* in = captureOut.data();
            const double* first = cabinets[0]->Process(&in, 1, size_t(len))[0];
            const double* second = cabinets[1]->Process(&in, 1, size_t(len))[0];
            lastCabinetGap = 0.0;
            mix.setTargetValue(float(engine.activeIndex / 19));
            const bool ramping = mix.isSmoothing();
            for (int i = 0; i < len; ++i)
            {
                const float m = mix.getNextValue();
                const double y = ramping ? double(m) * second[i] + double(1.0f - m) * first[i]
                                         : (engine.activeIndex / 19 == 0 ? first[i] : second[i]);
                lastCabinetGap = std::max(lastCabinetGap, std::abs(first[i] - second[i]));
                result[size_t(start + i)] = float(y) * outputGain.getNextValue();
            }
        }
        return result;
    }

    double lastCabinetGap = 0.0; // how far the two cabinets' outputs lie apart in the last chunk

private:
    int maxBlock;
    Smoothed inputGain, outputGain;
    BoostModelEngine engine;
    std::array<std::unique_ptr<dsp::ImpulseResponse>, 2> cabinets;
    Smoothed mix;
    std::vector<double> captureIn, captureOut;
};

void expectSameSamples(const std::vector<float>& expected, const float* actual, int n, const std::string& what)
{
    for (int i = 0; i < n; ++i)
        if (expected[size_t(i)] != actual[i])
        {
            ADD_FAILURE() << what << ": first difference at sample " << i << ": expected " << expected[size_t(i)]
                          << ", got " << actual[i];
            return;
        }
}

float rmsDb(const float* x, int n)
{
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += double(x[i]) * x[i];
    const float rms = std::sqrt(float(sum / n));
    return rms > 0.0f ? std::max(-100.0f, 20.0f * std::log10(rms)) : -100.0f;
}
} // namespace

// Mono and stereo inputs, outputs of one or two channels, host blocks that match, undercut or
// exceed the prepared size, and steady input and output levels.
TEST(BlockProcessing, MatchesThePathBuiltFromItsParts)
{
    struct Case
    {
        const char* name;
        int inputs, outputs;
        double rate;
        int prepared, hostBlock;
        float inputDb, outputDb;
    };
    const Case cases[] = {
        {"mono to mono", 1, 1, 48000, 256, 256, 0, 0},
        {"mono to stereo", 1, 2, 48000, 256, 256, 0, 0},
        {"stereo averaged, gains", 2, 2, 48000, 128, 128, 6, -6},
        {"blocks larger than prepared are chunked", 1, 1, 48000, 256, 1000, -12, 3},
        {"blocks smaller than prepared", 2, 2, 48000, 512, 100, 0, 0},
        {"resampled at 44.1 kHz", 1, 2, 44100, 512, 512, 0, 0},
        // The reference runs whole 8192-sample chunks; the processor bounds its chunks.
        {"large host blocks, same output in bounded chunks", 1, 1, 48000, 8192, 8192, 0, 0},
        {"large host blocks resampled", 2, 2, 44100, 4096, 4096, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh processor each time: a second preparation at the same rate keeps the resampler's
        // phases, so it would not start where a fresh reference starts.
        EqAudioProcessor processor;
        ASSERT_TRUE(processor.setBusesLayout(layout(c.inputs, c.outputs)));
        setParameter(processor, "input gain", c.inputDb);
        setParameter(processor, "output gain", c.outputDb);
        processor.prepareToPlay(c.rate, c.prepared);
        ReferencePath reference(c.rate, c.prepared, {9}, 9, processor.apvts.getRawParameterValue("input gain")->load(),
                                processor.apvts.getRawParameterValue("output gain")->load());

        const int length = int(0.3 * c.rate);
        const auto left = testSignal(length, c.rate, 1);
        const auto right = testSignal(length, c.rate, 4);
        juce::AudioBuffer<float> block(std::max(c.inputs, c.outputs), c.hostBlock);
        for (int start = 0; start + c.hostBlock <= length; start += c.hostBlock)
        {
            block.clear();
            block.copyFrom(0, 0, left.data() + start, c.hostBlock);
            if (c.inputs == 2)
                block.copyFrom(1, 0, right.data() + start, c.hostBlock);
            std::vector<float> mono(left.begin() + start, left.begin() + start + c.hostBlock);
            if (c.inputs == 2)
                for (int i = 0; i < c.hostBlock; ++i)
                    mono[size_t(i)] = (mono[size_t(i)] + right[size_t(start + i)]) * 0.5f;

            processInPlace(processor, block);
            const auto expected = reference.process(mono.data(), c.hostBlock);
            for (int channel = 0; channel < c.outputs; ++channel)
                expectSameSamples(expected, block.getReadPointer(channel), c.hostBlock,
                                  "channel " + std::to_string(channel) + " block at " + std::to_string(start));
            if (HasFailure())
                break;
        }
        EXPECT_GT(block.getMagnitude(0, 0, c.hostBlock), 1e-3f) << "the path must not be silent";
    }
}

// Switching amplifier fades the capture and mixes both cabinets for 0.2 s; switching back finds
// the first cabinet's history current although it was silent meanwhile.
TEST(BlockProcessing, AmplifierSwitchMixesBothCabinets)
{
    const double rate = 48000;
    const int block = 480;
    EqAudioProcessor processor;
    ASSERT_TRUE(processor.setBusesLayout(layout(1, 1)));
    processor.prepareToPlay(rate, block);
    ReferencePath reference(rate, block, {9, 28}, 9);

    const int blocks = 150; // 1.5 s: switch at 0.3 s, back at 0.9 s
    const auto input = testSignal(blocks * block, rate, 2);
    juce::AudioBuffer<float> buffer(1, block);
    double gapDuringMix = 0.0;
    for (int b = 0; b < blocks; ++b)
    {
        if (b == 30 || b == 90)
        {
            setParameter(processor, "is amp 1", b == 30 ? 0.0f : 1.0f);
            reference.request(b == 30 ? 28 : 9);
        }
        buffer.copyFrom(0, 0, input.data() + b * block, block);
        processInPlace(processor, buffer);
        const auto expected = reference.process(input.data() + b * block, block);
        expectSameSamples(expected, buffer.getReadPointer(0), block, "block " + std::to_string(b));
        if (b > 30 && b < 50)
            gapDuringMix = std::max(gapDuringMix, reference.lastCabinetGap);
        if (HasFailure())
            return;
    }
    EXPECT_GT(gapDuringMix, 1e-3) << "the two cabinets must differ for the mix to be seen";
}

// Level changes glide over 0.2 s from where they are; a change in the middle of a glide starts a
// new one from the current value.
TEST(BlockProcessing, LevelChangesRampOverAFifthOfASecond)
{
    const double rate = 48000;
    const int block = 480;
    EqAudioProcessor processor;
    ASSERT_TRUE(processor.setBusesLayout(layout(1, 1)));
    processor.prepareToPlay(rate, block);
    ReferencePath reference(rate, block, {9}, 9);
    auto raw = [&](const char* id) { return processor.apvts.getRawParameterValue(id)->load(); };

    const auto input = testSignal(60 * block, rate, 6);
    juce::AudioBuffer<float> buffer(1, block);
    for (int b = 0; b < 60; ++b)
    {
        if (b == 10 || b == 25)
        {
            setParameter(processor, "input gain", b == 10 ? 9.0f : -12.0f);
            setParameter(processor, "output gain", b == 10 ? -20.0f : 4.5f);
            reference.setLevels(raw("input gain"), raw("output gain"));
        }
        buffer.copyFrom(0, 0, input.data() + b * block, block);
        processInPlace(processor, buffer);
        expectSameSamples(reference.process(input.data() + b * block, block), buffer.getReadPointer(0), block,
                          "block " + std::to_string(b));
        if (HasFailure())
            return;
    }
}

TEST(BlockProcessing, MetersRiseAtOnceAndFallOverHalfASecond)
{
    const double rate = 48000;
    const int block = 480;
    EqAudioProcessor processor;
    // Silence until measured, so an editor opened before preparation shows no clipping.
    EXPECT_EQ(processor.inputMeterDb.load(), -100.0f);
    EXPECT_EQ(processor.outputMeterDb.load(), -100.0f);

    ASSERT_TRUE(processor.setBusesLayout(layout(1, 1)));
    juce::AudioBuffer<float> buffer(1, block);
    buffer.clear();
    buffer.setSample(0, 0, 1.0f);
    processInPlace(processor, buffer); // not prepared: cleared, meters untouched
    EXPECT_EQ(buffer.getMagnitude(0, 0, block), 0.0f);
    EXPECT_EQ(processor.inputMeterDb.load(), -100.0f);

    processor.prepareToPlay(rate, block);
    auto playSine = [&](float amplitude) {
        for (int i = 0; i < block; ++i)
            buffer.setSample(0, i, amplitude * std::sin(2.0f * juce::MathConstants<float>::pi * 441.0f * float(i) / 48000.0f));
        const float inputDb = rmsDb(buffer.getReadPointer(0), block);
        processInPlace(processor, buffer);
        return inputDb;
    };
    auto playSilence = [&] {
        buffer.clear();
        processInPlace(processor, buffer);
    };

    const float loud = playSine(0.5f);
    EXPECT_NEAR(processor.inputMeterDb.load(), loud, 1e-4);
    const float outputLevel = processor.outputMeterDb.load();
    EXPECT_GT(outputLevel, -60.0f);

    // The first quiet block starts a linear fall to -100 that takes 0.5 s = 50 blocks of 480 samples.
    for (int k = 1; k <= 60; ++k)
    {
        playSilence();
        const float expected = std::max(-100.0f, loud + (-100.0f - loud) * float(k - 1) / 50.0f);
        ASSERT_NEAR(processor.inputMeterDb.load(), expected, 2e-3) << "after " << k << " silent blocks";
    }
    EXPECT_EQ(processor.inputMeterDb.load(), -100.0f);

    // A rise shows at once, also in the middle of a fall.
    playSine(0.5f);
    for (int k = 0; k < 10; ++k)
        playSilence();
    const float louder = playSine(0.9f);
    EXPECT_NEAR(processor.inputMeterDb.load(), louder, 1e-4);

    // A new preparation resets both meters to silence.
    processor.prepareToPlay(rate, block);
    EXPECT_EQ(processor.inputMeterDb.load(), -100.0f);
    EXPECT_EQ(processor.outputMeterDb.load(), -100.0f);
}

// A capture left when the dial moved on keeps nothing of what it heard: chosen again after a
// pause, it is as silent as the capture that was playing (hot levels make any leftover plain).
TEST(BlockProcessing, CaptureChosenAgainAfterSilenceReplaysNothing)
{
    for (const double rate : {48000.0, 44100.0})
    {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        const int block = 480;
        EqAudioProcessor processor;
        ASSERT_TRUE(processor.setBusesLayout(layout(1, 1)));
        setParameter(processor, "input gain", 12.0f);
        setParameter(processor, "output gain", 20.0f);
        processor.prepareToPlay(rate, block);
        const auto input = testSignal(int(1.5 * rate), rate, 2, 0.5f);
        juce::AudioBuffer<float> buffer(1, block);
        auto play = [&](const float* source, double seconds) {
            float peak = 0.0f;
            for (int start = 0; start + block <= int(seconds * rate); start += block)
            {
                if (source != nullptr)
                    buffer.copyFrom(0, 0, source + start, block);
                else
                    buffer.clear();
                processInPlace(processor, buffer);
                peak = std::max(peak, buffer.getMagnitude(0, 0, block));
            }
            return peak;
        };

        ASSERT_GT(play(input.data(), 1.0), 1.0f);
        setParameter(processor, "amp", 80.0f); // faded out while the guitar still sounds
        play(input.data() + int(1.0 * rate), 0.5);
        play(nullptr, 2.0);
        ASSERT_LT(play(nullptr, 0.5), 1e-6f) << "the playing capture and the cabinet have fallen silent";

        setParameter(processor, "amp", 50.0f);
        EXPECT_LT(play(nullptr, 0.5), 1e-6f) << "the capture chosen again replays what it last heard";
    }
}

TEST(BlockProcessing, OpenTunerMutesTheOutputIn30msWhileTheInputMeterStays)
{
    const double rate = 48000;
    const int block = 480;
    EqAudioProcessor processor;
    ASSERT_TRUE(processor.setBusesLayout(layout(1, 2)));
    processor.prepareToPlay(rate, block);
    const auto input = testSignal(200 * block, rate, 3);
    juce::AudioBuffer<float> buffer(2, block);
    int b = 0;
    auto play = [&] {
        buffer.clear();
        buffer.copyFrom(0, 0, input.data() + (b++ % 200) * block, block);
        processInPlace(processor, buffer);
    };
    for (int k = 0; k < 20; ++k)
        play();
    EXPECT_FALSE(processor.tuner.getResult().hasSignal) << "the tuner runs only while open";
    const float openLevel = processor.outputMeterDb.load();
    ASSERT_GT(openLevel, -60.0f);

    processor.muteOutput = true;
    processor.tunerActive = true;
    play();
    play();
    play(); // 1440 samples: the 30 ms ramp is over
    EXPECT_NE(buffer.getMagnitude(0, 0, block), 0.0f) << "ramping, not cut";
    play();
    EXPECT_EQ(buffer.getMagnitude(0, 0, block), 0.0f);
    EXPECT_EQ(buffer.getMagnitude(1, 0, block), 0.0f);
    EXPECT_TRUE(processor.tuner.getResult().hasSignal);
    EXPECT_GT(processor.outputMeterDb.load(), -100.0f) << "the output meter falls, not jumps";
    EXPECT_GT(processor.inputMeterDb.load(), -60.0f);
    for (int k = 0; k < 50; ++k)
        play();
    EXPECT_EQ(processor.outputMeterDb.load(), -100.0f);
    EXPECT_GT(processor.inputMeterDb.load(), -60.0f);

    processor.muteOutput = false;
    processor.tunerActive = false;
    for (int k = 0; k < 4; ++k)
        play();
    EXPECT_GT(buffer.getMagnitude(0, 0, block), 1e-3f);
}

TEST(BlockProcessing, LatencyIsTheResamplersAwayFrom48kHz)
{
    EqAudioProcessor processor;
    for (double rate : {48000.0, 44100.0, 96000.0, 192000.0, 48000.0})
    {
        processor.prepareToPlay(rate, 512);
        int expected = 0;
        if (rate != 48000.0)
        {
            dsp::ResamplingContainer<double, 1, 12> resampler(48000.0);
            resampler.Reset(rate, 8192);
            expected = resampler.latency;
            EXPECT_GT(expected, 0);
        }
        EXPECT_EQ(processor.getLatencySamples(), expected) << rate << " Hz";
    }
}

// A host's bypass (the VST3 wrapper's own bypass parameter, an LV2 host's enabled port) plays each
// input channel through with the delay the processor reports, or latency compensation moves the
// bypassed track earlier; its first samples are the input heard just before the bypass began.
TEST(BlockProcessing, BypassPlaysTheInputThroughWithTheReportedLatency)
{
    for (const int channels : {1, 2})
        for (const double rate : {48000.0, 44100.0, 96000.0, 192000.0})
        {
            SCOPED_TRACE(testing::Message() << channels << " channel(s), " << rate << " Hz");
            EqAudioProcessor processor;
            ASSERT_TRUE(processor.setBusesLayout(layout(channels, channels)));
            processor.prepareToPlay(rate, 256);
            const int latency = processor.getLatencySamples();
            const int blocks = 8;
            std::vector<std::vector<float>> input;
            for (int channel = 0; channel < channels; ++channel)
                input.push_back(testSignal(blocks * 256, rate, 3 + unsigned(channel)));
            juce::MidiBuffer midi;
            for (int b = 0; b < blocks; ++b)
            {
                juce::AudioBuffer<float> block(channels, 256);
                for (int channel = 0; channel < channels; ++channel)
                    block.copyFrom(channel, 0, input[size_t(channel)].data() + b * 256, 256);
                const bool bypassed = b >= blocks / 2;
                if (!bypassed)
                {
                    processor.processBlock(block, midi);
                    continue;
                }
                processor.processBlockBypassed(block, midi);
                for (int channel = 0; channel < channels; ++channel)
                    for (int i = 0; i < 256; ++i)
                        ASSERT_EQ(block.getSample(channel, i), input[size_t(channel)][size_t(b * 256 + i - latency)])
                            << "channel " << channel << ", sample " << b * 256 + i;
            }
        }
}

// A guitarist A/B-ing the amplifier with the host's bypass: when the bypass ends, the sound must go
// on from the present, exactly as in an instance that was never bypassed. A chain left standing
// while bypassed plays, on its return, the tail of the sound it had when the bypass began, even
// into silence. The take here falls silent as the bypass begins.
TEST(BlockProcessing, EndOfABypassSoundsAsIfNeverBypassed)
{
    struct Case
    {
        double rate;
        int prepared, played;
    };
    const Case cases[] = {{48000.0, 256, 256}, {44100.0, 256, 256}, {48000.0, 128, 1000}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, prepared " << c.prepared << ", blocks of " << c.played);
        const int blocks = int(1.5 * c.rate) / c.played;
        const int bypassFrom = blocks / 3, bypassTo = 2 * blocks / 3;
        auto take = testSignal(blocks * c.played, c.rate, 4);
        std::fill(take.begin() + bypassFrom * c.played, take.end(), 0.0f);

        EqAudioProcessor throughout, bypassed;
        for (auto* processor : {&throughout, &bypassed})
        {
            ASSERT_TRUE(processor->setBusesLayout(layout(1, 1)));
            processor->prepareToPlay(c.rate, c.prepared);
        }
        juce::MidiBuffer midi;
        float largestAfter = 0.0f;
        for (int b = 0; b < blocks; ++b)
        {
            juce::AudioBuffer<float> expected(1, c.played), block(1, c.played);
            expected.copyFrom(0, 0, take.data() + b * c.played, c.played);
            block.copyFrom(0, 0, take.data() + b * c.played, c.played);
            throughout.processBlock(expected, midi);
            if (b >= bypassFrom && b < bypassTo)
            {
                bypassed.processBlockBypassed(block, midi);
                continue;
            }
            bypassed.processBlock(block, midi);
            if (b < bypassTo)
                continue;
            largestAfter = std::max(largestAfter, block.getMagnitude(0, 0, c.played));
            for (int i = 0; i < c.played; ++i)
                ASSERT_EQ(block.getSample(0, i), expected.getSample(0, i)) << "sample " << b * c.played + i;
        }
        EXPECT_LT(largestAfter, 1e-2f);
    }
}

TEST(BlockProcessing, PreparationWritesOneLineToTheErrorStream)
{
    EqAudioProcessor processor;
    testing::internal::CaptureStderr();
    processor.prepareToPlay(44100, 512);
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line.rfind("=== Morvek Talum prepareToPlay === sampleRate: 44100", 0), 0u) << line;
    EXPECT_NE(line.find(" samplesPerBlock: 512\n"), std::string::npos) << line;
}

namespace
{
// Amplitude of the component at `hz` in x[from ..], through a Hann window.
double amplitudeAt(const std::vector<float>& x, size_t from, double hz, double rate)
{
    const size_t n = x.size() - from;
    double re = 0.0, im = 0.0, weight = 0.0;
    for (size_t i = 0; i < n; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n));
        const double phase = 2.0 * M_PI * hz * double(i) / rate;
        re += w * x[from + i] * std::cos(phase);
        im += w * x[from + i] * std::sin(phase);
        weight += w;
    }
    return 2.0 * std::sqrt(re * re + im * im) / weight;
}
} // namespace

// At high host rates a tone above 24 kHz must not come out as the audible tone it would fold to
// at the captures' 48 kHz: through the whole plug-in, the folded frequency stays far below what a
// real input there gives.
TEST(BlockProcessing, ToneAbove24kHzDoesNotFoldIntoTheAudibleBand)
{
    struct Case
    {
        double rate, toneHz;
    };
    for (const auto& c : {Case{96000, 45000}, Case{88200, 40000}, Case{192000, 45000}})
    {
        const double folded = 48000.0 - c.toneHz; // where the tone lands at 48 kHz
        auto playTone = [&](double hz) {
            EqAudioProcessor processor;
            processor.prepareToPlay(c.rate, 512);
            const int length = int(0.5 * c.rate);
            std::vector<float> input(static_cast<size_t>(length));
            for (int i = 0; i < length; ++i)
                input[size_t(i)] = float(0.1 * std::sin(2.0 * M_PI * hz * i / c.rate)); // -20 dBFS
            return render(processor, {input}, 1, 512)[0];
        };
        const double real = amplitudeAt(playTone(folded), size_t(0.2 * c.rate), folded, c.rate);
        const double alias = amplitudeAt(playTone(c.toneHz), size_t(0.2 * c.rate), folded, c.rate);
        ASSERT_GT(real, 1e-3) << c.rate;
        RecordProperty("alias_below_real_db_" + std::to_string(int(c.rate)), std::to_string(20.0 * std::log10(real / alias)));
        EXPECT_LT(20.0 * std::log10(alias / real), -60.0) << c.toneHz << " Hz at " << c.rate << " Hz";
    }
}

// At low host rates the capture's harmonics above the host's Nyquist frequency must not come back
// as inharmonic tones in the band: through the whole plug-in at the highest gain, none of the
// frequencies they would fold to rises near the tone's own level.
TEST(BlockProcessing, HarmonicsAboveTheHostsNyquistDoNotFoldBack)
{
    const double f0 = 456.0; // divides neither 48 kHz nor the host rates: folded harmonics fall between the true ones
    for (const double rate : {8000.0, 11025.0, 16000.0, 22050.0})
    {
        EqAudioProcessor processor;
        ASSERT_TRUE(processor.setBusesLayout(layout(1, 1)));
        setParameter(processor, "amp", 100.0f);
        processor.prepareToPlay(rate, 512);
        const int length = int(rate);
        std::vector<float> input(static_cast<size_t>(length));
        for (int i = 0; i < length; ++i)
            input[size_t(i)] = float(0.3 * std::sin(2.0 * M_PI * f0 * i / rate));
        const auto output = render(processor, {input}, 1, 512)[0];
        const size_t from = size_t(0.3 * rate);
        const double fundamental = amplitudeAt(output, from, f0, rate);
        ASSERT_GT(fundamental, 1e-2) << rate;
        double worst = 0.0;
        double worstHz = 0.0;
        for (int k = 1; k * f0 < 24000.0; ++k)
        {
            if (k * f0 <= rate / 2)
                continue;
            const double folded = std::fabs(k * f0 - rate * std::round(k * f0 / rate));
            const double level = amplitudeAt(output, from, folded, rate);
            if (level > worst)
                worst = level, worstHz = folded;
        }
        const double relative = 20.0 * std::log10(worst / fundamental);
        RecordProperty("worst_fold_db_" + std::to_string(int(rate)), std::to_string(relative));
        EXPECT_LT(relative, -60.0) << "at " << rate << " Hz a harmonic comes back at " << worstHz << " Hz";
    }
}
