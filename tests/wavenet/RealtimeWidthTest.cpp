// Wide WaveNets process without allocating: the matrix products' packing workspace is sized when
// the model is reset, not on the audio thread, at every width and block size.
#include <gtest/gtest.h>

#include <vector>

#include "RealtimeGuard.h"
#include "WaveNetBuilder.h"
#include "slimmable_wavenet.h"

using namespace wavenet_test;

namespace
{
// Gated and plain layers, a layer and head 1x1, a FiLM and a post-stack head: every product of the
// generic model at `channels` wide.
json wideConfig(const int channels)
{
    json layer = makeLayerArray(1, channels, 4, {1, 4}, {3, 2});
    layer["gating_mode"] = {"gated", "none"};
    layer["head1x1"] = {{"active", true}, {"out_channels", channels / 2}, {"groups", 1}};
    layer["conv_post_film"] = {{"shift", true}};
    json config = makeWaveNet({layer});
    config["head"] = {{"channels", channels / 4}, {"out_channels", 1}, {"kernel_sizes", {2, 1}}, {"activation", "Tanh"}};
    return config;
}

void expectNoAllocation(neural::DSP& model, const int block, const char* what, const int channels)
{
    model.Reset(48000.0, block);
    std::vector<double> in = testSignal(block), out(static_cast<std::size_t>(block));
    double* inputs[] = {in.data()};
    double* outputs[] = {out.data()};
    morvek::test::RealtimeGuard guard;
    for (const int n : {block, 1, block / 2 + 1, block})
        model.process(inputs, outputs, n);
    EXPECT_EQ(guard.counts().total(), 0) << what << " " << channels << " channels, block " << block << ": "
                                          << guard.counts().describe();
}
} // namespace

TEST(WaveNetRealtime, WideModelsProcessWithoutAllocating)
{
    for (const int channels : {96, 128, 256})
    {
        const json config = wideConfig(channels);
        auto model = buildRandomWaveNet(config, static_cast<unsigned>(channels));
        for (const int block : {64, 4096})
            expectNoAllocation(*model, block, "generic", channels);

        json slimmable = config;
        slimmable["layers"][0]["slimmable"] = {{"method", "slice_channels_uniform"},
                                               {"kwargs", {{"allowed_channels", {channels / 2, channels}}}}};
        slimmable.erase("head"); // the slimmable model has no post-stack head: one output from the array
        slimmable["layers"][0]["head"]["out_channels"] = 1;
        auto slim = neural::slimmable_wavenet::SlimmableWavenetConfig(slimmable).create(
            randomWeights(weightCount(slimmable), 5), 48000.0);
        for (const int block : {64, 4096})
            expectNoAllocation(*slim, block, "slimmable", channels);
    }
}
