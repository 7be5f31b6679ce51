// The resampling container around a pass-through function and the tuner, in real-time factor:
// seconds of audio handled per second of computing ("rtf", higher is better).
#include "ResamplingContainer.h"
#include "TunerProcessor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace
{
std::vector<float> tone(int length, double hz, double rate)
{
    std::vector<float> samples(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i)
        samples[static_cast<std::size_t>(i)] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * hz * i / rate));
    return samples;
}

void setRealTimeFactor(benchmark::State& state, int blockSize, double rate)
{
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * blockSize / rate,
                                               benchmark::Counter::kIsRate);
}

// Args: host rate, block size.
void BM_ResamplingContainerPassThrough(benchmark::State& state)
{
    const double rate = static_cast<double>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    auto container = std::make_unique<dsp::ResamplingContainer<double, 1, 12>>(48000.0);
    container->Reset(rate, 8192);
    std::vector<double> input(static_cast<std::size_t>(block));
    for (int i = 0; i < block; ++i)
        input[static_cast<std::size_t>(i)] = 0.3 * std::sin(2.0 * M_PI * 220.0 * i / rate);
    std::vector<double> output(input.size());
    const auto passThrough = [](double** in, double** out, int frames) { std::copy(in[0], in[0] + frames, out[0]); };

    for (auto _ : state)
    {
        double* inputs[1] = {input.data()};
        double* outputs[1] = {output.data()};
        container->ProcessBlock(inputs, outputs, block, passThrough);
        benchmark::DoNotOptimize(output.data());
    }
    setRealTimeFactor(state, block, rate);
}
BENCHMARK(BM_ResamplingContainerPassThrough)->Args({44100, 512})->Args({44100, 64})->Args({96000, 512});

struct MonoBlock
{
    const std::vector<float>* samples;
    int getNumChannels() const { return 1; }
    int getNumSamples() const { return static_cast<int>(samples->size()); }
    const float* getReadPointer(int) const { return samples->data(); }
};

// Args: host rate, block size. A steady tone, so every hop runs the full analysis.
void BM_TunerProcessBlock(benchmark::State& state)
{
    const double rate = static_cast<double>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    TunerProcessor tuner;
    tuner.prepare(rate);
    // Whole periods of 200 Hz at these rates, so the repeated block stays a steady tone.
    const auto samples = tone(block, 200.0, rate);
    const MonoBlock buffer{&samples};

    for (auto _ : state)
    {
        tuner.processBlock(buffer);
        benchmark::ClobberMemory();
    }
    setRealTimeFactor(state, block, rate);
}
BENCHMARK(BM_TunerProcessBlock)->Args({48000, 480})->Args({44100, 441})->Args({192000, 960});
} // namespace
