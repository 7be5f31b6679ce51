// LSTM, ConvNet and Linear models as the processor runs them: loaded from a model file, reset for
// 48 kHz, then block after block. "realtime_factor" is seconds of 48 kHz audio per second of CPU.
#include "get_dsp.h"
#include "model_file.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <random>
#include <vector>

namespace
{
constexpr double kSampleRate = 48000.0;
constexpr int kBlock = 512;

std::vector<float> random_weights(std::size_t count, float scale)
{
    return engine_test::seededWeights(count, scale, 1);
}

std::unique_ptr<neural::DSP> load(const char* architecture, nlohmann::json config, std::vector<float> weights)
{
    auto model = engine_test::load(architecture, std::move(config), weights, kSampleRate);
    model->Reset(kSampleRate, kBlock);
    return model;
}

void run_blocks(benchmark::State& state, neural::DSP& model)
{
    std::vector<double> input(kBlock), output(kBlock);
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> dist(-0.5, 0.5);
    for (auto& x : input)
        x = dist(rng);
    double* in[] = {input.data()};
    double* out[] = {output.data()};
    for (auto _ : state)
    {
        model.process(in, out, kBlock);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    const double frames = static_cast<double>(state.iterations()) * kBlock;
    state.counters["frames_per_second"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.counters["realtime_factor"] = benchmark::Counter(frames / kSampleRate, benchmark::Counter::kIsRate);
}

// One input, one layer, a dense output. A general-purpose real-time inference library runs this
// network, sized at run time, at about 120x real time with 16 hidden units and 60x with 32 on the
// development machine; this model should stay clearly above both.
void BM_LSTM(benchmark::State& state)
{
    const int hidden = static_cast<int>(state.range(0));
    const std::size_t count = static_cast<std::size_t>(4 * hidden * (1 + hidden) + 6 * hidden + hidden + 1);
    auto model = load("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", hidden}},
                      random_weights(count, 0.3f));
    run_blocks(state, *model);
}
BENCHMARK(BM_LSTM)->ArgName("hidden")->Arg(16)->Arg(32);

void BM_ConvNet(benchmark::State& state)
{
    // A typical shape: 16 channels, dilations 1 .. 256 twice, batch norm, Tanh.
    const int channels = 16;
    std::vector<int> dilations;
    for (int repeat = 0; repeat < 2; ++repeat)
        for (int d = 1; d <= 256; d *= 2)
            dilations.push_back(d);
    std::size_t count = 0;
    for (std::size_t k = 0; k < dilations.size(); ++k)
        count += static_cast<std::size_t>(2 * channels * (k == 0 ? 1 : channels) + 4 * channels + 1);
    count += static_cast<std::size_t>(channels + 1);
    auto weights = random_weights(count, 0.3f);
    // Keep every batch-norm variance positive.
    for (auto& w : weights)
        w = std::abs(w) + 0.1f;
    auto model = load("ConvNet",
                      {{"channels", channels}, {"dilations", dilations}, {"batchnorm", true}, {"activation", "Tanh"}},
                      weights);
    run_blocks(state, *model);
}
BENCHMARK(BM_ConvNet);

void BM_Linear(benchmark::State& state)
{
    const int taps = static_cast<int>(state.range(0));
    const char* implementation = state.range(1) ? "fft" : "direct";
    state.SetLabel(implementation);
    auto model = load("Linear", {{"receptive_field", taps}, {"bias", true}, {"implementation", implementation}},
                      random_weights(static_cast<std::size_t>(taps) + 1, 0.01f));
    run_blocks(state, *model);
}
BENCHMARK(BM_Linear)->ArgNames({"taps", "fft"})->Args({8192, 0})->Args({8192, 1})->Args({256, 0})->Args({2048, 1});
} // namespace
