#include "BoostModelEngine.h"

#include <algorithm>
#include <cmath>

namespace
{
// The containers convert at most this many host samples per call; longer chunks are split by them.
constexpr int kResamplerBlockSize = 8192;
} // namespace

void BoostModelEngine::setModels(std::vector<std::shared_ptr<neural::DSP>> newModels, int newModelsPerAmp,
                                 double newNativeSampleRate, int index)
{
    models = std::move(newModels);
    modelsPerAmp = newModelsPerAmp;
    nativeSampleRate = newNativeSampleRate;
    requestedIndex.store(index, std::memory_order_relaxed);
    activeIndex = index;
    activeModel = (index >= 0 && index < static_cast<int>(models.size())) ? models[static_cast<std::size_t>(index)] : nullptr;
    previousModel = activeModel;
    clearCrossfade();
}

void BoostModelEngine::prepare(double newHostSampleRate, int newMaxBlockSize, int samplesPerBlock)
{
    hostSampleRate = newHostSampleRate;
    maxBlockSize = newMaxBlockSize;

    activeResampler.Reset(hostSampleRate, kResamplerBlockSize);
    previousResampler.Reset(hostSampleRate, kResamplerBlockSize);

    crossfadeSamples = std::max(1, static_cast<int>(0.2 * hostSampleRate));

    // Bilinear one-pole low-pass at 3 kHz (the constant is 3000 x pi).
    const auto g = static_cast<float>(std::tan(9424.77796076938 / hostSampleRate));
    lowpassB0 = g / (1.0f + g);
    lowpassB1 = g / (1.0f + g);
    lowpassA1 = (g - 1.0f) / (1.0f + g);

    clearCrossfade();
    firstBlockPending = true;
    // Every capture is reset below: none is left to settle.
    settlingModel.reset();
    settlingFrames = 0;
    silence.assign(static_cast<std::size_t>(std::max(maxBlockSize, 0)), 0.0);

    // Never shorter than a chunk, or the crossfade would write past it.
    previousOutput.resize(static_cast<std::size_t>(std::max({samplesPerBlock, maxBlockSize, kResamplerBlockSize})));

    const int captureBlockSize = hostSampleRate == nativeSampleRate
                                     ? maxBlockSize
                                     : static_cast<int>(std::ceil(maxBlockSize * nativeSampleRate / hostSampleRate)) + 16;
    for (const auto& model : models)
        if (model)
            model->Reset(nativeSampleRate, captureBlockSize);
}

int BoostModelEngine::latencySamples() const
{
    // A NaN rate compares unequal too.
    return hostSampleRate != nativeSampleRate ? activeResampler.latency : 0;
}

void BoostModelEngine::process(double* input, double* output, int numFrames)
{
    if (numFrames <= 0)
        return;
    if (maxBlockSize <= 0)
    {
        // Not prepared: no capture is reset and no buffer is sized yet.
        std::copy(input, input + numFrames, output);
        return;
    }
    if (numFrames > maxBlockSize)
    {
        // Longer than prepared for: in pieces, so neither the crossfade buffer nor a capture's
        // announced block is exceeded.
        for (int start = 0; start < numFrames; start += maxBlockSize)
            process(input + start, output + start, std::min(maxBlockSize, numFrames - start));
        return;
    }

    // A request during a crossfade waits for its end: restarting from the capture being faded in
    // would drop the outgoing capture's share of the blend at once, a click when the two differ
    // (an amplifier switched and switched back). The latest request is taken then.
    const int requested = requestedIndex.load(std::memory_order_relaxed);
    if (requested != activeIndex && !crossfading && settlingFrames == 0)
    {
        const bool inBank = requested >= 0 && requested < static_cast<int>(models.size());
        const std::shared_ptr<neural::DSP>& candidate = inBank ? models[static_cast<std::size_t>(requested)] : nullptr;
        if (candidate != activeModel && firstBlockPending)
        {
            // Every capture was reset by prepare and nothing has been heard since: start on it.
            activeModel = candidate;
            previousModel = activeModel;
            clearCrossfade();
        }
        else if (candidate != activeModel)
        {
            // Copies and releases of shared handles only: the bank keeps every capture alive.
            previousModel = activeModel;
            activeModel = candidate;
            // The outgoing capture keeps running on its own resampler history.
            activeResampler.swap(previousResampler);
            crossfadePosition = 0;
            lowpassX1 = lowpassY1 = 0.0f;
            crossfading = true;
        }
        activeIndex = requested;
    }
    firstBlockPending = false;

    if (crossfading && (!activeModel || !previousModel || activeModel == previousModel))
    {
        clearCrossfade();
        previousModel = activeModel;
    }

    settle(numFrames);

    if (!activeModel)
    {
        std::copy(input, input + numFrames, output);
        return;
    }

    runModel(activeModel, activeResampler, input, output, numFrames);

    if (!crossfading)
        return;

    runModel(previousModel, previousResampler, input, previousOutput.data(), numFrames);
    bool ended = false;
    for (int i = 0; i < numFrames; ++i)
    {
        const float a = static_cast<float>(crossfadePosition) / static_cast<float>(crossfadeSamples);
        const auto blend = static_cast<float>(static_cast<double>(a) * output[i]
                                              + static_cast<double>(1.0f - a) * previousOutput[static_cast<std::size_t>(i)]);
        // Start the filter settled on the signal: from a zero state its first output would be
        // a step down to lowpassB0 (about a sixth at 44.1 kHz) of the signal.
        if (crossfadePosition == 0)
            lowpassX1 = lowpassY1 = blend;
        const float y = (lowpassB0 * blend + lowpassB1 * lowpassX1) - lowpassA1 * lowpassY1;
        output[i] = static_cast<double>(a * blend + (1.0f - a) * y);
        lowpassX1 = blend;
        lowpassY1 = y;

        if (++crossfadePosition >= crossfadeSamples)
        {
            clearCrossfade();
            ended = true;
            break; // the rest of the chunk is the active capture alone
        }
    }
    if (ended)
    {
        settlingModel = previousModel;
        // The capture's own history and, when resampled, its resampler's, in host samples.
        const bool resampled = hostSampleRate != nativeSampleRate;
        settlingFrames = static_cast<int>(std::ceil(settlingModel->GetPrewarmSamples() * hostSampleRate / nativeSampleRate))
                         + (resampled ? previousResampler.latency : 0);
        previousModel = activeModel;
    }
}

void BoostModelEngine::settle(int numFrames)
{
    if (settlingFrames <= 0)
        return;
    const int frames = std::min(numFrames, settlingFrames);
    // Its output is not heard; the crossfade's buffer is free outside a crossfade.
    runModel(settlingModel, previousResampler, silence.data(), previousOutput.data(), frames);
    settlingFrames -= frames;
    if (settlingFrames == 0)
        settlingModel.reset(); // the bank keeps it alive
}

void BoostModelEngine::runModel(const std::shared_ptr<neural::DSP>& model, Resampler& resampler, double* input,
                                double* output, int numFrames)
{
    if (hostSampleRate == nativeSampleRate)
    {
        double* inputs[1] = {input};
        double* outputs[1] = {output};
        model->process(inputs, outputs, numFrames);
        return;
    }
    double* inputs[1] = {input};
    double* outputs[1] = {output};
    // Refers to the caller's handle: small enough for std::function to hold without allocating.
    resampler.ProcessBlock(inputs, outputs, numFrames,
                           [&model](double** in, double** out, int frames) { model->process(in, out, frames); });
}

void BoostModelEngine::clearCrossfade()
{
    crossfading = false;
    crossfadePosition = 0;
    lowpassX1 = lowpassY1 = 0.0f;
}
