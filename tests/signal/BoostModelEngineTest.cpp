// The capture engine with small models of our own: selection, the crossfade and its low-pass,
// resampling at other host rates, preparation and real-time safety.
#include "BoostModelEngine.h"
#include "RealtimeGuard.h"
#include "get_dsp.h"

// Builders of models with the captures' WaveNet shape, shared with the fast-path tests.
#include "../wavenet_fast/A2ModelFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using morvek::test::RealtimeGuard;

namespace
{
// Multiplies by a gain and records how it is driven.
class GainModel : public neural::DSP
{
public:
    explicit GainModel(double gain) : neural::DSP(1, 1, 48000.0), gain(gain) {}

    void process(double** input, double** output, int num_frames) override
    {
        for (int i = 0; i < num_frames; ++i)
            output[0][i] = gain * input[0][i];
        largestBlock = std::max(largestBlock, num_frames);
        framesProcessed += num_frames;
    }
    void SetMaxBufferSize(int maxBufferSize) override
    {
        neural::DSP::SetMaxBufferSize(maxBufferSize);
        ++resets;
    }
    int announcedBlock() const { return max_buffer_size; }
    double resetRate() const { return external_sample_rate; }

    double gain;
    int largestBlock = 0;
    long long framesProcessed = 0;
    int resets = 0;
};

// Outputs how many samples it has produced: any gap or repeat in its stream shows.
class CounterModel : public neural::DSP
{
public:
    CounterModel() : neural::DSP(1, 1, 48000.0) {}
    void process(double**, double** output, int num_frames) override
    {
        for (int i = 0; i < num_frames; ++i)
            output[0][i] = static_cast<double>(++count) * 1e-4;
    }
    long long count = 0;
};

struct Bank
{
    std::vector<std::shared_ptr<GainModel>> gains;
    std::vector<std::shared_ptr<neural::DSP>> models;

    explicit Bank(std::vector<double> gainValues)
    {
        for (const double g : gainValues)
        {
            gains.push_back(std::make_shared<GainModel>(g));
            models.push_back(gains.back());
        }
    }
};

std::vector<double> sine(int length, double hz, double rate, double amplitude = 0.5)
{
    std::vector<double> samples(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i)
        samples[static_cast<std::size_t>(i)] = amplitude * std::sin(2.0 * M_PI * hz * i / rate);
    return samples;
}

// Processes `input` in chunks; `beforeChunk(start)` may request captures.
template <typename BeforeChunk>
std::vector<double> run(BoostModelEngine& engine, std::vector<double> input, int chunk, BeforeChunk beforeChunk)
{
    std::vector<double> output(input.size());
    for (std::size_t start = 0; start < input.size(); start += static_cast<std::size_t>(chunk))
    {
        beforeChunk(static_cast<int>(start));
        const int n = std::min<int>(chunk, static_cast<int>(input.size() - start));
        engine.process(input.data() + start, output.data() + start, n);
    }
    return output;
}

std::vector<double> run(BoostModelEngine& engine, std::vector<double> input, int chunk)
{
    return run(engine, std::move(input), chunk, [](int) {});
}

double largestStep(const std::vector<double>& signal, std::size_t from)
{
    double largest = 0.0;
    for (std::size_t i = from + 1; i < signal.size(); ++i)
        largest = std::max(largest, std::fabs(signal[i] - signal[i - 1]));
    return largest;
}
} // namespace

struct LengthCase
{
    double rate;
    int crossfadeSamples;
    int latency;
};

class CrossfadeLength : public ::testing::TestWithParam<LengthCase>
{
};

// The crossfade lasts 0.2 s of host samples, and from its last sample on the output is the new
// capture alone (exactly, when no resampler runs), also when it ends inside a chunk.
TEST_P(CrossfadeLength, LastsTwoHundredMillisecondsAndEndsOnTheNewCapture)
{
    const auto& c = GetParam();
    Bank bank({1.0, 2.0});
    BoostModelEngine engine;
    engine.setModels(bank.models, 1, 48000.0, 0);
    engine.prepare(c.rate, 1000, 1000);
    EXPECT_EQ(engine.crossfadeSamples, c.crossfadeSamples);
    EXPECT_EQ(engine.latencySamples(), c.latency);

    const double before = run(engine, std::vector<double>(4000, 0.25), 1000).back();
    engine.requestedIndex.store(1);
    const int chunk = 1000;
    int processed = 0;
    std::vector<double> input(static_cast<std::size_t>(chunk), 0.25);
    std::vector<double> output(static_cast<std::size_t>(chunk));
    while (processed + chunk < c.crossfadeSamples)
    {
        engine.process(input.data(), output.data(), chunk);
        processed += chunk;
        ASSERT_TRUE(engine.crossfading) << "after " << processed;
        ASSERT_EQ(engine.crossfadePosition, processed);
    }
    engine.process(input.data(), output.data(), chunk);
    EXPECT_FALSE(engine.crossfading);
    EXPECT_EQ(engine.previousModel, engine.activeModel);

    const int last = c.crossfadeSamples - processed; // index of the first sample after the crossfade
    if (c.rate == 48000.0)
    {
        EXPECT_NE(output[static_cast<std::size_t>(last - 1)], 0.5);
        for (int i = last; i < chunk; ++i)
            ASSERT_EQ(output[static_cast<std::size_t>(i)], 0.5) << i;
    }
    else
    {
        for (int i = last; i < chunk; ++i)
            ASSERT_NEAR(output[static_cast<std::size_t>(i)], 2.0 * before, 1e-4) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, CrossfadeLength,
                         ::testing::Values(LengthCase{48000, 9600, 0}, LengthCase{44100, 8820, 29},
                                           LengthCase{96000, 19200, 83}),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param.rate)); });

class CaptureSwitch : public ::testing::TestWithParam<double>
{
};

// A capture change under a steady tone is as smooth as the tone itself: the filter starts settled
// on the signal, and the outgoing capture keeps its own resampler history. So is a second change,
// after the first crossfade or while it runs (switched back, or on to a third capture).
TEST_P(CaptureSwitch, MakesNoJumpLargerThanTheTonesOwnSteps)
{
    struct Second
    {
        const char* name;
        double after; // seconds after the first change
        int index;
    };
    const double rate = GetParam();
    // Two moments for each change during the crossfade: a jump can fall where the tone's own step
    // hides it.
    for (const Second second : {Second{"after the first crossfade", 0.3, 2}, Second{"during it, onwards", 0.05, 2},
                                Second{"during it, onwards", 0.06, 2}, Second{"during it, back", 0.05, 0},
                                Second{"during it, back", 0.06, 0}})
    {
        Bank bank({1.0, 0.6, 1.3});
        BoostModelEngine engine;
        engine.setModels(bank.models, 3, 48000.0, 0);
        engine.prepare(rate, 256, 256);

        const int length = static_cast<int>(rate); // one second
        const auto input = sine(length, 440.0, rate);
        const int switchAt = 256 * static_cast<int>(0.25 * rate / 256);
        const int secondSwitchAt = switchAt + 256 * static_cast<int>(second.after * rate / 256);
        const auto output = run(engine, input, 256, [&](int start) {
            if (start == switchAt)
                engine.requestedIndex.store(1);
            if (start == secondSwitchAt)
                engine.requestedIndex.store(second.index);
        });

        const double toneStep = 1.3 * 2.0 * 0.5 * std::sin(M_PI * 440.0 / rate);
        const std::size_t settled = 256; // past the resamplers' start from silence
        EXPECT_LT(largestStep(output, settled), toneStep * 1.02)
            << second.name << " (" << second.after << " s): largest tone step " << toneStep;
        EXPECT_EQ(engine.activeModel, bank.models[static_cast<std::size_t>(second.index)]) << second.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, CaptureSwitch, ::testing::Values(44100.0, 48000.0, 96000.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)); });

TEST(BoostModelEngine, FirstSampleOfACrossfadeIsThePreviousCaptureNotAFilteredStep)
{
    Bank bank({1.0, 0.5, 0.25});
    BoostModelEngine engine;
    engine.setModels(bank.models, 3, 48000.0, 0);
    engine.prepare(48000.0, 64, 64);
    std::vector<double> input(64, 0.8);
    std::vector<double> output(64);
    engine.process(input.data(), output.data(), 64);

    engine.requestedIndex.store(1);
    engine.process(input.data(), output.data(), 64);
    EXPECT_NEAR(output[0], 0.8, 1e-6) << "a zero filter state would give lowpassB0 x 0.8";

    // A request while the crossfade runs waits for its end, then starts from the capture it faded
    // in (gain 0.5), with the filter again settled on it.
    engine.requestedIndex.store(2);
    engine.process(input.data(), output.data(), 64);
    EXPECT_TRUE(engine.crossfading);
    EXPECT_EQ(engine.crossfadePosition, 128);
    EXPECT_EQ(engine.previousModel, bank.models[0]);
    EXPECT_EQ(engine.activeModel, bank.models[1]);
    EXPECT_EQ(engine.activeIndex, 1);
    while (engine.crossfading)
        engine.process(input.data(), output.data(), 64);
    engine.process(input.data(), output.data(), 64);
    EXPECT_TRUE(engine.crossfading);
    EXPECT_EQ(engine.previousModel, bank.models[1]);
    EXPECT_EQ(engine.activeModel, bank.models[2]);
    EXPECT_NEAR(output[0], 0.4, 1e-6);
}

// At other host rates the outgoing capture runs on, in its own container: during the crossfade it
// produces exactly what it would have produced without the switch.
TEST(BoostModelEngine, OutgoingCaptureKeepsItsResamplerHistory)
{
    for (const double rate : {44100.0, 96000.0})
    {
        auto counters = std::vector<std::shared_ptr<CounterModel>>{std::make_shared<CounterModel>(),
                                                                   std::make_shared<CounterModel>()};
        auto reference = std::make_shared<CounterModel>();
        BoostModelEngine switching;
        switching.setModels({counters[0], counters[1]}, 2, 48000.0, 0);
        switching.prepare(rate, 512, 512);
        BoostModelEngine staying;
        staying.setModels({reference}, 1, 48000.0, 0);
        staying.prepare(rate, 512, 512);

        std::vector<double> input(512, 0.0);
        std::vector<double> a(512);
        std::vector<double> b(512);
        for (int block = 0; block < 10; ++block)
        {
            switching.process(input.data(), a.data(), 512);
            staying.process(input.data(), b.data(), 512);
        }
        switching.requestedIndex.store(1);
        for (int block = 0; block < 4; ++block)
        {
            switching.process(input.data(), a.data(), 512);
            staying.process(input.data(), b.data(), 512);
            ASSERT_TRUE(switching.crossfading);
            for (std::size_t i = 0; i < 512; ++i)
                ASSERT_EQ(switching.previousOutput[i], b[i]) << rate << ": block " << block << " sample " << i;
        }
    }
}

struct FirstBlockCase
{
    const char* name;
    double rate;
    bool requestBeforePrepare; // as a host restoring a state before preparing; else between prepare and the first block
};

class FirstBlockAfterPrepare : public ::testing::TestWithParam<FirstBlockCase>
{
};

// Nothing has been heard since preparation, so there is nothing for a crossfade to hide: the first
// block already sounds exactly like an engine that started on the requested capture. A change once
// audio runs still crossfades, and so does one after a later preparation's first block.
TEST_P(FirstBlockAfterPrepare, RequestedCaptureIsTakenAtOnce)
{
    const auto& c = GetParam();
    Bank bank({1.0, 2.0, 0.5});
    BoostModelEngine engine;
    engine.setModels(bank.models, 3, 48000.0, 0);
    if (c.requestBeforePrepare)
        engine.requestedIndex.store(1);
    engine.prepare(c.rate, 256, 256);
    if (!c.requestBeforePrepare)
        engine.requestedIndex.store(1);

    Bank fresh({1.0, 2.0, 0.5});
    BoostModelEngine startedThere;
    startedThere.setModels(fresh.models, 3, 48000.0, 1);
    startedThere.prepare(c.rate, 256, 256);

    const auto input = sine(static_cast<int>(0.25 * c.rate), 330.0, c.rate);
    const auto output = run(engine, input, 256);
    const auto expected = run(startedThere, input, 256);
    ASSERT_EQ(output, expected);
    EXPECT_FALSE(engine.crossfading);
    EXPECT_EQ(engine.previousModel, engine.activeModel);

    engine.requestedIndex.store(2);
    run(engine, std::vector<double>(256, 0.1), 256);
    EXPECT_TRUE(engine.crossfading) << "a change while audio runs crossfades";

    engine.prepare(c.rate, 256, 256);
    run(engine, std::vector<double>(256, 0.1), 256);
    engine.requestedIndex.store(0);
    run(engine, std::vector<double>(256, 0.1), 256);
    EXPECT_TRUE(engine.crossfading) << "only the first block after a preparation takes a change at once";
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstBlockAfterPrepare,
                         ::testing::Values(FirstBlockCase{"restored_then_prepared_48k", 48000, true},
                                           FirstBlockCase{"prepared_then_restored_48k", 48000, false},
                                           FirstBlockCase{"restored_then_prepared_44k", 44100, true},
                                           FirstBlockCase{"prepared_then_restored_96k", 96000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BoostModelEngine, PrepareDuringACrossfadeEndsIt)
{
    Bank bank({1.0, 2.0});
    BoostModelEngine engine;
    engine.setModels(bank.models, 2, 48000.0, 0);
    engine.prepare(48000.0, 128, 128);
    std::vector<double> input(128, 0.3);
    std::vector<double> output(128);
    engine.process(input.data(), output.data(), 128);
    engine.requestedIndex.store(1);
    engine.process(input.data(), output.data(), 128);
    ASSERT_TRUE(engine.crossfading);

    engine.prepare(48000.0, 128, 128);
    EXPECT_FALSE(engine.crossfading);
    EXPECT_EQ(engine.activeIndex, 1);
    EXPECT_EQ(engine.requestedIndex.load(), 1);
    engine.process(input.data(), output.data(), 128);
    for (const double s : output)
        ASSERT_EQ(s, 0.6);
}

TEST(BoostModelEngine, SelectionRules)
{
    Bank bank({1.0, 2.0});
    auto duplicate = bank.models;
    duplicate.push_back(bank.models[0]); // index 2 is the same object as index 0
    BoostModelEngine engine;
    engine.setModels(duplicate, 1, 48000.0, 0);
    engine.prepare(48000.0, 32, 32);
    std::vector<double> input(32, 0.5);
    std::vector<double> output(32);

    engine.requestedIndex.store(2);
    engine.process(input.data(), output.data(), 32);
    EXPECT_FALSE(engine.crossfading) << "the same capture object needs no crossfade";
    EXPECT_EQ(engine.activeIndex, 2);

    engine.requestedIndex.store(7); // outside the bank: pass-through until a valid request
    engine.process(input.data(), output.data(), 32);
    EXPECT_FALSE(engine.crossfading);
    EXPECT_EQ(engine.activeModel, nullptr);
    EXPECT_EQ(output, input);

    engine.requestedIndex.store(1); // from no capture: nothing to fade from
    engine.process(input.data(), output.data(), 32);
    EXPECT_FALSE(engine.crossfading);
    EXPECT_EQ(output, std::vector<double>(32, 1.0));

    BoostModelEngine empty;
    empty.setModels({}, 19, 48000.0, 9);
    empty.prepare(44100.0, 32, 32);
    empty.process(input.data(), output.data(), 32);
    EXPECT_EQ(output, input);
}

// Chunks longer than prepared for (a host that breaks its promise) are taken in pieces of the
// prepared size; before any preparation the engine passes its input through.
TEST(BoostModelEngine, ChunksLongerThanPreparedAreTakenInPieces)
{
    Bank bank({1.0, 0.5});
    BoostModelEngine unprepared;
    unprepared.setModels(bank.models, 2, 48000.0, 0);
    std::vector<double> input = sine(3000, 220.0, 44100.0);
    std::vector<double> output(input.size());
    unprepared.process(input.data(), output.data(), 3000);
    EXPECT_EQ(output, input);
    EXPECT_EQ(bank.gains[0]->framesProcessed, 0);

    BoostModelEngine engine;
    engine.setModels(bank.models, 2, 48000.0, 0);
    engine.prepare(44100.0, 256, 256);
    engine.requestedIndex.store(1);
    const auto whole = run(engine, input, 3000);
    EXPECT_LE(bank.gains[1]->largestBlock, bank.gains[1]->announcedBlock());

    Bank fresh({1.0, 0.5});
    BoostModelEngine reference;
    reference.setModels(fresh.models, 2, 48000.0, 0);
    reference.prepare(44100.0, 256, 256);
    reference.requestedIndex.store(1);
    const auto pieces = run(reference, input, 256);
    for (std::size_t i = 0; i < whole.size(); ++i)
        ASSERT_NEAR(whole[i], pieces[i], 1e-9) << i;
}

struct PrepareCase
{
    double rate;
    int maxBlock;
    int captureBlock;
};

class EnginePrepare : public ::testing::TestWithParam<PrepareCase>
{
};

// Every capture is reset for 48 kHz and the converted block size, and is never handed more; host
// chunks longer than the containers' 8192 samples are converted piece by piece.
TEST_P(EnginePrepare, ResetsEveryCaptureAndNeverExceedsItsBlock)
{
    const auto& c = GetParam();
    Bank bank({1.0, 0.5});
    BoostModelEngine engine;
    engine.setModels(bank.models, 2, 48000.0, 0);
    engine.prepare(c.rate, c.maxBlock, c.maxBlock);
    for (const auto& model : bank.gains)
    {
        EXPECT_EQ(model->resets, 1);
        EXPECT_EQ(model->resetRate(), 48000.0);
        EXPECT_EQ(model->announcedBlock(), c.captureBlock);
    }

    const auto input = sine(3 * c.maxBlock, 220.0, c.rate);
    const auto whole = run(engine, input, c.maxBlock, [&](int start) {
        if (start == c.maxBlock)
            engine.requestedIndex.store(1);
    });
    for (const auto& model : bank.gains)
        EXPECT_LE(model->largestBlock, c.captureBlock);

    // The same signal in small chunks through a fresh engine gives the same output.
    Bank fresh({1.0, 0.5});
    BoostModelEngine small;
    small.setModels(fresh.models, 2, 48000.0, 0);
    small.prepare(c.rate, c.maxBlock, c.maxBlock);
    const auto chunked = run(small, input, c.maxBlock / 4, [&](int start) {
        if (start == c.maxBlock)
            small.requestedIndex.store(1);
    });
    for (std::size_t i = 0; i < whole.size(); ++i)
        ASSERT_NEAR(whole[i], chunked[i], 1e-6) << i;
}

INSTANTIATE_TEST_SUITE_P(Blocks, EnginePrepare,
                         ::testing::Values(PrepareCase{48000, 512, 512}, PrepareCase{44100, 512, 574},
                                           PrepareCase{96000, 512, 272}, PrepareCase{44100, 20000, 21785},
                                           PrepareCase{192000, 16384, 4112}),
                         [](const auto& info) {
                             return std::to_string(static_cast<int>(info.param.rate)) + "_"
                                    + std::to_string(info.param.maxBlock);
                         });

TEST(BoostModelEngine, ProcessNeitherAllocatesNorLocks)
{
    // 22.05 kHz and 96 kHz: the containers' anti-alias filters run and move with the crossfades.
    for (const double rate : {48000.0, 44100.0, 96000.0, 22050.0})
    {
        Bank bank({1.0, 0.5, 2.0});
        BoostModelEngine engine;
        engine.setModels(bank.models, 3, 48000.0, 0);
        engine.prepare(rate, 512, 512);
        std::vector<double> input = sine(512, 330.0, rate);
        std::vector<double> output(512);

        RealtimeGuard guard;
        for (int block = 0; block < 200; ++block)
        {
            if (block % 30 == 5)
                engine.requestedIndex.store((block / 30) % 4 == 3 ? 9 : (block / 30) % 3); // switches, restarts, none
            engine.process(input.data(), output.data(), block % 7 == 0 ? 1 : 512);
        }
        EXPECT_EQ(guard.counts().total(), 0) << rate << ": " << guard.counts().describe();
    }
}

// The engine around models of the embedded captures' network shape, built by the engine's loader:
// switching and crossfading them through the resamplers stays allocation- and lock-free.
TEST(BoostModelEngine, RealNetworksSwitchWithoutAllocatingOrLocking)
{
    const int channels = 3;
    std::vector<std::shared_ptr<neural::DSP>> networks;
    for (std::uint32_t seed : {1u, 2u})
    {
        const auto file = wfast_test::makeModelFile("WaveNet", wfast_test::makeA2Config(channels),
                                                    wfast_test::randomWeights(wfast_test::a2WeightCount(channels), seed));
        networks.push_back(neural::get_dsp(file));
    }
    for (const double rate : {44100.0, 48000.0, 96000.0})
    {
        BoostModelEngine engine;
        engine.setModels(networks, 2, 48000.0, 0);
        engine.prepare(rate, 512, 512);
        const auto input = sine(512, 110.0, rate);
        std::vector<double> in(input);
        std::vector<double> output(512);
        RealtimeGuard guard;
        for (int block = 0; block < 120; ++block)
        {
            if (block % 25 == 3)
                engine.requestedIndex.store((block / 25) % 2 == 0 ? 1 : 0);
            engine.process(in.data(), output.data(), block % 5 == 0 ? 37 : 512);
        }
        EXPECT_EQ(guard.counts().total(), 0) << rate << ": " << guard.counts().describe();
        EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](double s) { return std::isfinite(s); }));
    }
}

namespace
{
// One of the committed capture files, loaded as the processor loads it; null while it is absent.
std::shared_ptr<neural::DSP> loadCapture(const std::string& name)
{
    std::ifstream file(std::string(MORVEK_SOURCE_DIR) + "/resources/captures/" + name);
    if (!file)
        return nullptr;
    const auto model = nlohmann::json::parse(file);
    return neural::get_dsp(model);
}
} // namespace

// Two real captures switched under a steady tone: the blend of two waveforms steps no further than
// either does on its own, at every rate, and nothing is allocated or locked meanwhile.
TEST(BoostModelEngine, RealCapturesSwitchSmoothlyAndWithoutAllocating)
{
    const std::vector<std::shared_ptr<neural::DSP>> captures = {loadCapture("Amp1-3.5.json"),
                                                               loadCapture("Amp2-8.0.json")};
    if (!captures[0] || !captures[1])
        GTEST_SKIP() << "capture files not committed yet";

    for (const double rate : {44100.0, 48000.0, 96000.0})
    {
        BoostModelEngine engine;
        engine.setModels(captures, 1, 48000.0, 0);
        engine.prepare(rate, 256, 256);
        const int length = static_cast<int>(1.2 * rate);
        const int switchAt = 256 * static_cast<int>(0.5 * rate / 256);
        const auto input = sine(length, 196.0, rate, 0.3);
        std::vector<double> in(input);
        std::vector<double> output(in.size());
        {
            RealtimeGuard guard;
            for (int start = 0; start < length; start += 256)
            {
                if (start == switchAt)
                    engine.requestedIndex.store(1);
                engine.process(in.data() + start, output.data() + start, std::min(256, length - start));
            }
            EXPECT_EQ(guard.counts().total(), 0) << rate << ": " << guard.counts().describe();
        }
        const auto steadyStep = [&](std::size_t from, std::size_t to) {
            return largestStep(std::vector<double>(output.begin() + static_cast<long>(from), output.begin() + static_cast<long>(to)), 0);
        };
        const auto quarter = static_cast<std::size_t>(rate / 4);
        const double own = std::max(steadyStep(quarter, static_cast<std::size_t>(switchAt)),
                                    steadyStep(output.size() - quarter, output.size()));
        const double around = steadyStep(static_cast<std::size_t>(switchAt) - 64, static_cast<std::size_t>(switchAt) + quarter);
        EXPECT_LT(around, own * 1.05) << rate << ": the captures' own largest step is " << own;
    }
}
