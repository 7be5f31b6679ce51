#pragma once

// Builders for model files of the embedded captures' WaveNet shape (one layer array of 23 dilated
// layers, LeakyReLU, head kernel 16), with seeded random weights, and the signals fed to them.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "a2_fast.h"

namespace wfast_test
{
using json = nlohmann::json;

// Weights of the fast-path shape for C channels: 179 C^2 + 86 C + 2.
inline int a2WeightCount(int channels)
{
    return 179 * channels * channels + 86 * channels + 2;
}

// The "config" of a capture's WaveNet submodel, in the full modern form the captures use.
inline json makeA2Config(int channels)
{
    namespace a2 = neural::wavenet::a2_fast;
    json activation = json::array();
    json gating = json::array();
    json secondary = json::array();
    for (int l = 0; l < a2::kLayerCount; ++l)
    {
        activation.push_back({{"type", "LeakyReLU"}, {"negative_slope", 0.01}});
        gating.push_back("none");
        secondary.push_back(nullptr);
    }
    json layer = {
        {"input_size", 1},
        {"condition_size", 1},
        {"channels", channels},
        {"bottleneck", channels},
        {"head", {{"out_channels", 1}, {"kernel_size", 16}, {"bias", true}}},
        {"kernel_sizes", a2::kKernelSizes},
        {"dilations", a2::kDilations},
        {"activation", activation},
        {"gating_mode", gating},
        {"secondary_activation", secondary},
        {"layer1x1", {{"active", true}, {"groups", 1}}},
        {"head1x1", {{"active", false}, {"out_channels", channels}, {"groups", 1}}},
        {"groups_input", 1},
        {"groups_input_mixin", 1},
        {"slimmable", nullptr},
    };
    for (const char* key : {"conv_pre_film", "conv_post_film", "input_mixin_pre_film", "input_mixin_post_film",
                            "activation_pre_film", "activation_post_film", "layer1x1_post_film", "head1x1_post_film"})
        layer[key] = {{"active", false}, {"shift", false}, {"groups", 1}};
    return {{"layers", json::array({layer})}, {"head", nullptr}, {"head_scale", 0.02}};
}

// Seeded weights small enough that 23 residual layers neither die out nor blow up.
inline std::vector<float> randomWeights(int count, std::uint32_t seed, float range = 0.25f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-range, range);
    std::vector<float> weights(static_cast<std::size_t>(count));
    for (float& w : weights)
        w = dist(rng);
    return weights;
}

inline json makeModelFile(const std::string& architecture, const json& config, const std::vector<float>& weights,
                          double sampleRate = 48000.0)
{
    json file = {{"version", "0.7.0"}, {"architecture", architecture}, {"config", config}, {"weights", weights}};
    if (sampleRate > 0)
        file["sample_rate"] = sampleRate;
    return file;
}

// A one-layer generic WaveNet (one channel wide, legacy head of kernel 1) with `inChannels` inputs
// and `outChannels` outputs; its prewarm length is kernelSize.
inline json makeTinyWaveNetConfig(int inChannels = 1, int outChannels = 1, int kernelSize = 1)
{
    json layer = {{"input_size", inChannels}, {"condition_size", inChannels}, {"channels", 1},
                  {"kernel_size", kernelSize}, {"dilations", {1}},         {"activation", "Tanh"},
                  {"head_size", outChannels},  {"head_bias", true}};
    return {{"layers", json::array({layer})}, {"head_scale", 1.0}, {"in_channels", inChannels}};
}

// rechannel + conv with bias + mixin + layer 1x1 with bias + head with bias + head scale.
inline int tinyWeightCount(int inChannels = 1, int outChannels = 1, int kernelSize = 1)
{
    return inChannels + (kernelSize + 1) + inChannels + 2 + (2 * outChannels) + 1;
}

// A guitar-like test signal: decaying plucks, a sweep, noise bursts, silence and a DC step.
inline std::vector<double> variedSignal(int frames, std::uint32_t seed = 7)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 0.3);
    std::vector<double> x(static_cast<std::size_t>(frames));
    const double rate = 48000.0;
    for (int i = 0; i < frames; ++i)
    {
        const double t = i / rate;
        const double section = std::fmod(t, 1.0);
        double v = 0.0;
        if (section < 0.4)
            v = 0.8 * std::exp(-6.0 * section) * std::sin(2.0 * M_PI * 110.0 * t + 0.5 * std::sin(2.0 * M_PI * 3.0 * t));
        else if (section < 0.6)
            v = 0.5 * std::sin(2.0 * M_PI * (50.0 + 4000.0 * (section - 0.4)) * t);
        else if (section < 0.75)
            v = noise(rng);
        else if (section < 0.85)
            v = 0.0;
        else
            v = 0.25;
        x[static_cast<std::size_t>(i)] = v;
    }
    return x;
}
} // namespace wfast_test
