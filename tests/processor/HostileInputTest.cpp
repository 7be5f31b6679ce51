// What a host or an upstream plug-in can hand the processor besides good audio: non-finite samples
// and sample rates no host uses (a damaged file's header can ask for them).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ProcessorTestSupport.h"
#include "RealtimeGuard.h"

using namespace morvek::test;

namespace
{
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

bool allFinite(const std::vector<float>& samples)
{
    for (const float s : samples)
        if (!std::isfinite(s))
            return false;
    return true;
}

float peak(const std::vector<float>& samples, std::size_t from = 0)
{
    float result = 0.0f;
    for (std::size_t i = from; i < samples.size(); ++i)
        result = std::max(result, std::abs(samples[i]));
    return result;
}
} // namespace

// Non-finite input samples are silence: the output equals that of the same input with zeros in
// their places, in either channel, isolated or in runs longer than a block.
TEST(HostileInput, NonFiniteSamplesAreSilence)
{
    const double rate = 44100.0; // through the resampler as well as the captures
    const int length = 12000;
    const auto left = testSignal(length, rate, 3);
    const auto right = testSignal(length, rate, 4);

    auto poisoned = std::vector<std::vector<float>>{left, right};
    auto zeroed = poisoned;
    const auto poison = [&](std::size_t channel, std::size_t from, std::size_t count, float value) {
        for (std::size_t i = from; i < from + count; ++i)
        {
            poisoned[channel][i] = value;
            zeroed[channel][i] = 0.0f;
        }
    };
    poison(0, 100, 1, notANumber);
    poison(1, 2000, 1, infinity);
    poison(0, 3000, 700, -infinity); // longer than a block
    poison(1, 3000, 700, notANumber);
    poison(0, 8000, 3, std::numeric_limits<float>::max() * 2.0f);

    std::vector<std::vector<float>> outputs[2];
    for (int run = 0; run < 2; ++run)
    {
        EqAudioProcessor processor;
        processor.prepareToPlay(rate, 512);
        outputs[run] = render(processor, run == 0 ? poisoned : zeroed, 2, 512);
    }
    for (std::size_t c = 0; c < 2; ++c)
    {
        EXPECT_TRUE(allFinite(outputs[0][c])) << c;
        EXPECT_EQ(outputs[0][c], outputs[1][c]) << c;
        EXPECT_GT(peak(outputs[0][c], 9000), 1e-3f) << "silent after the poison, channel " << c;
    }
}

// A finite sample far beyond any level a host's bus carries (an upstream plug-in's fault) plays as
// one at +60 dBFS: before, the captures' sums overflowed and 0.3 s of output was NaN, and the
// tuner's level stayed infinite until the tuner was opened again.
TEST(HostileInput, AbsurdFiniteSamplesPlayAtTheLimit)
{
    struct Case
    {
        double rate;
        float inputGainDb;
    };
    for (const Case c : {Case{48000.0, 0.0f}, Case{48000.0, 12.0f}, Case{44100.0, 12.0f}})
    {
        const int length = 24000;
        const auto clean = testSignal(length, c.rate, 3);
        auto absurd = clean;
        auto limited = clean;
        const std::pair<int, float> samples[] = {{5000, 3e38f}, {5001, -1e30f}, {9000, 1e4f}, {9001, -1e4f}};
        for (const auto& [at, value] : samples)
        {
            absurd[static_cast<std::size_t>(at)] = value;
            limited[static_cast<std::size_t>(at)] = value > 0.0f ? 1000.0f : -1000.0f;
        }
        std::vector<float> outputs[2];
        for (int run = 0; run < 2; ++run)
        {
            EqAudioProcessor processor;
            processor.prepareToPlay(c.rate, 512);
            processor.tunerActive.store(true);
            setParameter(processor, "input gain", c.inputGainDb);
            outputs[run] = render(processor, {run == 0 ? absurd : limited}, 1, 512)[0];
            EXPECT_TRUE(std::isfinite(processor.tuner.getResult().level)) << c.rate;
        }
        EXPECT_TRUE(allFinite(outputs[0])) << c.rate << " Hz, input " << c.inputGainDb << " dB";
        EXPECT_EQ(outputs[0], outputs[1]) << c.rate << " Hz, input " << c.inputGainDb << " dB";
    }
}

TEST(HostileInput, CleaningTheInputAllocatesNothing)
{
    EqAudioProcessor processor;
    processor.prepareToPlay(48000.0, 256);
    juce::AudioBuffer<float> block(2, 256);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 256; ++i)
            block.setSample(c, i, i % 3 == 0 ? notANumber : (i % 3 == 1 ? -infinity : 0.1f));
    processInPlace(processor, block); // the first block may settle lazily created state
    for (int c = 0; c < 2; ++c)
        block.setSample(c, 7, notANumber);
    RealtimeGuard guard;
    processInPlace(processor, block);
    EXPECT_EQ(guard.counts().total(), 0) << guard.counts().describe();
}

// At a rate no host uses the processor stays unprepared and outputs silence; it runs again at
// the next preparation at a usable rate. The edges of the usable range run.
TEST(HostileInput, AnyHostRateIsSurvived)
{
    const std::vector<double> unusable = {0.0,    1.0,     2.0,     10.0, 100.0, 7999.0, 384001.0, 1.0e6, 1.0e12,
                                          -48000.0, std::numeric_limits<double>::quiet_NaN(),
                                          std::numeric_limits<double>::infinity()};
    EqAudioProcessor processor;
    for (const double rate : unusable)
    {
        SCOPED_TRACE(rate);
        processor.prepareToPlay(rate, 512);
        EXPECT_EQ(processor.getLatencySamples(), 0);
        const auto out = render(processor, {testSignal(2048, 48000.0, 5)}, 2, 512);
        EXPECT_EQ(peak(out[0]), 0.0f);
        EXPECT_EQ(peak(out[1]), 0.0f);
    }
    for (const double rate : {8000.0, 384000.0, 48000.0})
    {
        SCOPED_TRACE(rate);
        processor.prepareToPlay(rate, 512);
        const auto out = render(processor, {testSignal(static_cast<int>(rate / 4), rate, 6)}, 2, 512);
        EXPECT_TRUE(allFinite(out[0]));
        EXPECT_GT(peak(out[0]), 1e-3f);
    }
}
