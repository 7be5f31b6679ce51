#pragma once

// The cabinet convolver: a loudspeaker response brought to the host rate and run as a direct FIR
// over a float history of the input. Building allocates; processing blocks no larger than the
// reserved size does not.

#include <cstddef>
#include <vector>

#include <Eigen/Dense>

namespace dsp
{
// Owns the output buffers of a block processor.
class DSP
{
public:
    DSP() = default;
    virtual ~DSP();
    DSP(const DSP&) = delete;
    DSP& operator=(const DSP&) = delete;

    // Processes numFrames samples and returns one output pointer per channel, valid until the next call.
    virtual double** Process(double** inputs, size_t numChannels, size_t numFrames) = 0;
    // Sizes the outputs; reuses their capacity when neither count grows.
    virtual void _PrepareBuffers(size_t numChannels, size_t numFrames);

protected:
    std::vector<std::vector<double>> outputs;
    double** outputPointers = nullptr;
    size_t outputPointerCount = 0;
};

// Owns the input history: past samples followed by the block being processed, one contiguous run.
class History : public DSP
{
public:
    // Writes inputs[0] into the history at writePosition, rewinding first when the block would not fit.
    void _UpdateHistory(double** inputs, size_t numChannels, size_t numFrames);
    // Grows the history to 10 x max(numFrames, historyLength) zeros if it is smaller.
    void _ReserveHistory(size_t numFrames);
    void _CommitFrames(size_t numFrames) { writePosition += numFrames; }

protected:
    std::vector<float> historyBuffer;
    size_t historyLength = 0;
    size_t writePosition = 0;
};

class ImpulseResponse : public History
{
public:
    struct IRData
    {
        std::vector<float> samples;
        double sampleRate = 0.0;
    };

    // With `allowWideKernels` false the filter keeps to eight-lane vectors even where the processor
    // has sixteen; both give the same bits, so this only serves to compare them.
    ImpulseResponse(const IRData& irData, double sampleRate, bool allowWideKernels = true);

    // Whether the filter runs sixteen-lane vectors on this processor.
    bool usesWideKernels() const { return wideKernels; }

    double** Process(double** inputs, size_t numChannels, size_t numFrames) override;

protected:
    std::vector<float> responseSamples;
    double responseRate = 0.0;
    std::vector<float> rateMatched;
    double hostRate = 0.0;
    size_t maxTaps = 8192;
    Eigen::Matrix<float, -1, 1> taps;
    bool wideKernels = false;
    // With the sixteen-lane kernels: each whole block of eight taps twice over, on its own cache
    // line, so that a load puts it in both halves of a register.
    std::vector<float> wideTapStore;
    const float* wideTaps = nullptr;

private:
    void resampleResponse();
    // Writes numFrames outputs: output i is the taps' dot product with history[i .. i + taps - 1].
    void filter(const float* history, size_t numFrames, double* output) const;
};
} // namespace dsp
