// Throughput of the convolution blocks, in frames per second of one block size.
#include "conv1d.h"
#include "conv1x1.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
// Sizes the layer, loads its weights, reserves buffers for the block and then times Process()
// alone. Input and output have the same channel count.
void BM_Conv1D(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    const int kernel = static_cast<int>(state.range(1));
    const int dilation = static_cast<int>(state.range(2));
    const int block = static_cast<int>(state.range(3));

    neural::Conv1D conv;
    conv.set_size_(channels, channels, kernel, true, dilation, 1);
    // One channels x channels matrix per kernel tap plus one bias per output channel: 8 channels
    // and kernel 6 need 6 * 64 + 8 = 392 values.
    std::vector<float> weights(static_cast<std::size_t>(kernel * channels * channels + channels));
    // Repeats a fixed ramp from -0.08 to 0.08 every 17 values, so runs use identical weights.
    for (std::size_t i = 0; i < weights.size(); ++i)
        weights[i] = 0.01f * static_cast<float>(i % 17) - 0.08f;
    auto it = weights.begin();
    conv.set_weights_(it);
    conv.SetMaxBufferSize(block);
    // Rows are channels and columns are frames. The matrix is filled before timing starts and
    // reused by every iteration.
    const Eigen::MatrixXf input = Eigen::MatrixXf::Random(channels, block);

    for (auto _ : state)
    {
        conv.Process(input, block);
        benchmark::DoNotOptimize(conv.GetOutput().data());
        // Makes the compiler treat the output writes as observed, so the work cannot be optimised
        // away.
        benchmark::ClobberMemory();
    }
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * block, benchmark::Counter::kIsRate);
}
// The first shape looks back (6 - 1) * 101 = 505 frames, nearly a whole 512-frame block; the
// second looks back only 2.
BENCHMARK(BM_Conv1D)
    ->ArgNames({"channels", "kernel", "dilation", "block"})
    ->Args({8, 6, 101, 512})
    ->Args({8, 3, 1, 512})
    ->Args({16, 3, 8, 512});

void BM_Conv1x1(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    neural::Conv1x1 conv(channels, channels, true, 1);
    // A single channels x channels matrix plus the biases: 72 values for 8 channels, 272 for 16.
    std::vector<float> weights(static_cast<std::size_t>(channels * channels + channels), 0.01f);
    auto it = weights.begin();
    conv.set_weights_(it);
    conv.SetMaxBufferSize(block);
    const Eigen::MatrixXf input = Eigen::MatrixXf::Random(channels, block);

    for (auto _ : state)
    {
        conv.process_(input, block);
        benchmark::DoNotOptimize(conv.GetOutput().data());
        benchmark::ClobberMemory();
    }
    // Iterations times block gives frames, which kIsRate divides by the elapsed time.
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * block, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Conv1x1)->ArgNames({"channels", "block"})->Args({8, 512})->Args({16, 512});
} // namespace
