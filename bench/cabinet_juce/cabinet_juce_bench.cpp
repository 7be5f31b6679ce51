// juce::dsp::Convolution (uniform partitioned, zero latency) on the embedded amplifier 1 response,
// cut and scaled exactly as the cabinet convolver keeps it at 48 kHz, next to that convolver, in
// one run. Counters as in morvek_bench_plugin: x_realtime and rt_load.

#include "BinaryData.h"
#include "ImpulseResponse.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_dsp/juce_dsp.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

namespace
{
constexpr double kRate = 48000.0;
constexpr int kTaps = 8192;

// Takes channel 0 alone, as floats, and reports the file's own sample rate. The benchmarks hand
// over the embedded bytes and get back the type that dsp::ImpulseResponse is built from.
dsp::ImpulseResponse::IRData decodeWithJuce(const char* data, int size)
{
    juce::WavAudioFormat wav;
    // The false makes the stream read the caller's bytes in place, so they must outlive the
    // reader. The reader owns the stream, and the true has the stream deleted if no reader can be
    // made.
    std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(new juce::MemoryInputStream(data, static_cast<size_t>(size), false), true));
    juce::AudioBuffer<float> buffer(static_cast<int>(reader->numChannels), static_cast<int>(reader->lengthInSamples));
    reader->read(&buffer, 0, buffer.getNumSamples(), 0, true, true);
    dsp::ImpulseResponse::IRData ir;
    ir.samples.assign(buffer.getReadPointer(0), buffer.getReadPointer(0) + buffer.getNumSamples());
    ir.sampleRate = reader->sampleRate;
    return ir;
}

void setCounters(benchmark::State& state, int block)
{
    // Every iteration handles one block, so 1000 iterations of 64 frames count as 64000 / 48000 =
    // 1.33 s of audio.
    const double audioSeconds = static_cast<double>(state.iterations()) * block / kRate;
    state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    // kInvert turns audio seconds per second into its reciprocal: an x_realtime of 50 shows as an
    // rt_load of 0.02.
    state.counters["rt_load"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * block);
}

void BM_JuceConvolution48k(benchmark::State& state)
{
    const int block = static_cast<int>(state.range(0));
    const auto ir = decodeWithJuce(BinaryData::Vell_1_wav, BinaryData::Vell_1_wavSize);
    // Comes to about 0.1259 and goes into the samples themselves, because the convolution is
    // loaded with its own normalising off.
    const float gain = static_cast<float>(6042.841976612003 / kRate);
    juce::AudioBuffer<float> response(1, kTaps);
    // The decoded response must hold at least kTaps samples, as the index is not checked. Later
    // samples are dropped.
    for (int i = 0; i < kTaps; ++i)
        response.setSample(0, i, ir.samples[static_cast<size_t>(i)] * gain);

    juce::dsp::Convolution convolution;
    convolution.prepare({kRate, static_cast<juce::uint32>(block), 1});
    // Trim::no keeps all 8192 taps even if the ends are silent, and Normalise::no keeps the gain
    // applied above. Giving kRate here and in prepare() means no resampling.
    convolution.loadImpulseResponse(std::move(response), kRate, juce::dsp::Convolution::Stereo::no,
                                    juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::no);

    juce::AudioBuffer<float> buffer(1, block);
    // Processing replaces the buffer in place, so the sine is written afresh each time; otherwise
    // the output would be fed back in as input. The refill runs inside the timed loop and counts
    // towards the result.
    auto process = [&] {
        for (int i = 0; i < block; ++i)
            buffer.setSample(0, i, 0.5f * std::sin(0.01f * static_cast<float>(i)));
        juce::dsp::AudioBlock<float> audio(buffer);
        convolution.process(juce::dsp::ProcessContextReplacing<float>(audio));
    };
    // The response is installed from a background thread and cross-faded in: let that finish.
    for (int i = 0; i < 40; ++i)
    {
        // Sleeping gives the background thread time and processing moves the cross-fade on, so
        // both are needed. The 40 rounds wait at least 400 ms and run 800 blocks, about 1.07 s of
        // audio at 64 frames.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (int k = 0; k < 20; ++k)
            process();
    }
    for (auto _ : state)
    {
        process();
        benchmark::DoNotOptimize(buffer.getSample(0, block - 1));
    }
    setCounters(state, block);
}

void BM_CabinetConvolver48k(benchmark::State& state)
{
    const int block = static_cast<int>(state.range(0));
    dsp::ImpulseResponse cabinet(decodeWithJuce(BinaryData::Vell_1_wav, BinaryData::Vell_1_wavSize), kRate);
    // Both calls take the same block length that Process() is given later, and come before the
    // loop to keep this setup out of the timing.
    cabinet._PrepareBuffers(1, static_cast<size_t>(block));
    cabinet._ReserveHistory(static_cast<size_t>(block));
    std::vector<double> input(static_cast<size_t>(block));
    for (int i = 0; i < block; ++i)
        input[static_cast<size_t>(i)] = 0.5 * std::sin(0.01 * i);
    double* in = input.data();
    for (auto _ : state)
    {
        // The result comes back through the returned channel pointers, so the input is filled
        // once, outside the timed loop.
        double** out = cabinet.Process(&in, 1, static_cast<size_t>(block));
        benchmark::DoNotOptimize(out[0][block - 1]);
    }
    setCounters(state, block);
}
} // namespace

BENCHMARK(BM_CabinetConvolver48k)->Arg(64)->Arg(512);
BENCHMARK(BM_JuceConvolution48k)->Arg(64)->Arg(512);
