// The resampling container: its delay, its pre-population, chunking, and its buffers.
#include "RealtimeGuard.h"
#include "ResamplingContainer.h"
#include "WDL_HeapBuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

using morvek::test::RealtimeGuard;
using Container = dsp::ResamplingContainer<double, 1, 12>;

namespace
{
const auto identity = [](double** in, double** out, int frames) { std::copy(in[0], in[0] + frames, out[0]); };

std::unique_ptr<Container> makeContainer(double rate, int blockSize = 8192)
{
    auto container = std::make_unique<Container>(48000.0);
    container->Reset(rate, blockSize);
    return container;
}

// Runs `input` through the container in chunks of the given lengths (cycled).
std::vector<double> run(Container& container, const std::vector<double>& input, const std::vector<int>& chunks,
                        const Container::BlockFunction& func = identity)
{
    std::vector<double> output(input.size());
    std::vector<double> in(input);
    std::size_t start = 0;
    for (std::size_t c = 0; start < input.size(); ++c)
    {
        const int length = std::min<int>(chunks[c % chunks.size()], static_cast<int>(input.size() - start));
        double* inputs[1] = {in.data() + start};
        double* outputs[1] = {output.data() + start};
        container.ProcessBlock(inputs, outputs, length, func);
        start += static_cast<std::size_t>(length);
    }
    return output;
}

std::vector<double> noise(std::size_t length, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> samples(length);
    for (auto& s : samples)
        s = uniform(random);
    return samples;
}

// Delay of the whole round trip, from the centre of mass of the responses to single impulses. The
// conversion varies periodically with the position (the period divides 147 samples at the rates of
// the 44.1 kHz family, 4 at those of 48 kHz): impulses 293 samples apart fall on every phase.
double measureDelay(double rate)
{
    constexpr int spacing = 293;
    constexpr int impulses = 588;
    auto container = makeContainer(rate);
    std::vector<double> input(static_cast<std::size_t>(spacing * (impulses + 1)), 0.0);
    for (int p = 0; p < impulses; ++p)
        input[static_cast<std::size_t>(spacing * p)] = 1.0;
    const auto output = run(*container, input, {512});
    double sum = 0.0;
    for (int p = 0; p < impulses; ++p)
    {
        double moment = 0.0;
        double area = 0.0;
        for (int i = 0; i < spacing; ++i)
        {
            const double sample = output[static_cast<std::size_t>(spacing * p + i)];
            moment += i * sample;
            area += sample;
        }
        sum += moment / area;
    }
    return sum / impulses;
}

// Chunking moves the read position's rounding by a few units in the last place, nothing more.
void expectSameSignal(const std::vector<double>& actual, const std::vector<double>& expected, const std::string& what)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], 1e-9) << what << " at " << i;
}
} // namespace

struct LatencyCase
{
    double rate;
    int prepopulation; // external zeros written ahead of the signal
    int encapsulatedBlockLimit;
};

class ContainerLatency : public ::testing::TestWithParam<LatencyCase>
{
};

// Hosts align tracks by the reported latency: it must be the measured delay, to the nearest sample.
TEST_P(ContainerLatency, ReportsTheMeasuredDelay)
{
    const auto& c = GetParam();
    auto container = makeContainer(c.rate);
    EXPECT_EQ(container->GetPrepopulation(), c.prepopulation);
    EXPECT_EQ(container->GetEncapsulatedBlockLimit(), c.encapsulatedBlockLimit);

    const double measured = measureDelay(c.rate);
    RecordProperty("measured_delay", std::to_string(measured));
    EXPECT_EQ(container->latency, std::lround(measured)) << "measured " << measured;
    EXPECT_LT(std::fabs(container->latency - measured), 0.5);
}

INSTANTIATE_TEST_SUITE_P(Rates, ContainerLatency,
                         ::testing::Values(LatencyCase{8000, 17, 49152}, LatencyCase{11025, 18, 35666},
                                           LatencyCase{16000, 19, 24576}, LatencyCase{22050, 21, 17833},
                                           LatencyCase{32000, 24, 12288},
                                           LatencyCase{44100, 27, 8917}, LatencyCase{48000, 29, 8192},
                                           LatencyCase{88200, 39, 4459}, LatencyCase{96000, 42, 4096},
                                           LatencyCase{176400, 65, 2230}, LatencyCase{192000, 70, 2048}),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param.rate)); });

// At equal rates every read falls on a whole sample (the last kernel row, zero weight on the
// differences): the round trip is a pure delay of exactly the reported latency.
TEST(ResamplingContainer, AtTheEncapsulatedRateIsAPureDelay)
{
    auto container = makeContainer(48000);
    ASSERT_EQ(container->latency, 31);
    const auto input = noise(3000, 2);
    const auto output = run(*container, input, {480});
    for (std::size_t i = 0; i < output.size(); ++i)
        ASSERT_NEAR(output[i], i >= 31 ? input[i - 31] : 0.0, 1e-12) << i;
}

class ContainerChunking : public ::testing::TestWithParam<double>
{
};

// The conversion is a fixed function of the input stream: how the host cuts it into blocks, down
// to single samples and up to blocks longer than the container's limit, changes nothing.
TEST_P(ContainerChunking, OutputIsIdenticalForAnyChunking)
{
    const double rate = GetParam();
    const auto input = noise(60000, 7);
    auto reference = makeContainer(rate);
    const auto expected = run(*reference, input, {512});

    const std::vector<std::vector<int>> chunkings = {{1}, {1, 2, 3, 5, 8, 13, 700}, {8192}, {20000, 1, 8191}, {60000}};
    for (const auto& chunks : chunkings)
    {
        auto container = makeContainer(rate);
        ::testing::internal::CaptureStderr();
        const auto output = run(*container, input, chunks);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a block came out short";
        expectSameSignal(output, expected, "first chunk " + std::to_string(chunks.front()));
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, ContainerChunking, ::testing::Values(22050.0, 44100.0, 96000.0, 192000.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)); });

TEST(ResamplingContainer, HandsTheFunctionTheEncapsulatedShareOfEachBlock)
{
    struct Case
    {
        double rate;
        int block;
    };
    // 20000 external samples are more than the 8192 the container is built for: they are taken
    // in pieces, so the function never gets more than the encapsulated buffers hold.
    for (const auto& c : {Case{96000, 512}, Case{44100, 512}, Case{192000, 7}, Case{44100, 20000}})
    {
        auto container = makeContainer(c.rate);
        const int most = std::min(static_cast<int>(std::ceil(c.block * 48000.0 / c.rate)),
                                  container->GetEncapsulatedBlockLimit());
        long long totalFrames = 0;
        int largest = 0;
        const Container::BlockFunction counting = [&](double** in, double** out, int frames) {
            identity(in, out, frames);
            totalFrames += frames;
            largest = std::max(largest, frames);
        };
        const int blocks = c.block > 8192 ? 3 : 200;
        run(*container, std::vector<double>(static_cast<std::size_t>(c.block * blocks), 0.25), {c.block}, counting);
        EXPECT_LE(largest, most) << c.rate;
        EXPECT_NEAR(static_cast<double>(totalFrames), c.block * blocks * 48000.0 / c.rate, 2.0) << c.rate;
    }
}

// Above 48 kHz the anti-alias filter's history is silenced too.
TEST(ResamplingContainer, ResetWithTheSameSettingsOnlySilencesTheHistory)
{
    for (const double rate : {44100.0, 96000.0})
    {
        auto container = makeContainer(rate);
        const int latency = container->latency;
        run(*container, noise(5000, 3), {512});

        container->Reset(rate, 8192);
        EXPECT_EQ(container->latency, latency);
        const auto output = run(*container, std::vector<double>(2000, 0.0), {512});
        EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](double s) { return s == 0.0; })) << rate;

        // A new block size rebuilds (small blocks still hold the pre-population).
        container->Reset(rate, 16);
        EXPECT_EQ(container->latency, latency);
        const auto input = noise(3000, 4);
        auto reference = makeContainer(rate);
        expectSameSignal(run(*container, input, {300}), run(*reference, input, {300}), "rebuilt for 16");
    }
}

TEST(ResamplingContainer, NonIntegralRateWarnsOncePerResamplerAndWorksAsTheWholeRate)
{
    ::testing::internal::CaptureStderr();
    auto fractional = makeContainer(44100.5);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    const std::string line = "Expected long-like sample rate; got 44100.5 instead! Truncating...\n";
    EXPECT_EQ(warnings, line + line);

    auto whole = makeContainer(44100);
    EXPECT_EQ(fractional->latency, whole->latency);
    const auto input = noise(4000, 5);
    const auto a = run(*fractional, input, {441});
    const auto b = run(*whole, input, {441});
    for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_NEAR(a[i], b[i], 1e-9) << i;
}

TEST(ResamplingContainer, RefusesUnusableSettingsAndIsSilentUntilReset)
{
    Container container(48000.0);
    EXPECT_THROW(container.Reset(0.0, 8192), std::invalid_argument);
    EXPECT_THROW(container.Reset(std::nan(""), 8192), std::invalid_argument);
    EXPECT_THROW(container.Reset(44100.0, 0), std::invalid_argument);

    // Used before any successful Reset: silence, not a hang.
    std::vector<double> input(64, 1.0);
    std::vector<double> output(64, 1.0);
    double* inputs[1] = {input.data()};
    double* outputs[1] = {output.data()};
    container.ProcessBlock(inputs, outputs, 64, identity);
    EXPECT_EQ(output, std::vector<double>(64, 0.0));
}

// A band-limited tone passes at unit gain, delayed by the reported latency.
TEST(ResamplingContainer, PassesAToneUnchangedButForTheLatency)
{
    for (const double rate : {44100.0, 96000.0})
    {
        auto container = makeContainer(rate);
        std::vector<double> input(8000);
        const double w = 2.0 * M_PI * 1000.0 / rate;
        for (std::size_t i = 0; i < input.size(); ++i)
            input[i] = 0.5 * std::sin(w * static_cast<double>(i));
        const auto output = run(*container, input, {256});
        const double delay = measureDelay(rate);
        for (std::size_t i = 2000; i < output.size(); ++i)
            ASSERT_NEAR(output[i], 0.5 * std::sin(w * (static_cast<double>(i) - delay)), 2e-3) << rate << " at " << i;
    }
}

namespace
{
std::vector<double> tone(std::size_t length, double hz, double rate)
{
    std::vector<double> samples(length);
    for (std::size_t i = 0; i < length; ++i)
        samples[i] = std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate);
    return samples;
}

// Amplitude of the component at `hz` in samples [from, end), through a Hann window.
double amplitudeAt(const std::vector<double>& x, std::size_t from, double hz, double rate)
{
    const std::size_t n = x.size() - from;
    double re = 0.0;
    double im = 0.0;
    double weight = 0.0;
    for (std::size_t i = 0; i < n; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n));
        const double phase = 2.0 * M_PI * hz * static_cast<double>(i) / rate;
        re += w * x[from + i] * std::cos(phase);
        im += w * x[from + i] * std::sin(phase);
        weight += w;
    }
    return 2.0 * std::sqrt(re * re + im * im) / weight;
}

double rmsFrom(const std::vector<double>& x, std::size_t from)
{
    double sum = 0.0;
    for (std::size_t i = from; i < x.size(); ++i)
        sum += x[i] * x[i];
    return std::sqrt(sum / static_cast<double>(x.size() - from));
}

// What the encapsulated function receives for `input`, in order.
std::vector<double> encapsulatedInputFor(Container& container, const std::vector<double>& input)
{
    std::vector<double> received;
    received.reserve(input.size());
    const Container::BlockFunction recording = [&received](double** in, double** out, int frames) {
        received.insert(received.end(), in[0], in[0] + frames);
        std::copy(in[0], in[0] + frames, out[0]);
    };
    run(container, input, {512}, recording);
    return received;
}

double decibels(double ratio)
{
    return 20.0 * std::log10(ratio);
}

// A full-scale tone anywhere from just above `low` to just below `high` must end up at least
// 60 dB down; `levelOf(hz)` measures where it would fold to, in dB.
template <typename LevelOf>
void expectFoldsAtLeast60dBDown(double low, double high, LevelOf levelOf)
{
    for (const double share : {0.001, 0.05, 0.3, 0.6, 0.97})
    {
        const double hz = low + share * (high - low);
        const double level = levelOf(hz);
        EXPECT_LT(level, -60.0) << hz << " Hz folds to " << level << " dB";
    }
}
} // namespace

class HighRateConversion : public ::testing::TestWithParam<double>
{
};

// At host rates above 48 kHz, what lies above 24 kHz must not fold back into the band that the
// captures hear: a full-scale tone there arrives at least 60 dB down, at any frequency up to the
// host's own Nyquist frequency.
TEST_P(HighRateConversion, KeepsContentAbove24kHzAwayFromTheCaptures)
{
    const double rate = GetParam();
    const std::size_t length = static_cast<std::size_t>(0.25 * rate);
    // From just above the edge to just below the host's Nyquist frequency.
    expectFoldsAtLeast60dBDown(24000.0, rate / 2, [&](double hz) {
        auto container = makeContainer(rate);
        const auto received = encapsulatedInputFor(*container, tone(length, hz, rate));
        return decibels(rmsFrom(received, 2000) * std::sqrt(2.0));
    });
}

// Up to 18 kHz the conversion stays flat within 0.5 dB, both on the way to the captures and on the
// whole round trip back to the host rate.
TEST_P(HighRateConversion, IsFlatUpTo18kHz)
{
    const double rate = GetParam();
    const std::size_t length = static_cast<std::size_t>(0.25 * rate);
    for (const double hz : {100.0, 1000.0, 5000.0, 10000.0, 15000.0, 17000.0, 18000.0})
    {
        auto container = makeContainer(rate);
        const auto input = tone(length, hz, rate);
        const auto received = encapsulatedInputFor(*container, input);
        const double toCaptures = decibels(amplitudeAt(received, 2000, hz, 48000.0));
        EXPECT_NEAR(toCaptures, 0.0, 0.5) << hz << " Hz on the way to the captures";

        auto roundTrip = makeContainer(rate);
        const double back = decibels(amplitudeAt(run(*roundTrip, input, {512}), 4000, hz, rate));
        EXPECT_NEAR(back, 0.0, 0.5) << hz << " Hz there and back";
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, HighRateConversion, ::testing::Values(88200.0, 96000.0, 176400.0, 192000.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)); });

namespace
{
// What the container gives back at the host rate when the encapsulated function emits a tone of
// `hz` at the encapsulated rate, as a capture adds harmonics to what it receives.
std::vector<double> returnOfTone(Container& container, double hz, std::size_t length)
{
    long long t = 0;
    const Container::BlockFunction emitting = [&t, hz](double**, double** out, int frames) {
        for (int i = 0; i < frames; ++i, ++t)
            out[0][i] = std::sin(2.0 * M_PI * hz * static_cast<double>(t) / 48000.0);
    };
    return run(container, std::vector<double>(length, 0.0), {512}, emitting);
}
} // namespace

class LowRateConversion : public ::testing::TestWithParam<double>
{
};

// At host rates below 48 kHz, what the captures produce between the host's Nyquist frequency and
// 24 kHz must not fold back into the host's band: a full-scale tone there comes back at least
// 60 dB down at the frequency it would fold to.
TEST_P(LowRateConversion, KeepsWhatLiesAboveTheHostsNyquistFromFoldingBack)
{
    const double rate = GetParam();
    const std::size_t length = static_cast<std::size_t>(0.5 * rate);
    expectFoldsAtLeast60dBDown(rate / 2, 24000.0, [&](double hz) {
        const double folded = std::fabs(hz - rate * std::round(hz / rate));
        auto container = makeContainer(rate);
        return decibels(amplitudeAt(returnOfTone(*container, hz, length), length / 4, folded, rate));
    });
}

// Up to 3/8 of the host rate the round trip stays flat within 0.5 dB.
TEST_P(LowRateConversion, IsFlatUpToThreeEighthsOfTheHostRate)
{
    const double rate = GetParam();
    const std::size_t length = static_cast<std::size_t>(0.5 * rate);
    for (const double share : {0.01, 0.1, 0.2, 0.3, 0.375})
    {
        const double hz = share * rate;
        auto container = makeContainer(rate);
        const double back = decibels(amplitudeAt(run(*container, tone(length, hz, rate), {512}), length / 4, hz, rate));
        EXPECT_NEAR(back, 0.0, 0.5) << hz << " Hz there and back";
    }
}

// 44.1 kHz and the rates near it fold only 20 kHz and above back: nothing is added there.
INSTANTIATE_TEST_SUITE_P(Rates, LowRateConversion, ::testing::Values(8000.0, 11025.0, 16000.0, 22050.0, 32000.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)); });

// At and below the captures' rate nothing is added in front of the conversion up to 48 kHz.
TEST(ResamplingContainer, AddsNoFilterAtOrBelow48kHz)
{
    for (const double rate : {22050.0, 44100.0, 48000.0})
        EXPECT_EQ(makeContainer(rate)->GetAntiAliasDelay(), 0) << rate;
    EXPECT_GT(makeContainer(96000.0)->GetAntiAliasDelay(), 0);
}

TEST(ResamplingContainer, ProcessBlockNeitherAllocatesNorLocks)
{
    for (const double rate : {44100.0, 88200.0, 96000.0, 22050.0, 176400.0, 192000.0})
    {
        auto container = makeContainer(rate);
        std::vector<double> input = noise(20000, 9);
        std::vector<double> output(input.size());
        const Container::BlockFunction func = identity;
        RealtimeGuard guard;
        for (const int length : {512, 1, 8192, 11000})
        {
            double* inputs[1] = {input.data()};
            double* outputs[1] = {output.data()};
            container->ProcessBlock(inputs, outputs, length, func);
            // A lambda that refers to one object fits std::function's own storage.
            container->ProcessBlock(inputs, outputs, length, [&output](double** in, double** out, int frames) {
                std::copy(in[0], in[0] + frames, out[0]);
                output[0] += 0.0;
            });
        }
        EXPECT_EQ(guard.counts().total(), 0) << rate << ": " << guard.counts().describe();
    }
}

// The coefficients of each read phase, computed once, are those the tables interpolate to for
// every output: the same output to rounding (the interpolating path rounds the read position
// against the write index), in both directions of every common rate pair and where an output
// steps over more input samples than the kernel is wide (176.4 to 8 kHz), while a pair with too
// many phases to store keeps interpolating. Read eight at a time, the outputs keep the bits of
// those read one at a time, whatever the count asked for.
TEST(LanczosResampler, PhaseTableGivesTheInterpolatedOutput)
{
    using Resampler = dsp::LanczosResampler<double, 1, 12>;
    struct Pair
    {
        float from, to;
        bool stored;
    };
    const Pair pairs[] = {{44100, 48000, true},  {48000, 44100, true},  {22050, 48000, true}, {48000, 22050, true},
                          {96000, 48000, true},  {48000, 96000, true},  {88200, 48000, true}, {48000, 176400, true},
                          {192000, 48000, true}, {32000, 48000, true},  {48000, 48000, true}, {44101, 48000, false},
                          {176400, 8000, true}};
    const auto input = noise(30000, 11);
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    for (const auto& pair : pairs)
    {
        auto stored = std::make_unique<Resampler>(pair.from, pair.to);
        auto single = std::make_unique<Resampler>(pair.from, pair.to, true, false);
        auto interpolated = std::make_unique<Resampler>(pair.from, pair.to, false);
        EXPECT_EQ(stored->UsesPhaseTable(), pair.stored) << pair.from << " to " << pair.to;
        EXPECT_FALSE(single->UsesWideKernels());
        EXPECT_FALSE(interpolated->UsesPhaseTable());

        std::vector<double> a(4096);
        std::vector<double> b(4096);
        std::vector<double> c(4096);
        std::size_t compared = 0;
        const int counts[] = {4096, 13, 4096, 7, 4096, 8};
        for (std::size_t start = 0, round = 0; start < input.size(); start += 300, ++round)
        {
            const int n = static_cast<int>(std::min<std::size_t>(300, input.size() - start));
            stored->WriteInput(input.data() + start, n);
            single->WriteInput(input.data() + start, n);
            interpolated->WriteInput(input.data() + start, n);
            const int count = counts[round % std::size(counts)];
            const auto gotA = stored->ReadOutput(a.data(), count);
            const auto gotB = interpolated->ReadOutput(b.data(), count);
            const auto gotC = single->ReadOutput(c.data(), count);
            ASSERT_EQ(gotA, gotB);
            ASSERT_EQ(gotA, gotC);
            for (std::size_t i = 0; i < gotA; ++i)
            {
                ASSERT_NEAR(a[i], b[i], 1e-9) << pair.from << " to " << pair.to << " output " << compared + i;
                ASSERT_EQ(bits(a[i]), bits(c[i])) << pair.from << " to " << pair.to << " output " << compared + i;
            }
            compared += gotA;
            stored->RebasePhases();
            single->RebasePhases();
            interpolated->RebasePhases();
        }
        // Most of the outputs the input gives were read and compared.
        EXPECT_GT(static_cast<double>(compared), 0.8 * static_cast<double>(input.size()) * pair.to / pair.from);
    }
}

TEST(WDLHeapBuf, KeepsItsBlockWhenEmptiedWithoutResizeDown)
{
    WDL_HeapBuf buffer;
    auto* first = static_cast<char*>(buffer.Resize(100));
    ASSERT_NE(first, nullptr);
    std::fill(first, first + 100, 'x');
    auto* grown = static_cast<char*>(buffer.Resize(65536));
    EXPECT_TRUE(std::all_of(grown, grown + 100, [](char c) { return c == 'x'; })) << "contents survive growth";

    {
        RealtimeGuard guard;
        EXPECT_EQ(buffer.Resize(0, false), nullptr);
        EXPECT_EQ(buffer.Get(), nullptr);
        EXPECT_EQ(buffer.Resize(8, false), grown) << "same block again";
        EXPECT_EQ(buffer.Resize(4000, true), grown) << "a small shrink keeps the block";
        EXPECT_EQ(guard.counts().total(), 0) << guard.counts().describe();
    }
    {
        RealtimeGuard guard;
        EXPECT_EQ(buffer.Resize(0, true), nullptr);
        EXPECT_EQ(guard.counts().deallocations, 1) << "emptying with resize-down frees the block";
    }
    EXPECT_EQ(buffer.GetSize(), 0);
}
