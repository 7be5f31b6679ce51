// The fast path must play the same network as the generic WaveNet: the same seeded random model file
// through both, over seconds of a varied input, for several ways of cutting it into blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "A2ModelFiles.h"
#include "a2_fast.h"
#include "dsp.h"
#include "model.h"
#include "wavenet_params.h"

namespace a2 = neural::wavenet::a2_fast;
using namespace wfast_test;

namespace
{
// Three seconds, because variedSignal goes through its pluck, sweep, noise, silence and DC
// sections once per second.
constexpr int kFrames = 3 * 48000;

// Runs the whole signal, asking `nextBlock` for each block size.
std::vector<double> runSplit(neural::DSP& model, const std::vector<double>& input, const std::function<int()>& nextBlock)
{
    std::vector<double> output(input.size());
    std::size_t pos = 0;
    while (pos < input.size())
    {
        // The last block is cut to what is left of the signal. The source must return at least 1:
        // a block of 0 would never advance the position.
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(nextBlock()), input.size() - pos));
        double* in = const_cast<double*>(input.data() + pos);
        double* out = output.data() + pos;
        model.process(&in, &out, n);
        pos += static_cast<std::size_t>(n);
    }
    return output;
}

// The size of the difference relative to the reference; the frame count cancels out of the ratio.
// The reference must contain some signal, or the division is by zero.
double relativeRms(const std::vector<double>& actual, const std::vector<double>& reference)
{
    double diff = 0.0, ref = 0.0;
    for (std::size_t i = 0; i < reference.size(); ++i)
    {
        diff += (actual[i] - reference[i]) * (actual[i] - reference[i]);
        ref += reference[i] * reference[i];
    }
    return std::sqrt(diff / ref);
}

struct Splitting
{
    const char* name;
    // Passed to Reset, so it must be no smaller than the largest block the source returns.
    int maxBlock;
    std::function<std::function<int()>()> make; // a fresh block-size source per run
};

// The 1-then-3 and random sources carry state, a counter and a generator, so each call of make
// starts them over and both channel counts see the same cuts. "blocks of 4" has to stay ahead of
// "1 then 3", whose check uses its output.
const Splitting kSplittings[] = {
    {"half a second at once", 24000, [] { return [] { return 24000; }; }},
    {"blocks of 512", 512, [] { return [] { return 512; }; }},
    {"blocks of 4", 4, [] { return [] { return 4; }; }},
    {"1 then 3", 4, [] { return [k = 0]() mutable { return (k++ % 2 == 0) ? 1 : 3; }; }},
    {"random up to 512", 512,
     [] {
         return [rng = std::mt19937(99), dist = std::uniform_int_distribution<int>(1, 512)]() mutable {
             return dist(rng);
         };
     }},
};

class FastVersusGeneric : public ::testing::TestWithParam<int>
{
};
} // namespace

TEST_P(FastVersusGeneric, SameOutputForEveryBlockSplitting)
{
    const int channels = GetParam();
    const auto config = makeA2Config(channels);
    const auto weights = randomWeights(a2WeightCount(channels), 1000 + static_cast<std::uint32_t>(channels));
    const auto input = variedSignal(kFrames);

    // Built straight from the parser, because the "WaveNet" entry would pick the fast path for
    // this shape and the test would compare it with itself.
    auto genericConfig = std::make_unique<neural::wavenet::WaveNetConfig>(
        neural::wavenet::parse_config_json(config, 48000.0));
    auto generic = genericConfig->create(weights, 48000.0);
    generic->Reset(48000.0, 256);
    const auto reference = runSplit(*generic, input, [] { return 256; });

    // The random network must actually do something for the comparison to mean anything.
    double energy = 0.0;
    for (double v : reference)
        energy += v * v;
    ASSERT_GT(std::sqrt(energy / kFrames), 1e-3);

    std::vector<double> fourFrameOutput;
    for (const Splitting& split : kSplittings)
    {
        SCOPED_TRACE(split.name);
        // A new model per splitting, so no filter history from the previous run reaches this one.
        auto fast = a2::create_a2_fast_config(config)->create(weights, 48000.0);
        fast->Reset(48000.0, split.maxBlock);
        const auto output = runSplit(*fast, input, split.make());
        EXPECT_LT(relativeRms(output, reference), 1e-5);
        if (std::string(split.name) == "blocks of 4")
            fourFrameOutput = output;
        // 1 + 3 frames meet the four-frame grid at every second call. Both runs use the fast path,
        // so the limit is ten times tighter than against the generic model. Were the four-frame
        // output still empty, the ratio would be 0/0 and the NaN would fail the check.
        if (std::string(split.name) == "1 then 3")
        {
            EXPECT_LT(relativeRms(output, fourFrameOutput), 1e-6);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, FastVersusGeneric, ::testing::Values(3, 8),
                         [](const auto& info) { return std::to_string(info.param) + "ch"; });
