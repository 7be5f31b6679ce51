// WaveNet of the embedded captures' shape: the fast path against the generic WaveNet on the same
// model file. The "x_realtime" counter is seconds of 48 kHz audio processed per second of one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "a2_fast.h"
#include "dsp.h"
#include "model.h"
#include "wavenet_params.h"

namespace
{
using json = nlohmann::json;
namespace a2 = neural::wavenet::a2_fast;

json captureShapeConfig(int channels)
{
    json activation = json::array(), gating = json::array(), secondary = json::array();
    for (int l = 0; l < a2::kLayerCount; ++l)
    {
        activation.push_back({{"type", "LeakyReLU"}, {"negative_slope", 0.01}});
        gating.push_back("none");
        secondary.push_back(nullptr);
    }
    json layer = {{"input_size", 1},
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
                  {"slimmable", nullptr}};
    return {{"layers", json::array({layer})}, {"head", nullptr}, {"head_scale", 0.02}};
}

std::vector<float> seededWeights(int channels)
{
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> dist(-0.25f, 0.25f);
    std::vector<float> weights(static_cast<std::size_t>(179 * channels * channels + 86 * channels + 2));
    for (float& w : weights)
        w = dist(rng);
    return weights;
}

void runModel(benchmark::State& state, neural::DSP& model)
{
    const int block = static_cast<int>(state.range(0));
    model.Reset(48000.0, block);
    std::vector<double> input(static_cast<std::size_t>(block)), output(static_cast<std::size_t>(block));
    for (int j = 0; j < block; ++j)
        input[static_cast<std::size_t>(j)] = 0.5 * std::sin(0.01 * j);
    double* in = input.data();
    double* out = output.data();
    for (auto _ : state)
    {
        model.process(&in, &out, block);
        benchmark::DoNotOptimize(out[0]);
        benchmark::ClobberMemory();
    }
    const double frames = static_cast<double>(state.iterations()) * block;
    state.counters["x_realtime"] = benchmark::Counter(frames / 48000.0, benchmark::Counter::kIsRate);
}

void BM_A2Fast8(benchmark::State& state)
{
    auto model = a2::create_a2_fast_config(captureShapeConfig(8))->create(seededWeights(8), 48000.0);
    runModel(state, *model);
}

void BM_GenericWaveNet8(benchmark::State& state)
{
    auto config = std::make_unique<neural::wavenet::WaveNetConfig>(
        neural::wavenet::parse_config_json(captureShapeConfig(8), 48000.0));
    auto model = config->create(seededWeights(8), 48000.0);
    runModel(state, *model);
}
} // namespace

BENCHMARK(BM_A2Fast8)->Arg(32)->Arg(128)->Arg(512);
BENCHMARK(BM_GenericWaveNet8)->Arg(32)->Arg(128)->Arg(512);
