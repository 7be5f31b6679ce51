// The cabinet convolver at 48 kHz with the embedded amplifier 1 response (8192 taps kept).
// x_realtime: seconds of audio processed per second; peak_share: its multiply-add rate over the FMA
// peak measured around its loop. The framework's convolution on the same response is measured
// by morvek_bench_cabinet_juce.

#include "BinaryData.h"
#include "ImpulseResponse.h"
#include "Peak.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// The first channel of a 24-bit PCM WAVE file, walking its chunks.
dsp::ImpulseResponse::IRData decodeCabinet(const char* data, int size)
{
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    auto u32 = [&](size_t at) { return std::uint32_t(p[at]) | std::uint32_t(p[at + 1]) << 8 | std::uint32_t(p[at + 2]) << 16 | std::uint32_t(p[at + 3]) << 24; };
    dsp::ImpulseResponse::IRData ir;
    unsigned channels = 1;
    for (size_t pos = 12; pos + 8 <= static_cast<size_t>(size);)
    {
        const std::string id(data + pos, 4);
        const std::uint32_t length = u32(pos + 4);
        if (id == "fmt ")
        {
            channels = p[pos + 10] | (p[pos + 11] << 8);
            ir.sampleRate = u32(pos + 12);
        }
        else if (id == "data")
        {
            for (size_t at = pos + 8; at + 3 * channels <= pos + 8 + length; at += 3 * channels)
            {
                const auto v = static_cast<std::int32_t>(std::uint32_t(p[at]) << 8 | std::uint32_t(p[at + 1]) << 16 | std::uint32_t(p[at + 2]) << 24) >> 8;
                ir.samples.push_back(static_cast<float>(v / 8388608.0));
            }
        }
        pos += 8 + length + (length & 1u);
    }
    return ir;
}

void BM_CabinetConvolver48k(benchmark::State& state)
{
    const auto block = static_cast<size_t>(state.range(0));
    const auto ir = decodeCabinet(BinaryData::Vell_1_wav, BinaryData::Vell_1_wavSize);
    dsp::ImpulseResponse cabinet(ir, 48000.0);
    cabinet._PrepareBuffers(1, block);
    cabinet._ReserveHistory(block);

    std::vector<double> input(block);
    for (size_t i = 0; i < block; ++i)
        input[i] = 0.5 * std::sin(0.01 * static_cast<double>(i));
    double* in = input.data();
    const morvek_bench::NearbyPeak peak;
    for (auto _ : state)
    {
        double** out = cabinet.Process(&in, 1, block);
        benchmark::DoNotOptimize(out[0][block - 1]);
    }
    morvek_bench::setRealTimeCounter(state, static_cast<double>(block), 48000.0);
    // One multiply-add per tap and output.
    morvek_bench::setFlopCounters(state, 2.0 * 8192.0 * static_cast<double>(block), peak);
}
} // namespace

BENCHMARK(BM_CabinetConvolver48k)->Arg(16)->Arg(64)->Arg(256)->Arg(512)->Arg(2048)->Arg(4096);
