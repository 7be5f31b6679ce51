#pragma once

// Runs a function that only works at one sample rate (the captures' 48 kHz, "encapsulated") inside
// a host running at another ("external"): the input is resampled to the encapsulated rate, the
// function runs, and its output is resampled back, with a fixed delay reported as `latency`.

#include "AntiAliasFilter.h"
#include "LanczosResampler.h"
#include "WDL_HeapBuf.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <utility>

namespace dsp
{
template <typename T, int NCHAN, int A>
class ResamplingContainer
{
    static_assert(NCHAN == 1, "the capture path is mono");

public:
    using Resampler = LanczosResampler<T, NCHAN, A>;
    using BlockFunction = std::function<void(T**, T**, int)>;

    explicit ResamplingContainer(double encapsulatedRate) : encapsulatedRate(encapsulatedRate) {}

    ResamplingContainer(const ResamplingContainer&) = delete;
    ResamplingContainer& operator=(const ResamplingContainer&) = delete;

    // Prepares for an external rate; blockSize is the longest piece ProcessBlock converts at once.
    void Reset(double sampleRate, int blockSize)
    {
        if (toEncapsulated && sampleRate == externalRate && blockSize == externalBlockLimit)
        {
            clearBuffers();
            antiAlias.Clear();
            antiAliasBack.Clear();
            toEncapsulated->ClearRing();
            fromEncapsulated->ClearRing();
            return;
        }
        if (!(sampleRate >= 1.0) || blockSize < 1)
            throw std::invalid_argument("ResamplingContainer: needs a sample rate of at least 1 Hz and a block size of at least 1");

        externalRate = sampleRate;
        externalPerEncapsulated = sampleRate / encapsulatedRate;
        encapsulatedPerExternal = encapsulatedRate / sampleRate;
        externalBlockLimit = blockSize;
        encapsulatedBlockLimit = static_cast<int>(std::ceil(externalBlockLimit / externalPerEncapsulated));

        toEncapsulated = std::make_unique<Resampler>(static_cast<float>(externalRate), static_cast<float>(encapsulatedRate));
        fromEncapsulated = std::make_unique<Resampler>(static_cast<float>(encapsulatedRate), static_cast<float>(externalRate));

        // Pre-population: enough silence in both resamplers that every ProcessBlock call yields
        // all of its samples from the first call on.
        const int encapsulatedNeeded = static_cast<int>(fromEncapsulated->InputNeededFor(1));
        prepopulation = static_cast<int>(toEncapsulated->InputNeededFor(encapsulatedNeeded));

        // The buffers also hold the pre-population, which can exceed a very small block size.
        const int externalSamples = std::max(externalBlockLimit, prepopulation);
        const int encapsulatedSamples = std::max(encapsulatedBlockLimit, encapsulatedNeeded);
        externalScratch.Resize(externalSamples * static_cast<int>(sizeof(T)), true);
        encapsulatedInput.Resize(encapsulatedSamples * static_cast<int>(sizeof(T)), true);
        encapsulatedOutput.Resize(encapsulatedSamples * static_cast<int>(sizeof(T)), true);
        pointTo(externalScratchPointers, externalScratch);
        pointTo(encapsulatedInputPointers, encapsulatedInput);
        pointTo(encapsulatedOutputPointers, encapsulatedOutput);
        std::fill_n(channel(externalScratchPointers), externalSamples, T(0));
        std::fill_n(channel(encapsulatedInputPointers), encapsulatedSamples, T(0));
        std::fill_n(channel(encapsulatedOutputPointers), encapsulatedSamples, T(0));

        toEncapsulated->WriteInput(channel(externalScratchPointers), prepopulation);
        const auto produced = toEncapsulated->ReadOutput(channel(encapsulatedInputPointers), encapsulatedNeeded);
        if (produced < static_cast<std::size_t>(encapsulatedNeeded))
            throw std::runtime_error("Didn't get enough samples required for pre-population!");
        fromEncapsulated->WriteInput(channel(encapsulatedInputPointers), encapsulatedNeeded);

        // Above the encapsulated rate, what lies above its Nyquist frequency is filtered out first:
        // flat to 3/8 of the encapsulated rate, at least 60 dB down (designed for 75) from 1/2 on.
        if (externalRate > encapsulatedRate)
            antiAlias.Design(externalRate, 0.375 * encapsulatedRate, 0.5 * encapsulatedRate, 75.0, externalBlockLimit);
        else
            antiAlias.Disable();

        // Below it, the same for what the encapsulated function adds above the external Nyquist
        // frequency (a capture's harmonics) on the way back down, where that folds below 20 kHz:
        // at 44.1 kHz and the rates near it only 20 kHz and above would fold, and nothing is added.
        if (externalRate < encapsulatedRate && externalRate - 0.5 * encapsulatedRate < kAudibleLimitHz)
            antiAliasBack.Design(encapsulatedRate, 0.375 * externalRate, 0.5 * externalRate, 75.0, encapsulatedBlockLimit);
        else
            antiAliasBack.Disable();

        // Besides the pre-population, each resampler lags by one of its own input samples (its
        // kernel is centred one sample behind the read position), and each anti-alias filter by
        // half its length: the true delay is that much longer, and hosts align tracks by it.
        latency = static_cast<int>(std::lround(prepopulation + 1.0 + toEncapsulated->InputSamplesPerOutput()
                                               + antiAliasBack.Delay() * externalPerEncapsulated))
                  + antiAlias.Delay();
    }

    // Converts numFrames samples of inputs[0] through func into outputs[0]. Longer runs than the
    // block size given to Reset are converted piece by piece, so no buffer is ever overrun.
    void ProcessBlock(T** inputs, T** outputs, int numFrames, BlockFunction func)
    {
        if (!toEncapsulated)
        {
            // Never reset: nothing to convert with (and no piece length to step by).
            std::fill_n(outputs[0], std::max(numFrames, 0), T(0));
            return;
        }
        for (int start = 0; start < numFrames; start += externalBlockLimit)
        {
            const int length = std::min(externalBlockLimit, numFrames - start);
            processPiece(inputs[0] + start, outputs[0] + start, length, func);
        }
    }

    // Exchanges the complete state (buffers, resamplers, figures) of two containers; nothing is
    // allocated, so it may run on the audio thread.
    void swap(ResamplingContainer& other) noexcept
    {
        externalScratch.swap(other.externalScratch);
        externalScratchPointers.swap(other.externalScratchPointers);
        encapsulatedInput.swap(other.encapsulatedInput);
        encapsulatedInputPointers.swap(other.encapsulatedInputPointers);
        encapsulatedOutput.swap(other.encapsulatedOutput);
        encapsulatedOutputPointers.swap(other.encapsulatedOutputPointers);
        std::swap(externalPerEncapsulated, other.externalPerEncapsulated);
        std::swap(encapsulatedPerExternal, other.encapsulatedPerExternal);
        std::swap(externalRate, other.externalRate);
        std::swap(externalBlockLimit, other.externalBlockLimit);
        std::swap(encapsulatedBlockLimit, other.encapsulatedBlockLimit);
        std::swap(latency, other.latency);
        std::swap(prepopulation, other.prepopulation);
        std::swap(encapsulatedRate, other.encapsulatedRate);
        std::swap(antiAlias, other.antiAlias);
        std::swap(antiAliasBack, other.antiAliasBack);
        std::swap(toEncapsulated, other.toEncapsulated);
        std::swap(fromEncapsulated, other.fromEncapsulated);
    }

    int GetEncapsulatedBlockLimit() const { return encapsulatedBlockLimit; }
    int GetPrepopulation() const { return prepopulation; }
    // Delay of the anti-alias filter in external samples (0 at or below the encapsulated rate).
    int GetAntiAliasDelay() const { return antiAlias.Delay(); }

    // Delay added, in external samples, rounded to the nearest sample; valid after Reset.
    int latency = 0;

private:
    static constexpr double kAudibleLimitHz = 20000.0;

    void processPiece(const T* input, T* output, int n, BlockFunction& func)
    {
        toEncapsulated->WriteInput(antiAlias.IsActive() ? antiAlias.Process(input, n) : input, n);
        if (toEncapsulated->InputNeededFor(1) == 0)
        {
            const int most = static_cast<int>(std::ceil(n / externalPerEncapsulated));
            T** encapsulatedIn = pointers(encapsulatedInputPointers);
            T** encapsulatedOut = pointers(encapsulatedOutputPointers);
            do
            {
                const auto got = toEncapsulated->ReadOutput(encapsulatedIn[0], most);
                if (got > static_cast<std::size_t>(most))
                    throw std::runtime_error("Got more encapsulated samples than the encapsulated DSP is prepared to handle!");
                const int k = static_cast<int>(got);
                func(encapsulatedIn, encapsulatedOut, k);
                fromEncapsulated->WriteInput(antiAliasBack.IsActive() ? antiAliasBack.Process(encapsulatedOut[0], k)
                                                                      : encapsulatedOut[0],
                                             k);
            } while (toEncapsulated->InputNeededFor(1) == 0);
        }

        const int yielded = static_cast<int>(fromEncapsulated->ReadOutput(output, n));
        if (yielded < n)
        {
            std::cerr << "Did not yield enough samples (" << yielded << ") to provide the required output buffer (expected"
                      << n << ")! Filling with last sample..." << std::endl;
            const T fill = yielded > 0 ? output[yielded - 1] : T(0);
            std::fill(output + yielded, output + n, fill);
        }
        toEncapsulated->RebasePhases();
        fromEncapsulated->RebasePhases();
    }

    void clearBuffers()
    {
        std::fill_n(channel(externalScratchPointers), externalBlockLimit, T(0));
        std::fill_n(channel(encapsulatedInputPointers), encapsulatedBlockLimit, T(0));
        std::fill_n(channel(encapsulatedOutputPointers), encapsulatedBlockLimit, T(0));
    }

    // Empties a pointer array (keeping its allocation) and appends the one channel of `buffer`.
    static void pointTo(WDL_HeapBuf& pointerArray, WDL_HeapBuf& buffer)
    {
        pointerArray.Resize(0, false);
        const int oldEnd = pointerArray.GetSize() & ~7;
        auto* bytes = static_cast<char*>(pointerArray.Resize(oldEnd + static_cast<int>(sizeof(T*)), false));
        *reinterpret_cast<T**>(bytes + oldEnd) = static_cast<T*>(buffer.Get());
    }

    static T** pointers(const WDL_HeapBuf& pointerArray) { return static_cast<T**>(pointerArray.Get()); }
    static T* channel(const WDL_HeapBuf& pointerArray) { return pointers(pointerArray)[0]; }

    WDL_HeapBuf externalScratch;
    WDL_HeapBuf externalScratchPointers;
    WDL_HeapBuf encapsulatedInput;
    WDL_HeapBuf encapsulatedInputPointers;
    WDL_HeapBuf encapsulatedOutput;
    WDL_HeapBuf encapsulatedOutputPointers;
    double externalPerEncapsulated = 0;
    double encapsulatedPerExternal = 0;
    double externalRate = 0;
    int externalBlockLimit = 0;
    int encapsulatedBlockLimit = 0;
    int prepopulation = 0; // external zeros written ahead of the signal
    double encapsulatedRate;
    AntiAliasFilter<T> antiAlias;     // only above the encapsulated rate
    AntiAliasFilter<T> antiAliasBack; // at the encapsulated rate, only well below it
    std::unique_ptr<Resampler> toEncapsulated;
    std::unique_ptr<Resampler> fromEncapsulated;
};
} // namespace dsp
