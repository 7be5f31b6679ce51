/*
 * Makes WaveNet models for tests out of a few numbers. A layer array and a model configuration are
 * put together as json, the real parser then tells how many weights that shape reads, and a seeded
 * list of just that length fills it. Going through the parser keeps the count in step with the
 * model when a test edits the json in between, so the count must be taken after the last edit. The
 * remaining helpers supply a repeatable input and measure how far two outputs differ.
 */
#pragma once

// Builders for "WaveNet" configurations, seeded weights and block runs shared by the WaveNet tests.

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "BlockRunner.h"
#include "dsp.h"
#include "model.h"
#include "wavenet_params.h"

namespace wavenet_test
{
using nlohmann::json;

// One layer array in the modern form: "head" object, "kernel_sizes", one activation per layer.
inline json makeLayerArray(int input_size, int channels, int head_size, std::vector<int> dilations,
                           std::vector<int> kernel_sizes, const json& activation = "Tanh")
{
    json layer;
    layer["input_size"] = input_size;
    layer["condition_size"] = 1;
    layer["channels"] = channels;
    layer["head"] = {{"out_channels", head_size}, {"kernel_size", 1}, {"bias", true}};
    layer["dilations"] = dilations;
    // One entry per layer, matching `dilations` in length.
    layer["kernel_sizes"] = kernel_sizes;
    layer["activation"] = activation;
    return layer;
}

inline json makeWaveNet(std::vector<json> layers, float head_scale = 1.0f)
{
    json config;
    config["layers"] = layers;
    config["head_scale"] = head_scale;
    return config;
}

// Weights the model built from `config` reads, head scale included.
inline long long weightCount(const json& config)
{
    const auto parsed = neural::wavenet::parse_config_json(config, 48000.0);
    // Starts at 1 for the head scale, which belongs to the model and not to a layer array.
    long long count = 1;
    for (const auto& params : parsed.layer_array_params)
        count += neural::wavenet::detail::LayerArray::weight_count(params);
    if (parsed.post_stack_head)
        count += neural::wavenet::detail::Head::weight_count(*parsed.post_stack_head);
    return count;
}

inline std::vector<float> randomWeights(long long count, unsigned seed, float scale = 0.4f)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-scale, scale);
    std::vector<float> weights(static_cast<std::size_t>(count));
    for (auto& w : weights)
        w = uniform(generator);
    return weights;
}

inline std::unique_ptr<neural::DSP> buildWaveNet(const json& config, std::vector<float> weights,
                                                 double sampleRate = 48000.0)
{
    // Goes straight from the parser to the model, without the file wrapper that get_dsp reads.
    auto parsed = neural::wavenet::parse_config_json(config, sampleRate);
    return parsed.create(std::move(weights), sampleRate);
}

inline std::unique_ptr<neural::DSP> buildRandomWaveNet(const json& config, unsigned seed)
{
    return buildWaveNet(config, randomWeights(weightCount(config), seed));
}

// A varied mono test signal: two sines, a ramp and seeded noise.
inline std::vector<double> testSignal(int frames, unsigned seed = 7)
{
    std::mt19937 generator(seed);
    std::normal_distribution<double> noise(0.0, 0.1);
    std::vector<double> signal(static_cast<std::size_t>(frames));
    // The factor 0.0021 comes first, so i * i is never formed as an int and cannot overflow. The
    // ramp restarts every 200 frames.
    for (int i = 0; i < frames; ++i)
        signal[i] = 0.5 * std::sin(0.031 * i) + 0.3 * std::sin(0.0021 * i * i / (1.0 + i)) +
                    0.2 * ((i % 200) / 200.0 - 0.5) + noise(generator);
    return signal;
}

// The error's RMS over the expected signal's.
inline double relativeRms(const std::vector<double>& actual, const std::vector<double>& expected)
{
    double error = 0.0, energy = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        error += (actual[i] - expected[i]) * (actual[i] - expected[i]);
        energy += expected[i] * expected[i];
    }
    // The floor keeps a silent expected signal from dividing by zero; any error against silence
    // then gives a huge ratio. `actual` must be at least as long as `expected`.
    return std::sqrt(error / std::max(energy, 1e-30));
}

using morvek::test::runBlocks;
} // namespace wavenet_test
