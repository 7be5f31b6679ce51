#pragma once

// Runs the amplifier captures: turns the requested capture index into the capture that is heard,
// runs it at its native rate (inside a resampling container when the host runs at another rate),
// and crossfades from the previous capture over 200 ms through a 3 kHz low-pass that fades out.

#include "ResamplingContainer.h"
#include "dsp.h"

#include <atomic>
#include <memory>
#include <vector>

class BoostModelEngine
{
public:
    // Fully qualified: with "using namespace juce" in effect, plain "dsp" would also name juce::dsp.
    using Resampler = ::dsp::ResamplingContainer<double, 1, 12>;

    BoostModelEngine() = default;
    BoostModelEngine(const BoostModelEngine&) = delete;
    BoostModelEngine& operator=(const BoostModelEngine&) = delete;

    // Called once by the processor's constructor; index selects the first capture heard.
    void setModels(std::vector<std::shared_ptr<neural::DSP>> models, int modelsPerAmp, double nativeSampleRate, int index);

    // Called while the host does not render; drops a running crossfade and resets every capture.
    void prepare(double hostSampleRate, int maxBlockSize, int samplesPerBlock);

    // Delay to report to the host: the resampler's when the host rate is not the captures' rate.
    int latencySamples() const;

    // One chunk of mono samples, 1 .. maxBlockSize frames; audio thread. A capture requested before
    // the first chunk after `prepare` is taken at once: no audio has been heard that a crossfade
    // would have to hide (a host restores a saved state, then prepares, then renders). One requested
    // while a crossfade runs is taken when it ends and the capture faded out has settled.
    void process(double* input, double* output, int numFrames);

    // True until the first chunk after `prepare` has been processed.
    bool awaitingFirstBlock() const noexcept { return firstBlockPending; }

    // Runs one capture on one chunk at the host rate.
    void runModel(const std::shared_ptr<neural::DSP>& model, Resampler& resampler, double* input, double* output,
                  int numFrames);

    int modelsPerAmp = 1;
    int crossfadeSamples = 9600;
    int crossfadePosition = 0;
    bool crossfading = false;
    float lowpassB0 = 0.0f;
    float lowpassB1 = 0.0f;
    float lowpassA1 = 0.0f;
    float lowpassX1 = 0.0f;
    float lowpassY1 = 0.0f;
    std::vector<std::shared_ptr<neural::DSP>> models;
    std::shared_ptr<neural::DSP> activeModel;
    // Equal to activeModel whenever no crossfade runs.
    std::shared_ptr<neural::DSP> previousModel;
    // The only member written from other threads (relaxed stores by the processor).
    std::atomic<int> requestedIndex{0};
    int activeIndex = 0;
    // Each container carries the resampler history of the capture running in it, so the two are
    // exchanged together with the captures when a crossfade starts.
    Resampler activeResampler{48000.0};
    Resampler previousResampler{48000.0};
    std::vector<double> previousOutput;
    double hostSampleRate = 48000.0;
    double nativeSampleRate = 48000.0;
    int maxBlockSize = 0;

private:
    bool firstBlockPending = true;

    // The capture faded out last, run on silence after its crossfade until its history holds
    // nothing but silence: left as it stopped, it would replay the end of what it last heard
    // when it is chosen again, even in silence. A new crossfade waits for this to end.
    std::shared_ptr<neural::DSP> settlingModel;
    int settlingFrames = 0;
    std::vector<double> silence;
    void settle(int numFrames);

    void clearCrossfade();
};
