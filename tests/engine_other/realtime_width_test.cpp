// The other architectures at their widest: processing after Reset allocates nothing, for blocks of
// 64 and 4096 frames.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "RealtimeGuard.h"
#include "model_file.h"

using engine_test::load;
using nlohmann::json;

namespace
{
std::vector<float> seeded(const std::size_t count, const float scale)
{
    return engine_test::seededWeights(count, scale, 3);
}

// For 96 channels and 4 blocks: 288 for the first block, 3 * 18528 = 55584 for the rest and 97 for
// the head, 55969 in all.
std::size_t convNetWeights(const int channels, const std::size_t blocks)
{
    // Kernel 2 with bias, first block from one input, the head to one output.
    return static_cast<std::size_t>(2 * channels + channels) +
           (blocks - 1) * static_cast<std::size_t>(2 * channels * channels + channels) +
           static_cast<std::size_t>(channels + 1);
}

// The first layer sees one input, later ones the hidden outputs of the layer before. With 2 layers
// of 32: 4416 + 8384, plus 33 at the end, gives 12833.
std::size_t lstmWeights(const int layers, const int hidden)
{
    std::size_t total = 0;
    for (int layer = 0; layer < layers; ++layer)
    {
        const std::size_t I = layer == 0 ? 1 : static_cast<std::size_t>(hidden), H = static_cast<std::size_t>(hidden);
        total += 4 * H * (I + H) + 6 * H;
    }
    return total + static_cast<std::size_t>(hidden) + 1;
}
} // namespace

// Each model is loaded and Reset before the guard exists, then processes blocks of changing size
// under it; the guard's total must stay zero.
TEST(ArchitecturesRealtime, WidestModelsProcessWithoutAllocating)
{
    struct Case
    {
        std::string name;
        const char* architecture;
        json config;
        std::vector<float> weights;
    };
    const std::vector<int> dilations = {1, 2, 4, 8};
    std::vector<Case> cases;
    for (const int channels : {96, 128, 256})
        cases.push_back({"ConvNet " + std::to_string(channels), "ConvNet",
                         {{"channels", channels}, {"dilations", dilations}, {"batchnorm", false}, {"activation", "Tanh"}},
                         seeded(convNetWeights(channels, dilations.size()), 0.05f)});
    for (const int hidden : {32, 64})
        cases.push_back({"LSTM " + std::to_string(hidden), "LSTM",
                         {{"num_layers", 2}, {"input_size", 1}, {"hidden_size", hidden}},
                         seeded(lstmWeights(2, hidden), 0.1f)});
    // 8193 taps and one bias make the 8194 weights.
    for (const char* implementation : {"direct", "fft"})
        cases.push_back({std::string("Linear ") + implementation, "Linear",
                         {{"receptive_field", 8193}, {"bias", true}, {"implementation", implementation}},
                         seeded(8194, 0.01f)});

    for (const auto& c : cases)
        for (const int block : {64, 4096})
        {
            // A fresh model for each block size, so that buffers grown in an earlier pass cannot
            // hide an allocation.
            auto model = load(c.architecture, c.config, c.weights);
            // Announces the largest block; the sizes processed below never exceed it.
            model->Reset(48000.0, block);
            std::vector<double> in(static_cast<std::size_t>(block), 0.25), out(static_cast<std::size_t>(block));
            double* inputs[] = {in.data()};
            double* outputs[] = {out.data()};
            // Constructed after the model, its Reset and the sample vectors, which all may
            // allocate. Moving it up would bring their allocations into its lifetime.
            morvek::test::RealtimeGuard guard;
            // For 64 this runs 64, 1, 33, 64, 64 frames: shrinking to a single frame, an odd size,
            // then back to full blocks, so a buffer resized on a change of length would show up.
            for (const int n : {block, 1, block / 2 + 1, block, block})
                model->process(inputs, outputs, n);
            EXPECT_EQ(guard.counts().total(), 0) << c.name << ", block " << block << ": " << guard.counts().describe();
        }
}
