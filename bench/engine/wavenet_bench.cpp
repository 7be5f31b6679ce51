// WaveNet of the embedded captures' shape: the fast path against the generic WaveNet on the same
// model file. "x_realtime" is seconds of 48 kHz audio processed per second of one core, "peak_share"
// the network's multiply-add rate over the FMA peak measured around its loop.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "A2Flops.h"
#include "A2ModelFiles.h"
#include "Peak.h"
#include "a2_fast.h"
#include "dsp.h"
#include "model.h"
#include "wavenet_params.h"

namespace
{
namespace a2 = neural::wavenet::a2_fast;

void runModel(benchmark::State& state, neural::DSP& model, int channels)
{
    const int block = static_cast<int>(state.range(0));
    model.Reset(48000.0, block);
    std::vector<double> input(static_cast<std::size_t>(block)), output(static_cast<std::size_t>(block));
    for (int j = 0; j < block; ++j)
        input[static_cast<std::size_t>(j)] = 0.5 * std::sin(0.01 * j);
    double* in = input.data();
    double* out = output.data();
    const morvek_bench::NearbyPeak peak;
    for (auto _ : state)
    {
        model.process(&in, &out, block);
        benchmark::DoNotOptimize(out[0]);
        benchmark::ClobberMemory();
    }
    morvek_bench::setRealTimeCounter(state, block, 48000.0);
    morvek_bench::setFlopCounters(state, morvek_bench::a2FlopsPerFrame(channels) * block, peak);
}

void BM_A2Fast8(benchmark::State& state)
{
    auto model = a2::create_a2_fast_config(wfast_test::makeA2Config(8))->create(wfast_test::randomWeights(wfast_test::a2WeightCount(8), 2024), 48000.0);
    runModel(state, *model, 8);
}

void BM_GenericWaveNet8(benchmark::State& state)
{
    auto config = std::make_unique<neural::wavenet::WaveNetConfig>(
        neural::wavenet::parse_config_json(wfast_test::makeA2Config(8), 48000.0));
    auto model = config->create(wfast_test::randomWeights(wfast_test::a2WeightCount(8), 2024), 48000.0);
    runModel(state, *model, 8);
}
} // namespace

BENCHMARK(BM_A2Fast8)->Arg(16)->Arg(32)->Arg(128)->Arg(512);
BENCHMARK(BM_GenericWaveNet8)->Arg(32)->Arg(128)->Arg(512);
