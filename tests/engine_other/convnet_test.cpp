// The ConvNet architecture: block order, batch norm folding, the head, histories across blocks and
// rewinds, refused configurations and real time.
#include "model_file.h"

#include "RealtimeGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

using engine_test::load;
using nlohmann::json;

namespace
{
// One description drives the JSON handed to the loader, the reference evaluation and the weight
// count, so the three cannot disagree on a shape. The tests fill it by position, which makes the
// field order matter.
struct Net
{
    int channels;
    std::vector<int> dilations;
    bool batchnorm;
    int groups;
    int in;
    int out;

    // The activation is fixed to Tanh because reference() applies std::tanh after each block;
    // another activation here would need a matching change there.
    json config() const
    {
        return {{"channels", channels}, {"dilations", dilations}, {"batchnorm", batchnorm}, {"activation", "Tanh"},
                {"groups", groups},     {"in_channels", in},      {"out_channels", out}};
    }
};

// Direct double-precision evaluation of the network from the flat weight list.
std::vector<std::vector<double>> reference(const Net& net, const std::vector<float>& w,
                                           const std::vector<std::vector<double>>& x)
{
    // Needs at least one input channel, and all channels must be as long as the first.
    const std::size_t T = x[0].size();
    // Cursor into the flat list. Each read below advances it, so the order of the loops is the
    // storage order of the weights.
    std::size_t i = 0;
    std::vector<std::vector<double>> signal = x;
    for (std::size_t k = 0; k < net.dilations.size(); ++k)
    {
        const int in = k == 0 ? net.in : net.channels, out = net.channels;
        // The divisions assume that both widths are multiples of the group count. With 2 inputs, 4
        // channels and 2 groups, each group maps ip = 1 input to op = 2 outputs.
        const int ip = in / net.groups, op = out / net.groups, d = net.dilations[k];
        // taps[tap][o][c]; tap 1 weighs the current frame, tap 0 the frame d back.
        std::vector<std::vector<std::vector<double>>> taps(2, std::vector<std::vector<double>>(out, std::vector<double>(in, 0.0)));
        // The tap index runs fastest, then input, output and group. Pairs that cross groups are
        // never read from the list and keep their 0.0: in the example of 2 inputs and 4 channels,
        // group 1 fills rows 2 and 3 of column 1 only.
        for (int g = 0; g < net.groups; ++g)
            for (int o = 0; o < op; ++o)
                for (int c = 0; c < ip; ++c)
                    for (int tap = 0; tap < 2; ++tap)
                        taps[tap][g * op + o][g * ip + c] = w[i++];
        // Neutral defaults: without batch norm, scale 1 and loc 0 leave the sum unchanged, so one
        // formula serves both kinds of block.
        std::vector<double> bias(out, 0.0), scale(out, 1.0), loc(out, 0.0);
        if (!net.batchnorm)
            for (int o = 0; o < out; ++o)
                bias[o] = w[i++];
        else
        {
            // A batch-normed block stores no convolution bias. In its place come four runs of one
            // value per channel, in the order of the pointer list below, then a single epsilon.
            std::vector<double> mean(out), var(out), weight(out), beta(out);
            for (auto* v : {&mean, &var, &weight, &beta})
                for (int o = 0; o < out; ++o)
                    (*v)[o] = w[i++];
            // One epsilon serves the whole block, so the cursor moves by one here and not by the
            // channel count.
            const double eps = w[i++];
            for (int o = 0; o < out; ++o)
            {
                // weight * (v - mean) / sqrt(var + eps) + beta is rearranged to scale * v + loc,
                // which gives loc = beta - scale * mean. var + eps must be positive.
                scale[o] = weight[o] / std::sqrt(var[o] + eps);
                loc[o] = beta[o] - scale[o] * mean[o];
            }
        }
        // The results go to a separate buffer because every output channel still needs the
        // unmodified input, including the frame d back.
        std::vector<std::vector<double>> next(out, std::vector<double>(T));
        for (std::size_t t = 0; t < T; ++t)
            for (int o = 0; o < out; ++o)
            {
                double v = bias[o];
                for (int c = 0; c < in; ++c)
                {
                    v += taps[1][o][c] * signal[c][t];
                    // Frames before the start count as silence. The test also keeps the unsigned t
                    // - d from wrapping around.
                    if (t >= static_cast<std::size_t>(d))
                        v += taps[0][o][c] * signal[c][t - d];
                }
                next[o][t] = std::tanh(v * scale[o] + loc[o]);
            }
        signal = next;
    }
    std::vector<std::vector<double>> y(net.out, std::vector<double>(T));
    // The head matrix is stored row by row, one row of channel weights per output, and all output
    // biases follow it. After the cursor moves on, w[i + o] is therefore the bias of output o.
    std::vector<double> headW(w.begin() + static_cast<long>(i), w.begin() + static_cast<long>(i + net.out * net.channels));
    i += static_cast<std::size_t>(net.out * net.channels);
    for (int o = 0; o < net.out; ++o)
        for (std::size_t t = 0; t < T; ++t)
        {
            double v = w[i + o];
            for (int c = 0; c < net.channels; ++c)
                v += headW[static_cast<std::size_t>(o * net.channels + c)] * signal[c][t];
            y[o][t] = v;
        }
    return y;
}

// Must count exactly what reference() consumes. For 2 channels, dilations {1, 2}, no batch norm
// and mono in and out: block 0 takes 2*2*1 + 2 = 6, block 1 takes 2*2*2 + 2 = 10, the head 2 + 1 =
// 3, together 19.
std::size_t weightCount(const Net& net)
{
    std::size_t total = 0;
    for (std::size_t k = 0; k < net.dilations.size(); ++k)
    {
        const int in = k == 0 ? net.in : net.channels;
        // Grouping divides the number of kernel weights by the group count. Batch norm replaces
        // the per-channel bias by 4 values per channel plus the epsilon.
        total += static_cast<std::size_t>(2 * net.channels * in / net.groups) +
                 (net.batchnorm ? static_cast<std::size_t>(4 * net.channels + 1) : static_cast<std::size_t>(net.channels));
    }
    return total + static_cast<std::size_t>(net.out * net.channels + net.out);
}

// A given seed repeats the same list, so a failing network can be run again with identical
// weights.
std::vector<float> randomWeights(const Net& net, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> w(weightCount(net));
    for (auto& v : w)
        v = dist(rng);
    if (net.batchnorm)
    {
        // Variances must stay positive: walk the list and lift them.
        std::size_t i = 0;
        // Follows the same layout as reference(); the two must change together, or the lift would
        // land on other weights.
        for (std::size_t k = 0; k < net.dilations.size(); ++k)
        {
            const int in = k == 0 ? net.in : net.channels;
            // Skips the kernel and the means, which leaves i at the first variance.
            i += static_cast<std::size_t>(2 * net.channels * in / net.groups + net.channels);
            // Maps values from [-0.5, 0.5] to [0.5, 1.0], so the square root is defined and no
            // scale exceeds about 0.71 in size.
            for (int c = 0; c < net.channels; ++c)
                w[i + c] = std::fabs(w[i + c]) + 0.5f;
            // Passes the variances, weights and offsets to reach the epsilon, which is overwritten
            // because a random one could be negative.
            i += static_cast<std::size_t>(3 * net.channels);
            w[i++] = 1e-3f;
        }
    }
    return w;
}

std::vector<std::vector<double>> noise(int channels, std::size_t length, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<std::vector<double>> x(channels, std::vector<double>(length));
    for (auto& channel : x)
        for (auto& v : channel)
            v = dist(rng);
    return x;
}
} // namespace

TEST(ConvNetArchitecture, MatchesAReferenceForEveryBlockSplit)
{
    // Covers a single block, a plain stack, batch norm with more outputs than inputs, two groups,
    // and groups combined with batch norm, three channels each way and a dilation as long as the
    // processing block.
    const std::vector<Net> nets = {
        {2, {1}, false, 1, 1, 1},
        {4, {1, 2, 4, 8}, false, 1, 1, 1},
        {4, {1, 3, 9}, true, 1, 1, 2},
        {4, {2, 5}, false, 2, 2, 1},
        {6, {1, 16, 64}, true, 3, 3, 3},
    };
    for (const auto& net : nets)
    {
        const auto w = randomWeights(net, 11);
        // Long enough for the input history (4096 samples for blocks of 64) to rewind.
        const auto x = noise(net.in, 6000, 5);
        // Reset prewarms with whole 64-frame blocks of silence: the reference sees them too.
        int prewarm = 1;
        // One frame plus the sum of the dilations: {1, 16, 64} gives 82.
        for (int d : net.dilations)
            prewarm += d;
        // Rounds up to whole blocks of 64, so 82 frames become 128.
        const std::size_t silence = static_cast<std::size_t>((prewarm + 63) / 64 * 64);
        auto padded = x;
        for (auto& channel : padded)
            channel.insert(channel.begin(), silence, 0.0);
        auto expected = reference(net, w, padded);
        // Drops the outputs of the silent lead-in, so that index 0 of both results is the first
        // frame of x.
        for (auto& channel : expected)
            channel.erase(channel.begin(), channel.begin() + static_cast<long>(silence));

        // The first list spells out its type because the loop deduces the element type from it. No
        // block is longer than the 64 frames given to Reset.
        for (const std::vector<int>& blocks : {std::vector<int>{64}, {1, 2, 3}, {63, 17, 1, 64}})
        {
            // A new model for each split, so no history is carried over from the previous run.
            auto model = load("ConvNet", net.config(), w);
            model->Reset(48000.0, 64);
            const auto y = engine_test::run(*model, x, net.out, blocks);
            for (int o = 0; o < net.out; ++o)
                EXPECT_LT(engine_test::maxDifference(y[o], expected[o]), 1e-5)
                    << net.config() << " output " << o << ", first block " << blocks[0];
        }
    }
}

TEST(ConvNetArchitecture, FoldsBatchNormIntoScaleAndOffset)
{
    // Convolution: 0 x frame back, 1 x current frame, no bias. Batch norm: mean 1, variance 0,
    // weight 2, bias 0, epsilon 1 -> 2x - 2. ReLU, then head 1 x + 0.
    const json config = {{"channels", 1}, {"dilations", {1}}, {"batchnorm", true}, {"activation", "ReLU"}};
    // Read in storage order: taps 0 and 1, mean 1, variance 0, weight 2, offset 0, epsilon 1, head
    // weight 1, head bias 0.
    auto model = load("ConvNet", config, {0, 1, 1, 0, 2, 0, 1, 1, 0});
    const auto y = engine_test::run(*model, {{3.0, 0.5, 1.25}}, 1, {3});
    // 3 gives 4, 0.5 gives -1 and is cut to 0 by the ReLU, 1.25 gives 0.5. All of these are exact
    // in binary, so the comparison needs no tolerance.
    EXPECT_EQ(y[0], (std::vector<double>{4.0, 0.0, 0.5}));
}

TEST(ConvNetArchitecture, WeightListMustMatchExactly)
{
    const Net net{2, {1, 2}, false, 1, 1, 1};
    const auto w = randomWeights(net, 1);
    EXPECT_NO_THROW(load("ConvNet", net.config(), w));

    auto longer = w;
    longer.push_back(0.0f);
    try
    {
        load("ConvNet", net.config(), longer);
        // Without this line a load that accepts the extra weight would let the test pass, as the
        // check in the handler would not run.
        FAIL() << "extra weight accepted";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Didn't touch all the weights when initializing ConvNet");
    }

    auto shorter = w;
    shorter.pop_back();
    EXPECT_THROW(load("ConvNet", net.config(), shorter), std::runtime_error);
    EXPECT_THROW(load("ConvNet", Net{64, {1, 2, 4, 8}, true, 1, 1, 1}.config(), {}), std::runtime_error);
}

TEST(ConvNetArchitecture, RefusesConfigurationsItCannotBuild)
{
    const std::vector<float> some(100, 0.1f);
    // Every call starts from a new copy of the base network, so the cases do not affect one
    // another.
    auto with = [](const char* key, json value) {
        json config = Net{2, {1, 2}, false, 1, 1, 1}.config();
        config[key] = std::move(value);
        return config;
    };
    // std::invalid_argument is not a std::runtime_error, so the error for a wrong weight count
    // cannot satisfy this check. The last case gives three slopes for two channels.
    for (const json& config : {with("dilations", json::array()), with("dilations", {-4}),
                               with("channels", 0), with("groups", 0), with("groups", -1),
                               with("activation", {{"type", "PReLU"}, {"negative_slopes", {0.1, 0.2, 0.3}}})})
        EXPECT_THROW(load("ConvNet", config, some), std::invalid_argument) << config;

    // Exactly 19 values, because a surplus is refused as well and would hide whether one or two
    // slopes are accepted.
    const std::vector<float> exact(weightCount(Net{2, {1, 2}, false, 1, 1, 1}), 0.1f);
    for (const json& slopes : {json({0.1}), json({0.1, 0.2})})
        EXPECT_NO_THROW(load("ConvNet", with("activation", {{"type", "PReLU"}, {"negative_slopes", slopes}}), exact));

    EXPECT_THROW(load("ConvNet", with("batchnorm", 1), some), json::type_error);
    EXPECT_THROW(load("ConvNet", with("activation", "Swish"), some), std::runtime_error);
    // Channels not divisible by the groups: the convolution's own message.
    EXPECT_THROW(load("ConvNet", with("groups", 2), some), std::runtime_error);
    for (const char* key : {"channels", "dilations", "batchnorm", "activation"})
    {
        // Setting groups to 1 changes nothing; it only yields a copy of the base configuration to
        // erase from.
        json config = with("groups", 1);
        config.erase(key);
        EXPECT_THROW(load("ConvNet", config, some), json::out_of_range) << key;
    }
}

TEST(ConvNetArchitecture, DefaultsAndPrewarm)
{
    // No groups, in_channels or out_channels: mono, ungrouped.
    const json config = {{"channels", 2}, {"dilations", {1, 2, 4}}, {"batchnorm", false}, {"activation", "Tanh"}};
    // Spells out the expected defaults. Other channel defaults in the loader would need another
    // number of weights, and the load would throw.
    const Net net{2, {1, 2, 4}, false, 1, 1, 1};
    auto model = load("ConvNet", config, randomWeights(net, 2));
    // 1 + 1 + 2 + 4 = 8.
    EXPECT_EQ(model->GetPrewarmSamples(), 8);
    const auto y = engine_test::run(*model, {{0.1, 0.2, 0.3}}, 1, {3});
    EXPECT_NE(y[0][2], -99.0);
}

TEST(ConvNetArchitecture, ProcessingAllocatesNothingOnceReset)
{
    const Net net{8, {1, 2, 4, 8, 16, 32, 64, 128}, true, 1, 1, 1};
    for (bool prewarm : {true, false})
    {
        auto model = load("ConvNet", net.config(), randomWeights(net, 4));
        // Has to come before Reset, the call that does the prewarming.
        model->SetPrewarmOnReset(prewarm);
        model->Reset(48000.0, 512);
        std::vector<double> in(512, 0.2), out(512);
        double* inputs[] = {in.data()};
        double* outputs[] = {out.data()};
        // Created after the model, the buffers and Reset, so their allocations are not counted.
        morvek::test::RealtimeGuard guard;
        // Alternates 33 and 512 frames, 40 of each, 21800 in all; 512 is the size announced to
        // Reset.
        for (int i = 0; i < 80; ++i) // passes several rewinds of the history
            model->process(inputs, outputs, i % 2 ? 512 : 33);
        EXPECT_EQ(guard.counts().total(), 0) << "prewarm " << prewarm << ": " << guard.counts().describe();
    }
}
