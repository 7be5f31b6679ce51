// The model object's calling protocol (Reset, prewarm, pass-through) and the input history of the
// receptive-field models.
#include "dsp.h"
#include "get_dsp.h"

#include "BlockRunner.h"
#include "RealtimeGuard.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
// Records what the base class asks of it.
class RecordingDSP : public neural::DSP
{
public:
    RecordingDSP(int in, int out, int prewarmSamples)
        : neural::DSP(in, out, 48000.0)
        , prewarmSamples_(prewarmSamples)
    {
    }

    void process(double** input, double** output, int num_frames) override
    {
        // Logged before forwarding, so blocks fed in by prewarm and Reset show up here just like
        // direct calls, in the order they ran.
        processedBlocks.push_back(num_frames);
        neural::DSP::process(input, output, num_frames);
    }
    int GetPrewarmSamples() override { return prewarmSamples_; }
    void SetMaxBufferSize(int size) override
    {
        neural::DSP::SetMaxBufferSize(size);
        announcedSizes.push_back(size);
    }

    using neural::DSP::external_sample_rate;
    using neural::DSP::have_external_sample_rate;
    using neural::DSP::max_buffer_size;

    std::vector<int> processedBlocks;
    std::vector<int> announcedSizes;

private:
    int prewarmSamples_;
};

class BufferProbe : public neural::Buffer
{
public:
    BufferProbe(int in, int receptiveField)
        : neural::Buffer(in, 1, receptiveField, 48000.0)
    {
    }
    using neural::Buffer::_update_buffers_;
    using neural::Buffer::input_buffer_offset;
    using neural::Buffer::input_buffers;
    using neural::Buffer::output_buffers;

    // What a subclass's process does after computing its outputs.
    void advance(int num_frames) { input_buffer_offset += num_frames; }
};

// Takes the block by value, so a temporary can be passed and still gives a writable pointer. Just
// one channel pointer is handed over, so the probe must have been built with one input channel.
void update(BufferProbe& buffer, std::vector<double> block)
{
    double* channels[] = {block.data()};
    buffer._update_buffers_(channels, static_cast<int>(block.size()));
}

using nlohmann::json;

// Deterministic weights spread over [-scale, scale], different for each seed.
std::vector<float> spreadWeights(std::size_t count, float scale, unsigned seed)
{
    // Weight i is scale * sin(1.7 * i + seed). With scale 0.1 and seed 3, the first is 0.1 *
    // sin(3), about 0.014.
    std::vector<float> weights(count);
    for (std::size_t i = 0; i < count; ++i)
        weights[i] = scale * static_cast<float>(std::sin(1.7 * static_cast<double>(i) + seed));
    return weights;
}

json modelFile(const char* architecture, json config, const std::vector<float>& weights)
{
    return {{"version", "0.7.0"}, {"architecture", architecture}, {"config", std::move(config)},
            {"weights", weights}, {"sample_rate", 48000.0}};
}

// One weight for each sample of the receptive field plus one for the bias, so a field of 300 needs
// 301.
json linearFile(int receptiveField, const char* implementation)
{
    return modelFile("Linear", {{"receptive_field", receptiveField}, {"bias", true}, {"implementation", implementation}},
                     spreadWeights(static_cast<std::size_t>(receptiveField) + 1, 0.1f, 3));
}

// One hidden unit that latches: its input gate opens only for loud input, and its forget gate keeps
// the cell for many seconds, so half a second of silence does not bring it back to its start.
json latchingLstmFile()
{
    // The input gate is sigmoid(20x - 10): about 0.00005 at silence, 0.5 at x = 0.5 and almost 1
    // at x = 1. The forget gate is sigmoid(12), which loses about 6 millionths of the cell per
    // sample, so after 24000 silent samples some 86 percent is still there.
    const std::vector<float> weights = {
        20, 0, 0, 0, 5, 0, 0, 0, // gate weights (input, forget, candidate, output) on x and h
        -10, 12, 0, 3,           // gate biases
        0, 0,                    // initial hidden and cell state
        1, 0};                   // head
    return modelFile("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 1}}, weights);
}

json lstmFile(int hidden)
{
    // Four gates weigh one input and the hidden values: 4 * hidden * (1 + hidden). Then come 4 *
    // hidden gate biases and 2 * hidden initial states, and last the head with its bias. For
    // hidden = 3 this is 48 + 18 + 3 + 1 = 70; for 16 it is 1201.
    const std::size_t count = 4 * hidden * (1 + hidden) + 6 * hidden + hidden + 1;
    return modelFile("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", hidden}},
                     spreadWeights(count, 0.5f, 4));
}

json convNetFile()
{
    // Three channels, dilations 1 and 4, no batch norm: 2*3*1+3, 2*3*3+3, then the head 3+1.
    return modelFile("ConvNet", {{"channels", 3}, {"dilations", {1, 4}}, {"batchnorm", false}, {"activation", "Tanh"}},
                     spreadWeights(9 + 21 + 4, 0.5f, 5));
}

// A one-layer WaveNet of two channels, conditioned on its input through `condition` when given.
json waveNetFile(const json& condition)
{
    json layer = {{"input_size", 1},      {"condition_size", 1},
                  {"channels", 2},        {"head", {{"out_channels", 1}, {"kernel_size", 1}, {"bias", true}}},
                  {"dilations", {1, 3}},  {"kernel_sizes", {3, 3}},
                  {"activation", "Tanh"}};
    // A null condition leaves condition_dsp out of the config altogether. A given one is a whole
    // model file with its own weights, so the 50 weights counted below hold in both cases.
    json config = {{"layers", {layer}}, {"head_scale", 0.5}};
    if (!condition.is_null())
        config["condition_dsp"] = condition;
    // Rechannel 2, per layer conv 2*2*3+2, mixin 2, layer1x1 2*2+2; head 2+1; head scale 1.
    return modelFile("WaveNet", config, spreadWeights(2 + 2 * (14 + 2 + 6) + 3 + 1, 0.4f, 6));
}

std::vector<double> signal(std::size_t frames, double amplitude, unsigned seed)
{
    // A sine with a period of about 209 samples plus noise, so samples can go past the amplitude.
    // The normal distribution may give other numbers in another standard library, so outputs are
    // compared between two runs and not with stored values.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 0.3 * amplitude);
    std::vector<double> samples(frames);
    for (std::size_t t = 0; t < frames; ++t)
        samples[t] = amplitude * std::sin(0.03 * static_cast<double>(t)) + noise(rng);
    return samples;
}

} // namespace

TEST(ModelObject, RefusesNonPositiveChannelCounts)
{
    // The first entry names std::pair and so fixes the element type, which lets the rest be bare
    // braces.
    for (auto [in, out] : {std::pair{0, 1}, {1, 0}, {-1, 1}, {1, -3}})
    {
        try
        {
            neural::DSP dsp(in, out, 48000.0);
            FAIL() << in << "x" << out << " was accepted";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "Channel counts must be positive");
        }
        EXPECT_THROW(neural::Buffer(in, out, 10, 48000.0), std::runtime_error);
    }
}

TEST(ModelObject, PrewarmRunsWholeBlocksOfTheAnnouncedSize)
{
    struct Case
    {
        int prewarmSamples;
        int maxBlock; // 0: never announced
        std::vector<int> expectedBlocks;
        std::vector<int> expectedAnnouncements;
    };
    // For 6346 samples in blocks of 4096, two full blocks run, 8192 samples in all; the remaining
    // 2250 are not run as a shorter block.
    const std::vector<Case> cases = {
        {0, 0, {}, {4096}},                 // nothing to run, but a size is still announced
        {6346, 4096, {4096, 4096}, {4096}}, // rounds up to whole blocks
        {100, 0, {4096}, {4096}},
        {3, 1, {1, 1, 1}, {1}},
    };
    for (const auto& c : cases)
    {
        // When a size was announced before, the single entry expected in announcedSizes shows that
        // prewarm does not announce it again. With none announced, prewarm falls back to 4096.
        RecordingDSP dsp(1, 1, c.prewarmSamples);
        if (c.maxBlock > 0)
            dsp.SetMaxBufferSize(c.maxBlock);
        dsp.prewarm();
        EXPECT_EQ(dsp.processedBlocks, c.expectedBlocks) << "prewarm " << c.prewarmSamples;
        EXPECT_EQ(dsp.announcedSizes, c.expectedAnnouncements) << "prewarm " << c.prewarmSamples;
    }

    RecordingDSP single(1, 1, 6346);
    single.SetMaxBufferSize(1);
    single.prewarm();
    EXPECT_EQ(single.processedBlocks.size(), 6346u);
}

TEST(ModelObject, ResetRecordsRateAnnouncesSizeAndPrewarmsUnlessDisabled)
{
    RecordingDSP dsp(1, 1, 1000);
    EXPECT_FALSE(dsp.have_external_sample_rate);
    EXPECT_EQ(dsp.external_sample_rate, -1.0);
    EXPECT_EQ(dsp.max_buffer_size, 0);

    // 1000 samples in blocks of 256 round up to four blocks, 1024 samples.
    dsp.Reset(44100.0, 256);
    EXPECT_TRUE(dsp.have_external_sample_rate);
    EXPECT_EQ(dsp.external_sample_rate, 44100.0);
    EXPECT_EQ(dsp.announcedSizes, std::vector<int>{256});
    EXPECT_EQ(dsp.processedBlocks, std::vector<int>(4, 256));

    RecordingDSP quiet(1, 1, 1000);
    // Must come before Reset, which is the call that prewarms.
    quiet.SetPrewarmOnReset(false);
    quiet.Reset(48000.0, 512);
    EXPECT_EQ(quiet.max_buffer_size, 512);
    EXPECT_EQ(quiet.external_sample_rate, 48000.0);
    EXPECT_TRUE(quiet.processedBlocks.empty());
}

// What a model plays after the host prepares it again must not depend on what it played before:
// an offline render right after playback would differ from the same render after loading.
TEST(ModelObject, ResetLeavesEveryKindAsFreshlyLoaded)
{
    const std::vector<std::pair<std::string, json>> kinds = {
        {"Linear direct", linearFile(300, "direct")},
        {"Linear FFT", linearFile(3000, "fft")},
        {"Linear FFT, head only", linearFile(200, "fft")},
        {"LSTM", lstmFile(3)},
        {"LSTM, fixed-width path", lstmFile(16)},
        {"latching LSTM", latchingLstmFile()},
        {"ConvNet", convNetFile()},
        {"WaveNet", waveNetFile(nullptr)},
        {"WaveNet conditioned by a Linear", waveNetFile(linearFile(40, "direct"))},
    };
    // The loud signal opens the latching gate. The quiet one leaves it mostly shut (sigmoid(-4) is
    // about 0.018 at x = 0.3) and so would not hide a cell value left over from before.
    const auto played = signal(9000, 1.0, 11);
    const auto input = signal(6000, 0.3, 12);
    struct Preparation
    {
        double rate;
        int block;
        bool prewarm;
    };
    // The last preparation has no prewarm: no silence runs through the model to flush it, so Reset
    // itself has to clear the history.
    for (const auto& [name, file] : kinds)
        for (const Preparation& second : {Preparation{48000.0, 256, true}, Preparation{44100.0, 64, true},
                                          Preparation{96000.0, 1024, true}, Preparation{48000.0, 256, false}})
        {
            // The reference goes through the second preparation alone, with the same flag, rate
            // and block size as the used model gets later.
            auto fresh = neural::get_dsp(file);
            fresh->SetPrewarmOnReset(second.prewarm);
            fresh->Reset(second.rate, second.block);
            const auto expected = morvek::test::runBlocks(*fresh, input, {second.block});

            auto used = neural::get_dsp(file);
            // This preparation and the playback after it are there to leave state behind; their
            // output is dropped.
            used->Reset(48000.0, 256);
            morvek::test::runBlocks(*used, played, {256});
            used->SetPrewarmOnReset(second.prewarm);
            used->Reset(second.rate, second.block);
            const auto actual = morvek::test::runBlocks(*used, input, {second.block});

            double worst = 0.0;
            for (std::size_t t = 0; t < expected.size(); ++t)
                worst = std::max(worst, std::abs(actual[t] - expected[t]));
            EXPECT_LT(worst, 1e-6) << name << ", prepared again for blocks of " << second.block << " at "
                                   << second.rate << (second.prewarm ? " Hz" : " Hz without prewarm");
        }
}

TEST(ModelObject, BaseProcessCopiesSharedChannelsAndSilencesExtraOutputs)
{
    // The outputs start at 9, a value in neither input, so that a copied, a zeroed and an
    // untouched channel can be told apart.
    std::vector<double> in0{1, 2, 3}, in1{4, 5, 6};
    std::vector<double> out0(3, 9.0), out1(3, 9.0);

    neural::DSP oneToTwo(1, 2, -1.0);
    double* inputs[] = {in0.data(), in1.data()};
    double* outputs[] = {out0.data(), out1.data()};
    oneToTwo.process(inputs, outputs, 3);
    EXPECT_EQ(out0, in0);
    EXPECT_EQ(out1, std::vector<double>(3, 0.0));

    neural::DSP twoToOne(2, 1, -1.0);
    // Refilled because the first call overwrote both outputs; without this, out1 would hold zeros
    // and could not show that it was left alone.
    out0.assign(3, 9.0);
    out1.assign(3, 9.0);
    twoToOne.process(inputs, outputs, 3);
    EXPECT_EQ(out0, in0);
    EXPECT_EQ(out1, std::vector<double>(3, 9.0));

    out0.assign(3, 9.0);
    twoToOne.process(inputs, outputs, 0);
    EXPECT_EQ(out0, std::vector<double>(3, 9.0));
}

TEST(ReceptiveFieldHistory, StartsWithHeadroomAndGrowsToAPowerOfTwo)
{
    // The history starts at 32 * 100 = 3200 samples and the offset at 100, so the first block
    // already has a full window of zeros before it.
    BufferProbe buffer(2, 100);
    ASSERT_EQ(buffer.input_buffers.size(), 2u);
    EXPECT_EQ(buffer.input_buffers[1].size(), 3200u);
    EXPECT_EQ(buffer.input_buffer_offset, 100);
    EXPECT_TRUE(buffer.output_buffers[0].empty());

    // 64 frames need 32 * 64 + 100 = 2148 samples: the initial history suffices.
    std::vector<double> small(64, 0.5);
    double* smallChannels[] = {small.data(), small.data()};
    buffer._update_buffers_(smallChannels, 64);
    EXPECT_EQ(buffer.input_buffers[0].size(), 3200u);
    EXPECT_EQ(buffer.input_buffers[0][100], 0.5f);
    EXPECT_EQ(buffer.output_buffers[0], std::vector<float>(64, 0.0f));

    buffer.advance(64);

    // 512 frames need 16484: every channel grows to 32768 samples; the block is written at the
    // unchanged offset, and what the previous block wrote is still there for the window.
    std::vector<double> large(512, 0.25);
    double* largeChannels[] = {large.data(), large.data()};
    buffer._update_buffers_(largeChannels, 512);
    for (const auto& history : buffer.input_buffers)
    {
        // The size is asserted before indexing. The first block fills 100 to 163 and the second
        // 164 to 675 (164 + 512 - 1); the samples on either side are still zero.
        ASSERT_EQ(history.size(), 32768u);
        EXPECT_EQ(history[99], 0.0f);
        EXPECT_EQ(history[100], 0.5f);
        EXPECT_EQ(history[163], 0.5f);
        EXPECT_EQ(history[164], 0.25f);
        EXPECT_EQ(history[675], 0.25f);
        EXPECT_EQ(history[676], 0.0f);
    }
    EXPECT_EQ(buffer.input_buffer_offset, 164);
}

TEST(ReceptiveFieldHistory, RewindKeepsTheLastReceptiveFieldBeforeTheOffset)
{
    const int receptiveField = 4;
    BufferProbe buffer(1, receptiveField); // 128 samples of history, enough for blocks of 3
    // Samples count up from 1 and start at index 4, so value v sits at index v + 3 until a rewind.
    // After 41 blocks the last value is 123, at index 126.
    int next = 1;
    auto block = [&next](int n) {
        std::vector<double> b;
        for (int i = 0; i < n; ++i)
            b.push_back(next++);
        return b;
    };
    // 4 + 41 * 3 = 127; the next block would pass 128.
    for (int i = 0; i < 41; ++i)
    {
        update(buffer, block(3));
        buffer.advance(3);
    }
    ASSERT_EQ(buffer.input_buffer_offset, 127);
    ASSERT_EQ(buffer.input_buffers[0].size(), 128u);
    // 127 + 3 = 130 does not fit in 128, so the last four samples, 120 to 123, move to the front
    // and the new block lands behind them at index 4.
    update(buffer, block(3));
    EXPECT_EQ(buffer.input_buffer_offset, receptiveField);
    const auto& history = buffer.input_buffers[0];
    EXPECT_EQ(std::vector<float>(history.begin(), history.begin() + 7),
              (std::vector<float>{120, 121, 122, 123, 124, 125, 126}));
}

TEST(ReceptiveFieldHistory, SteadyBlocksDoNotAllocate)
{
    BufferProbe buffer(1, 64);
    std::vector<double> block(256, 0.1);
    update(buffer, block); // first block of this length sizes everything
    buffer.advance(256);

    // The guard starts after the first block, so that block's sizing is not counted.
    morvek::test::RealtimeGuard guard;
    double* channels[] = {block.data()};
    for (int i = 0; i < 200; ++i) // passes several rewinds
    {
        buffer._update_buffers_(channels, i % 2 ? 256 : 17);
        buffer.advance(i % 2 ? 256 : 17);
    }
    EXPECT_EQ(guard.counts().total(), 0) << guard.counts().describe();
}

TEST(ReceptiveFieldHistory, RefusesANegativeWindow)
{
    // An invalid_argument is not a runtime_error, so this refusal can be told apart from the one
    // for channel counts.
    EXPECT_THROW(BufferProbe(1, -1), std::invalid_argument);
}
