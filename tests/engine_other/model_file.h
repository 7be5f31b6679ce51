/*
 * Seeded weights and a config are wrapped into the JSON object that neural::get_dsp turns into a
 * model, and that model is then driven block by block over per-channel sample vectors. Outputs of
 * two runs can be compared by their largest absolute difference. No state is kept between calls
 * except inside the model, so a second run continues from wherever the first left it.
 */
#pragma once

// Builds whole model files in memory and runs loaded models over plain sample vectors.

#include "get_dsp.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace engine_test
{
// Weights drawn uniformly from [-scale, scale], the same for the same seed.
inline std::vector<float> seededWeights(std::size_t count, float scale, unsigned seed)
{
    // The engine's sequence is fixed by the C++ standard but the distribution's is not, so exact
    // weights can differ between standard libraries.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(-scale, scale);
    std::vector<float> weights(count);
    for (auto& w : weights)
        w = uniform(rng);
    return weights;
}

inline nlohmann::json modelFile(const char* architecture, nlohmann::json config, const std::vector<float>& weights,
                                double sampleRate = 48000.0)
{
    return {{"version", "0.7.0"},
            {"architecture", architecture},
            {"config", std::move(config)},
            {"weights", weights},
            {"sample_rate", sampleRate}};
}

inline std::unique_ptr<neural::DSP> load(const char* architecture, nlohmann::json config,
                                         const std::vector<float>& weights, double sampleRate = 48000.0)
{
    return neural::get_dsp(modelFile(architecture, std::move(config), weights, sampleRate));
}

// Runs channels[c][t] through the model in blocks of the given sizes (cycled); returns the outputs.
inline std::vector<std::vector<double>> run(neural::DSP& model, std::vector<std::vector<double>> input,
                                            int outputChannels, const std::vector<int>& blocks)
{
    // Needs at least one channel, and the others at least as long as the first.
    const std::size_t length = input[0].size();
    // Any sample the model fails to write stays at -99.
    std::vector<std::vector<double>> output(static_cast<std::size_t>(outputChannels), std::vector<double>(length, -99.0));
    std::size_t t = 0;
    for (std::size_t b = 0; t < length; ++b)
    {
        // The last block is cut to what remains: 100 samples with sizes {64, 1} run as 64, 1, 35.
        // The list must not be empty and needs a positive size, or t never advances.
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(blocks[b % blocks.size()]), length - t));
        std::vector<double*> in, out;
        for (auto& channel : input)
            in.push_back(channel.data() + t);
        for (auto& channel : output)
            out.push_back(channel.data() + t);
        model.process(in.data(), out.data(), n);
        t += static_cast<std::size_t>(n);
    }
    return output;
}

inline double maxDifference(const std::vector<double>& a, const std::vector<double>& b)
{
    double worst = 0.0;
    // Runs over the length of a, so b must be at least as long.
    for (std::size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}
} // namespace engine_test
