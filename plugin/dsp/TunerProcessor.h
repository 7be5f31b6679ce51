#pragma once

// The plug-in's pitch detector. It tracks the input level, band-limits the signal and, every hop of
// signal, runs a difference-function pitch analysis (autocorrelation by FFT, cumulative-mean
// normalisation, an absolute threshold, parabolic refinement) on a 1024-sample frame taken at about
// 22 to 24 kHz; in blocks shorter than 256 samples an analysis is shared among the blocks of its
// first 256. Each field of the reading is published through its own atomic for the editor.

#include <atomic>
#include <complex>
#include <memory>
#include <string>
#include <vector>

class TunerProcessor
{
public:
    struct Result
    {
        bool hasSignal = false;
        bool hasPitch = false;
        bool isHeld = false;
        float frequencyHz = 0.0f;
        int midiNote = -1;
        float cents = 0.0f;
        float confidence = 0.0f;
        float level = 0.0f;
        float referenceHz = 440.0f;
    };

    // In-place radix-2 complex transform, sized once; transforms allocate nothing.
    class Fft
    {
    public:
        explicit Fft(int order);
        int getSize() const { return size; }
        int getOrder() const { return order; }
        // A transform is reorder, then every stage from 0 to order - 1, so that its work can be
        // shared among blocks. Unscaled: the analysis normalises by the autocorrelation's zero lag.
        void reorder(std::complex<float>* data) const;
        void performStage(std::complex<float>* data, bool inverse, int stage) const;

    private:
        int order;
        int size;
        std::vector<std::complex<float>> twiddles;
        std::vector<int> bitReversed;
    };

    TunerProcessor() = default;
    TunerProcessor(const TunerProcessor&) = delete;
    TunerProcessor& operator=(const TunerProcessor&) = delete;

    // Sizes every buffer for the host rate and resets; runs on every host preparation.
    void prepare(double sampleRate);
    // Clears the analysis state and the published reading (not referenceHz).
    void reset();

    // One block of the host's input channels, before any gain: anything with getNumChannels(),
    // getNumSamples() and getReadPointer(channel), such as juce::AudioBuffer<float>.
    template <typename AudioBufferType>
    void processBlock(const AudioBufferType& buffer)
    {
        const int channels = buffer.getNumChannels();
        if (channels <= 0)
            return;
        processChannels(buffer.getReadPointer(0), channels > 1 ? buffer.getReadPointer(1) : nullptr,
                        buffer.getNumSamples());
    }

    // The same on raw channels: the analysed signal is the mean of both when `second` is given.
    void processChannels(const float* first, const float* second, int numSamples);

    // The reading of one block: waits out a block that is publishing rather than mix two readings
    // (a pitch without a note, one note's name with another's frequency).
    Result getResult() const;

    // Note name without octave, sharps only; "?" outside 0..127.
    static std::string midiNoteToName(int note);

    // Reference pitch of A4 in Hz, written by the editor and by state restore.
    std::atomic<float> referenceHz{440.0f};

private:
    // An analysis runs in steps: the frame and the first reordering, each transform stage, the
    // power spectrum with the second reordering, and the pitch decision. A block runs as many as
    // its length allows (all of them from 256 samples on), so that short blocks share the work.
    bool beginAnalysis(float level);
    bool continueAnalysis(int steps);
    void decide(float level);
    void publishHeldOrNothing();

    double sampleRate = 0.0;
    // Host samples per analysis sample: 2 up to 88.2 kHz, more above, so the analysis rate stays
    // near 22 to 24 kHz and the low E string (82.41 Hz) stays within the largest lag.
    int decimation = 2;
    int maxLag = 0;
    int hopSize = 2560;
    float highPassCoeff = 0.0f;
    float lowPassCoeff = 0.0f;
    float highPassLastInput = 0.0f;
    float highPassLastOutput = 0.0f;
    float lowPass1 = 0.0f;
    float lowPass2 = 0.0f;
    float meanSquare = 0.0f;
    std::vector<float> ring;
    int writeIndex = 0;
    int filled = 0;
    int samplesSinceAnalysis = 0;
    std::vector<float> frame;
    std::vector<float> difference;
    std::unique_ptr<Fft> fft;
    std::vector<std::complex<float>> fftBuffer;
    std::vector<float> energyPrefix;
    int analysisStep = 0; // the next step of the running analysis, 0 when none runs
    float analysisLevel = 0.0f; // the level of the block that began it
    float smoothedCents = 0.0f;
    int candidateNote = -1;
    int candidateCount = 0;
    Result lastResult;
    double holdElapsed = 0.4;

    // Odd while the audio thread publishes a reading, even once it is whole.
    std::atomic<unsigned> publishSequence{0};
    std::atomic<bool> hasSignal{false};
    std::atomic<bool> hasPitch{false};
    std::atomic<bool> isHeld{false};
    std::atomic<float> frequencyHz{0.0f};
    std::atomic<int> midiNote{-1};
    std::atomic<float> cents{0.0f};
    std::atomic<float> confidence{0.0f};
    std::atomic<float> level{0.0f};
};
