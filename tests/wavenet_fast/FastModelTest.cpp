// The fixed-shape fast model: its weight stream, its arithmetic on hand-computed paths, its history
// across block sizes, and its real-time behaviour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "A2ModelFiles.h"
#include "BlockRunner.h"
#include "RealtimeGuard.h"
#include "a2_fast.h"
#include "dsp.h"

namespace a2 = neural::wavenet::a2_fast;
using namespace wfast_test;
using morvek::test::runBlocks;

namespace
{
// Takes the weights by value, so a test can pass the same vector to several models. Only 3 or 8
// channels make sense here, because the factory throws for a configuration of another shape. The
// weights first reach the library in create, so a wrong stream length shows up as an exception
// from this call.
std::unique_ptr<neural::DSP> makeFastModel(int channels, std::vector<float> weights)
{
    return a2::create_a2_fast_config(makeA2Config(channels))->create(std::move(weights), 48000.0);
}

// Positions in the flat weight list of the fast-path shape.
struct StreamLayout
{
    // Channel count, which fixes each offset below together with the kernel sizes.
    int C;

    // The first C entries are the rechannel weights, so layer 0 starts at C. A layer takes C*C*k
    // convolution weights, C biases, C mixin weights, C*C 1x1 weights and C 1x1 biases. Passing
    // kLayerCount gives the position just after the last layer, where the head begins.
    int layerStart(int layer) const
    {
        int s = C;
        for (int l = 0; l < layer; ++l)
            s += C * C * (a2::kKernelSizes[l] + 1) + 3 * C;
        return s;
    }
    // The tap index runs fastest, then the input channel, then the output channel. With C = 3 and
    // a kernel of 6, conv(0, 1, 2, 4) is 3 + (3 + 2) * 6 + 4 = 37.
    int conv(int layer, int o, int i, int t) const { return layerStart(layer) + (o * C + i) * a2::kKernelSizes[layer] + t; }
    int convBias(int layer, int c) const { return layerStart(layer) + C * C * a2::kKernelSizes[layer] + c; }
    int mixin(int layer, int c) const { return convBias(layer, 0) + C + c; }
    int layer1x1(int layer, int o, int i) const { return convBias(layer, 0) + 2 * C + o * C + i; }
    int layer1x1Bias(int layer, int c) const { return convBias(layer, 0) + 2 * C + C * C + c; }
    // Each channel has 16 consecutive head taps. Tap 15 is the newest frame and tap 0 is 15 frames
    // old.
    int head(int c, int t) const { return layerStart(a2::kLayerCount) + c * 16 + t; }
    int headBias() const { return head(0, 0) + 16 * C; }
    int headScale() const { return headBias() + 1; }
};

// Must use the same slope as the model, 0.01 below zero, since the hand-computed cases build their
// expected values from it.
float leaky(float v)
{
    return v >= 0.0f ? v : 0.01f * v;
}
} // namespace

TEST(FastModelWeights, StreamLayoutMatchesTheDocumentedOffsets)
{
    // Guards the test's own index arithmetic used by the hand-computed cases below.
    const StreamLayout three{3}, eight{8};
    // The first kernel has 6 taps: 3 rechannel weights, 9 * (6 + 1) matrix weights and 3 * 3
    // per-channel values make 75.
    EXPECT_EQ(three.layerStart(1), 75);
    EXPECT_EQ(three.head(0, 0), 1821);
    // The head scale is the last entry, so its index plus one has to equal the whole stream's
    // length.
    EXPECT_EQ(three.headScale() + 1, a2WeightCount(3));
    EXPECT_EQ(eight.layerStart(1), 480);
    EXPECT_EQ(eight.head(0, 0), 12016);
    EXPECT_EQ(eight.headScale() + 1, a2WeightCount(8));
}

TEST(FastModelWeights, StreamMustHaveExactlyTheShapesLength)
{
    struct Case
    {
        int channels;
        // Floats added to or removed from the correct count. The messages count bytes, so three
        // extra floats are reported as 12, and -12146 leaves an empty stream for 8 channels.
        int delta;
        const char* message;
    };
    const Case cases[] = {
        {3, -1, "A2FastModel: weight stream exhausted"},
        {8, -1, "A2FastModel: weight stream exhausted"},
        {3, +1, "A2FastModel: weight stream has 4 trailing bytes"},
        {8, +1, "A2FastModel: weight stream has 4 trailing bytes"},
        {8, +3, "A2FastModel: weight stream has 12 trailing bytes"},
        {8, -12146, "A2FastModel: weight stream exhausted"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.delta));
        auto weights = randomWeights(a2WeightCount(c.channels) + c.delta, 1);
        try
        {
            // The model is discarded, as construction alone has to throw. Reaching the next line
            // means that a wrong length was accepted.
            makeFastModel(c.channels, weights);
            ADD_FAILURE() << "expected a weight stream error";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Literal counts instead of a2WeightCount, so a mistake in that helper cannot hide a change in
    // the accepted length.
    EXPECT_NO_THROW(makeFastModel(3, randomWeights(1871, 2)));
    EXPECT_NO_THROW(makeFastModel(8, randomWeights(12146, 2)));
}

TEST(FastModelWeights, UnsupportedChannelCountIsRefusedBeforeAnyWeightIsRead)
{
    // An empty stream would report exhaustion if the count were checked after reading.
    auto config = a2::create_a2_fast_config_for_channels(4);
    try
    {
        // The configuration for 4 channels is built outside the try block, so the refusal has to
        // come from create and not from the earlier call.
        config->create({}, 48000.0);
        ADD_FAILURE() << "expected the channel count to be refused";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "A2FastConfig: unsupported channel count 4");
    }
}

TEST(FastModel, PrewarmCoversTheWholeReceptiveField)
{
    for (int channels : {3, 8})
        EXPECT_EQ(makeFastModel(channels, randomWeights(a2WeightCount(channels), 3))->GetPrewarmSamples(), 6346);
}

// Single paths through the network, set by a handful of weights, with outputs worked out by hand.
TEST(FastModel, HandComputedPathsFollowTheWeightOrder)
{
    const StreamLayout at{3};
    struct Case
    {
        const char* name;
        std::function<void(std::vector<float>&)> set;
        std::function<float(const std::vector<float>& x, int j)> expected;
    };
    const auto x_at = [](const std::vector<float>& x, int j) { return j >= 0 ? x[static_cast<std::size_t>(j)] : 0.0f; };
    const Case cases[] = {
        {"head bias and scale only",
         [&](auto& w) {
             w[at.headBias()] = 1.0f;
             w[at.headScale()] = 0.5f;
         },
         [](const auto&, int) { return 0.5f; }},
        {"input mixin into the newest head tap, scaled",
         [&](auto& w) {
             w[at.mixin(0, 0)] = 1.0f;
             w[at.head(0, 15)] = 1.0f;
             w[at.headScale()] = 3.0f;
         },
         [&](const auto& x, int j) { return 3.0f * leaky(x_at(x, j)); }},
        {"head tap 10 is five frames old",
         [&](auto& w) {
             w[at.mixin(0, 0)] = 1.0f;
             w[at.head(0, 10)] = 1.0f;
             w[at.headScale()] = 1.0f;
         },
         [&](const auto& x, int j) { return leaky(x_at(x, j - 5)); }},
        {"rechannel, then tap 4 of the dilation-3 layer",
         [&](auto& w) {
             w[at.layerStart(0) - 3] = 1.0f; // rechannel weight of channel 0
             w[at.conv(1, 1, 0, 4)] = 1.0f;
             w[at.head(1, 15)] = 1.0f;
             w[at.headScale()] = 1.0f;
         },
         [&](const auto& x, int j) { return leaky(x_at(x, j - 3)); }},
        {"residual 1x1 with bias feeds the next layer's convolution",
         [&](auto& w) {
             w[at.mixin(0, 0)] = 1.0f;
             w[at.layer1x1(0, 2, 0)] = 1.0f;
             w[at.layer1x1Bias(0, 2)] = 0.5f;
             w[at.conv(1, 1, 2, 5)] = -2.0f;
             w[at.convBias(1, 1)] = 0.25f;
             w[at.head(1, 15)] = 1.0f;
             w[at.headScale()] = 1.0f;
         },
         [&](const auto& x, int j) { return leaky(0.25f - 2.0f * (leaky(x_at(x, j)) + 0.5f)); }},
        {"last layer, oldest tap of dilation 239",
         [&](auto& w) {
             w[at.layerStart(0) - 3] = 1.0f;
             w[at.conv(22, 0, 0, 0)] = 1.0f;
             w[at.head(0, 15)] = 1.0f;
             w[at.headScale()] = 1.0f;
         },
         [&](const auto& x, int j) { return leaky(x_at(x, j - 5 * 239)); }},
    };

    const int frames = 3000;
    std::vector<double> input(frames);
    std::vector<float> inputAsFloat(frames);
    for (int j = 0; j < frames; ++j)
    {
        input[static_cast<std::size_t>(j)] = 0.9 * std::sin(0.05 * j) + 0.2 * std::sin(0.31 * j);
        inputAsFloat[static_cast<std::size_t>(j)] = static_cast<float>(input[static_cast<std::size_t>(j)]);
    }

    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<float> weights(static_cast<std::size_t>(a2WeightCount(3)), 0.0f);
        c.set(weights);
        auto model = makeFastModel(3, weights);
        model->Reset(48000.0, 256);
        const auto output = runBlocks(*model, input, {256});
        for (int j = 0; j < frames; ++j)
            ASSERT_NEAR(output[static_cast<std::size_t>(j)], c.expected(inputAsFloat, j), 1e-6) << "frame " << j;
    }
}

TEST(FastModel, BlockLongerThanAnnouncedForgetsEarlierInput)
{
    const auto weights = randomWeights(a2WeightCount(8), 11);
    const auto signal = variedSignal(4096 + 128);
    const std::vector<double> history(signal.begin(), signal.begin() + 4096);
    const std::vector<double> longBlock(signal.begin() + 4096, signal.end());

    auto played = makeFastModel(8, weights);
    played->Reset(48000.0, 64);
    runBlocks(*played, history, {64});
    const auto afterHistory = runBlocks(*played, longBlock, {128});

    // A model that never heard anything, sized by its first block.
    auto fresh = makeFastModel(8, weights);
    const auto fromScratch = runBlocks(*fresh, longBlock, {128});
    EXPECT_EQ(afterHistory, fromScratch);

    // Without the re-size the history would have shaped the output.
    auto continued = makeFastModel(8, weights);
    continued->Reset(48000.0, 128);
    runBlocks(*continued, history, {64});
    EXPECT_NE(runBlocks(*continued, longBlock, {128}), fromScratch);
}

// Every frame takes the same additions whichever block it falls in, wherever in the block it lies
// and whichever kernels compute it (those for AVX-512, sixteen frames to a vector, where the
// processor has it, or those for the 16 registers of AVX2): the outputs agree to the bit, with the
// silence of the prewarm before them or straight from the empty history.
TEST(FastModel, EveryBlockSplittingAndKernelGivesTheSameBits)
{
    struct Case
    {
        const char* name;
        std::vector<int> blockSizes; // repeated in turn
        bool wideKernels;
    };
    const Case cases[] = {
        {"wide kernels, blocks of 128", {128}, true},
        {"wide kernels, blocks of 1", {1}, true},
        {"16-register kernels, blocks of 1", {1}, false},
        {"16-register kernels, blocks of 2", {2}, false},
        {"wide kernels, blocks of 16", {16}, true},
        {"wide kernels, mixed blocks", {37, 1, 139, 512, 5, 24, 200, 8}, true},
        // One vector at most, from positions off the vectors' grid, across the rings' ends.
        {"wide kernels, mixed blocks up to 16", {16, 3, 16, 9, 1, 14, 16, 5}, true},
        {"16-register kernels, blocks of 7", {7}, false},
        {"16-register kernels, mixed blocks", {139, 3, 512, 16, 41, 256}, false},
    };
    // From a non-zero first sample on: a model that lost its first frame would differ from there.
    auto signal = variedSignal(5000);
    signal[0] = 0.5;
    for (int channels : {3, 8})
    {
        const auto weights = randomWeights(a2WeightCount(channels), 21);
        for (const bool prewarm : {true, false})
        {
            const auto run = [&](const Case& c) {
                auto model =
                    a2::create_a2_fast_config_for_channels(channels, c.wideKernels)->create(weights, 48000.0);
                model->SetPrewarmOnReset(prewarm);
                model->Reset(48000.0, *std::max_element(c.blockSizes.begin(), c.blockSizes.end()));
                return runBlocks(*model, signal, c.blockSizes);
            };
            const Case reference{"16-register kernels, blocks of 128", {128}, false};
            const auto expected = run(reference);
            for (const Case& c : cases)
            {
                SCOPED_TRACE(std::to_string(channels) + " channels, " + c.name + (prewarm ? "" : ", no prewarm"));
                EXPECT_EQ(run(c), expected);
            }
        }
    }
}

TEST(FastModel, ProcessAllocatesAndLocksNothingOnceReset)
{
    // Both kernel sets: those for AVX-512, where the processor has it, and those for AVX2.
    for (const bool wideKernels : {true, false})
    {
        for (int channels : {3, 8})
        {
            SCOPED_TRACE(std::to_string(channels) + " channels" + (wideKernels ? "" : ", 16-register kernels"));
            auto model = a2::create_a2_fast_config_for_channels(channels, wideKernels)
                             ->create(randomWeights(a2WeightCount(channels), 5), 48000.0);
            model->Reset(48000.0, 512);
            const auto signal = variedSignal(512 * 8);
            std::vector<double> output(signal.size(), 0.0);

            morvek::test::RealtimeGuard guard;
            std::size_t pos = 0;
            for (int n : {512, 1, 37, 128, 511, 512, 3, 0})
            {
                double* in = const_cast<double*>(signal.data() + pos);
                double* out = output.data() + pos;
                model->process(&in, &out, n);
                pos += static_cast<std::size_t>(n);
            }
            EXPECT_EQ(guard.counts().total(), 0) << guard.counts().describe();
            // The empty block at the end wrote nothing.
            EXPECT_EQ(output[pos], 0.0);
        }
    }
}
