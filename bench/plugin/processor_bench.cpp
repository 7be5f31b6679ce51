// The processor as a host drives it: steady blocks and blocks during a capture crossfade (as a
// real-time factor and a share of the FMA peak), construction with all 38 captures and preparation in milliseconds, and the
// resident memory of one prepared instance.

#include <benchmark/benchmark.h>

#include <juce_events/juce_events.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <unistd.h>

#include "A2Flops.h"
#include "Peak.h"
#include "PluginProcessor.h"

namespace
{
void setParameter(EqAudioProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.apvts.getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

void fillGuitarLike(juce::AudioBuffer<float>& buffer, double rate, int64_t& position)
{
    for (int i = 0; i < buffer.getNumSamples(); ++i, ++position)
    {
        const double t = double(position) / rate;
        const float x = float(0.3 * std::exp(-5.0 * std::fmod(t, 0.5)) * std::sin(2.0 * juce::MathConstants<double>::pi * 110.0 * t));
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            buffer.setSample(c, i, x);
    }
}

double residentMegabytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Arithmetic of one host sample: the 8-channel capture's count at its 48 kHz (one more while
// captures crossfade) and the heard cabinet's 8192 taps at the host rate, two operations per
// multiply-add; the resampler's few products are left out.
double processorFlopsPerSample(double rate, bool crossfading)
{
    const double captureFlops = morvek_bench::a2FlopsPerFrame(8);
    constexpr double cabinetFlops = 2.0 * 8192.0;
    return (crossfading ? 2.0 : 1.0) * captureFlops * 48000.0 / rate + cabinetFlops;
}

// Args: sample rate, block size, crossfading (0 or 1).
void BM_ProcessBlock(benchmark::State& state)
{
    const double rate = double(state.range(0));
    const int block = int(state.range(1));
    const bool crossfading = state.range(2) != 0;
    EqAudioProcessor processor;
    processor.prepareToPlay(rate, block);
    // A second of input made beforehand and copied in block by block: pausing the timer around the
    // fill would cost two clock reads per block, a good share of a small block's time.
    juce::AudioBuffer<float> input(2, int(rate));
    int64_t position = 0;
    fillGuitarLike(input, rate, position);
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    // A request made during a crossfade, or while the capture faded out settles after it (0.13 s),
    // is taken when that ends. Three captures in turn, one every 0.15 s, leave one waiting that
    // differs from the capture faded in: two captures run all the time but for a block at each end.
    const float dialSettings[] = {30.0f, 50.0f, 70.0f};
    const int blocksPerSwitch = std::max(1, int(0.15 * rate) / block);
    int blocksDone = 0;
    int start = 0;
    int next = 0;
    const morvek_bench::NearbyPeak peak;
    for (auto _ : state)
    {
        if (start + block > input.getNumSamples())
            start = 0;
        for (int c = 0; c < 2; ++c)
            buffer.copyFrom(c, 0, input, c, start, block);
        start += block;
        if (crossfading && blocksDone++ % blocksPerSwitch == 0)
            setParameter(processor, "amp", dialSettings[next++ % 3]);
        processor.processBlock(buffer, midi);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
    }
    morvek_bench::setRealTimeCounter(state, block, rate);
    morvek_bench::setFlopCounters(state, processorFlopsPerSample(rate, crossfading) * block, peak);
}
BENCHMARK(BM_ProcessBlock)
    ->ArgNames({"rate", "block", "crossfade"})
    ->Args({48000, 128, 0})
    ->Args({48000, 16, 0})
    ->Args({44100, 128, 0})
    ->Args({48000, 128, 1})
    ->Args({44100, 128, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_Construct(benchmark::State& state)
{
    for (auto _ : state)
    {
        auto processor = std::make_unique<EqAudioProcessor>();
        benchmark::DoNotOptimize(processor.get());
        state.PauseTiming();
        processor.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Construct)->Unit(benchmark::kMillisecond)->Iterations(5);

// Args: sample rate, block size. Every capture is reset and prewarmed.
void BM_Prepare(benchmark::State& state)
{
    EqAudioProcessor processor;
    for (auto _ : state)
        processor.prepareToPlay(double(state.range(0)), int(state.range(1)));
}
BENCHMARK(BM_Prepare)
    ->ArgNames({"rate", "block"})
    ->Args({48000, 512})
    ->Args({44100, 512})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Resident memory one prepared instance adds, after a second of audio. Args: rate, block size.
void BM_InstanceMemory(benchmark::State& state)
{
    const double rate = double(state.range(0));
    const int block = int(state.range(1));
    double added = 0.0;
    for (auto _ : state)
    {
        const double before = residentMegabytes();
        auto processor = std::make_unique<EqAudioProcessor>();
        processor->prepareToPlay(rate, block);
        juce::AudioBuffer<float> buffer(2, block);
        juce::MidiBuffer midi;
        int64_t position = 0;
        for (int done = 0; done < int(rate); done += block)
        {
            fillGuitarLike(buffer, rate, position);
            processor->processBlock(buffer, midi);
        }
        added = residentMegabytes() - before;
        processor.reset();
    }
    state.counters["resident_MB"] = added;
}
BENCHMARK(BM_InstanceMemory)
    ->ArgNames({"rate", "block"})
    ->Args({48000, 512})
    ->Args({48000, 8192})
    ->Args({44100, 8192})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
} // namespace

// The parameter tree starts a timer, which wants a message manager: the initialiser lives in main,
// so it outlives every processor a benchmark built and goes before the framework's own statics.
int main(int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juceForBenchmarks;
    return morvek_bench::runBenchmarks(argc, argv);
}
