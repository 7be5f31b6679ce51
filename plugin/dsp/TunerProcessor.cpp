#include "TunerProcessor.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace
{
constexpr int kFrameSize = 1024;      // analysis frame, in analysis samples
constexpr int kFftOrder = 11;         // 2048 points: the frame and as many zeros, so r(tau) does not wrap
constexpr float kSignalThreshold = 0.0015f;
constexpr float kDifferenceThreshold = 0.22f;
constexpr float kMinimumConfidence = 0.45f;
constexpr float kConfirmConfidence = 0.62f;
constexpr double kHoldSeconds = 0.4;
constexpr float kSilentWindowEnergy = 1e-10f; // about -130 dB over the frame
constexpr double kPi = 3.14159265358979323846;
// An analysis is done within the blocks of its first this many samples (within the block that
// begins it when that is as long).
constexpr int kAnalysisSpreadSamples = 256;

constexpr std::memory_order relaxed = std::memory_order_relaxed;

// Marks the published fields as being written for as long as it lives; only the audio thread
// writes them, and it never waits for the reader.
class PublishScope
{
public:
    explicit PublishScope(std::atomic<unsigned>& sequence) : sequence(sequence)
    {
        sequence.store(sequence.load(relaxed) + 1, relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    ~PublishScope() { sequence.store(sequence.load(relaxed) + 1, std::memory_order_release); }
    PublishScope(const PublishScope&) = delete;
    PublishScope& operator=(const PublishScope&) = delete;

private:
    std::atomic<unsigned>& sequence;
};
} // namespace

TunerProcessor::Fft::Fft(int order) : order(order), size(1 << order), twiddles(static_cast<std::size_t>(size / 2)), bitReversed(static_cast<std::size_t>(size))
{
    for (int i = 0; i < size / 2; ++i)
        twiddles[static_cast<std::size_t>(i)] = std::polar(1.0f, static_cast<float>(-2.0 * kPi * i / size));
    for (int i = 0; i < size; ++i)
    {
        int reversed = 0;
        for (int bit = 0; bit < order; ++bit)
            if (i & (1 << bit))
                reversed |= 1 << (order - 1 - bit);
        bitReversed[static_cast<std::size_t>(i)] = reversed;
    }
}

void TunerProcessor::Fft::reorder(std::complex<float>* data) const
{
    for (int i = 0; i < size; ++i)
    {
        const int j = bitReversed[static_cast<std::size_t>(i)];
        if (i < j)
            std::swap(data[i], data[j]);
    }
}

void TunerProcessor::Fft::performStage(std::complex<float>* data, bool inverse, int stage) const
{
    // On the real and imaginary parts, which a complex array may be read as: the complex product
    // checks its result for NaN to recover infinities, which keeps the loop from being vectorised
    // and can compile to a call into the runtime library for every butterfly.
    auto* values = reinterpret_cast<float*>(data);
    const auto* factors = reinterpret_cast<const float*>(twiddles.data());
    const float sign = inverse ? -1.0f : 1.0f;
    const int half = 1 << stage;
    const int stride = size / (2 * half);
    for (int start = 0; start < size; start += 2 * half)
        for (int k = 0; k < half; ++k)
        {
            float* even = values + 2 * (start + k);
            float* odd = values + 2 * (start + k + half);
            const float wr = factors[2 * k * stride];
            const float wi = sign * factors[2 * k * stride + 1];
            const float productRe = wr * odd[0] - wi * odd[1];
            const float productIm = wr * odd[1] + wi * odd[0];
            odd[0] = even[0] - productRe;
            odd[1] = even[1] - productIm;
            even[0] += productRe;
            even[1] += productIm;
        }
}

void TunerProcessor::prepare(double newSampleRate)
{
    sampleRate = newSampleRate;
    decimation = std::max(2, static_cast<int>(std::floor(sampleRate / 22050.0)));
    // The longest period searched, 40 Hz, capped at half the frame so that at least 512 sample
    // pairs are compared. At 48 kHz, 24000 / 40 = 600 is cut to 512, a lowest pitch near 46.9 Hz.
    maxLag = static_cast<int>(std::min(std::trunc(sampleRate / decimation / 40.0), 512.0));
    maxLag = std::max(maxLag, 0);
    hopSize = 1280 * decimation; // 2560 at 44.1 and 48 kHz: the same time between analyses

    const auto sr = static_cast<float>(sampleRate);
    highPassCoeff = 1.0f / (125.66371f / sr + 1.0f);
    lowPassCoeff = 2513.2742f / (sr + 2513.2742f);

    ring.assign(static_cast<std::size_t>(kFrameSize * decimation), 0.0f);
    frame.assign(kFrameSize, 0.0f);
    difference.assign(static_cast<std::size_t>(maxLag + 1), 0.0f);
    fftBuffer.assign(static_cast<std::size_t>(1 << kFftOrder), {0.0f, 0.0f});
    energyPrefix.assign(kFrameSize + 1, 0.0f);
    if (!fft)
        fft = std::make_unique<Fft>(kFftOrder);

    reset();
}

void TunerProcessor::reset()
{
    writeIndex = 0;
    filled = 0;
    samplesSinceAnalysis = 0;
    analysisStep = 0;
    smoothedCents = 0.0f;
    highPassLastInput = highPassLastOutput = lowPass1 = lowPass2 = 0.0f;
    meanSquare = 0.0f;
    candidateNote = -1;
    candidateCount = 0;
    lastResult = Result{};
    holdElapsed = kHoldSeconds;

    const PublishScope publishing(publishSequence);
    const Result defaults;
    hasSignal.store(defaults.hasSignal, relaxed);
    hasPitch.store(defaults.hasPitch, relaxed);
    isHeld.store(defaults.isHeld, relaxed);
    frequencyHz.store(defaults.frequencyHz, relaxed);
    midiNote.store(defaults.midiNote, relaxed);
    cents.store(defaults.cents, relaxed);
    confidence.store(defaults.confidence, relaxed);
    level.store(defaults.level, relaxed);
}

void TunerProcessor::processChannels(const float* first, const float* second, int n)
{
    if (ring.empty() || first == nullptr || n <= 0)
        return;
    const PublishScope publishing(publishSequence);

    const auto sampleAt = [first, second](int i) { return second != nullptr ? (first[i] + second[i]) * 0.5f : first[i]; };

    const double dt = n / sampleRate;
    holdElapsed += dt;

    float sumSquares = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        const float x = sampleAt(i);
        sumSquares += x * x;
    }
    const float blockMeanSquare = sumSquares / static_cast<float>(n);
    const float a = std::exp(static_cast<float>(dt) / -0.05f);
    meanSquare = a * meanSquare + (1.0f - a) * blockMeanSquare;
    const float blockLevel = std::sqrt(meanSquare);
    level.store(blockLevel, relaxed);
    hasSignal.store(blockLevel >= kSignalThreshold, relaxed);

    if (blockLevel < kSignalThreshold)
    {
        analysisStep = 0; // the signal it analyses has stopped: its reading would come late
        publishHeldOrNothing();
        return;
    }

    const int ringSize = static_cast<int>(ring.size());
    for (int i = 0; i < n; ++i)
    {
        const float x = sampleAt(i);
        const float hp = (highPassLastOutput + x - highPassLastInput) * highPassCoeff;
        highPassLastInput = x;
        highPassLastOutput = hp;
        lowPass1 = hp * lowPassCoeff + lowPass1 * (1.0f - lowPassCoeff);
        lowPass2 = lowPass1 * lowPassCoeff + (1.0f - lowPassCoeff) * lowPass2;
        ring[static_cast<std::size_t>(writeIndex)] = lowPass2;
        writeIndex = (writeIndex + 1) % ringSize;
    }

    const long long total = static_cast<long long>(filled) + n;
    filled = static_cast<int>(std::min<long long>(total, ringSize));
    samplesSinceAnalysis = static_cast<int>(std::min<long long>(static_cast<long long>(samplesSinceAnalysis) + n, 1 << 30));
    // Steps of an analysis: the beginning, each stage of the two transforms, the power spectrum
    // and the decision.
    const long long steps = 2LL * fft->getOrder() + 3;
    int budget = static_cast<int>((steps * n + kAnalysisSpreadSamples - 1) / kAnalysisSpreadSamples);
    if (analysisStep == 0)
    {
        if (samplesSinceAnalysis < hopSize || total < ringSize)
        {
            publishHeldOrNothing();
            return;
        }
        if (!beginAnalysis(blockLevel))
            return;
        --budget;
    }
    if (!continueAnalysis(budget))
        publishHeldOrNothing();
}

// Takes the frame and prepares the first transform; false (with the block's reading published)
// when the frame is silent and no analysis follows.
bool TunerProcessor::beginAnalysis(float blockLevel)
{
    samplesSinceAnalysis = 0;
    const int ringSize = static_cast<int>(ring.size());

    // The last window, oldest first, every decimation-th sample (the 400 Hz low-pass band-limits it).
    energyPrefix[0] = 0.0f;
    for (int i = 0; i < kFrameSize; ++i)
    {
        const float x = ring[static_cast<std::size_t>((writeIndex + decimation * i) % ringSize)];
        frame[static_cast<std::size_t>(i)] = x;
        energyPrefix[static_cast<std::size_t>(i + 1)] = energyPrefix[static_cast<std::size_t>(i)] + x * x;
    }
    const float energy = energyPrefix[kFrameSize];
    // A window of mere filter tails (the signal has stopped but the smoothed level has not yet
    // fallen) has no pitch; unless denormals are flushed its difference function is rounding noise
    // that can pass for a new note and keep re-holding the old one.
    if (energy < kSilentWindowEnergy)
    {
        publishHeldOrNothing();
        return false;
    }

    // Autocorrelation through the power spectrum of the zero-padded frame.
    std::fill(fftBuffer.begin(), fftBuffer.end(), std::complex<float>{0.0f, 0.0f});
    for (int i = 0; i < kFrameSize; ++i)
        fftBuffer[static_cast<std::size_t>(i)] = {frame[static_cast<std::size_t>(i)], 0.0f};
    fft->reorder(fftBuffer.data());
    analysisStep = 1;
    analysisLevel = blockLevel;
    return true;
}

// Runs up to `steps` steps of the running analysis; true once it has ended and published.
bool TunerProcessor::continueAnalysis(int steps)
{
    const int order = fft->getOrder();
    for (; steps > 0; --steps, ++analysisStep)
    {
        if (analysisStep <= order)
        {
            fft->performStage(fftBuffer.data(), false, analysisStep - 1);
        }
        else if (analysisStep == order + 1)
        {
            for (auto& bin : fftBuffer)
                bin = {std::norm(bin), 0.0f};
            fft->reorder(fftBuffer.data());
        }
        else if (analysisStep <= 2 * order + 1)
        {
            fft->performStage(fftBuffer.data(), true, analysisStep - order - 2);
        }
        else
        {
            analysisStep = 0;
            decide(analysisLevel);
            return true;
        }
    }
    return false;
}

void TunerProcessor::decide(float blockLevel)
{
    const float energy = energyPrefix[kFrameSize];
    const auto r = [this](int tau) { return fftBuffer[static_cast<std::size_t>(tau)].real(); };
    const float scale = r(0) > 0.0f ? energy / r(0) : 0.0f;

    // Difference function, then its cumulative-mean normalisation.
    difference[0] = 1.0f;
    float runningSum = 0.0f;
    for (int tau = 1; tau <= maxLag; ++tau)
    {
        const float d = energy - energyPrefix[static_cast<std::size_t>(tau)] + energyPrefix[static_cast<std::size_t>(kFrameSize - tau)]
                        - 2.0f * scale * r(tau);
        runningSum += d;
        difference[static_cast<std::size_t>(tau)] = runningSum > 0.0f ? d * static_cast<float>(tau) / runningSum : 1.0f;
    }
    if (maxLag <= 1)
    {
        publishHeldOrNothing();
        return;
    }

    const auto dn = [this](int tau) { return difference[static_cast<std::size_t>(tau)]; };
    int tau = 2;
    while (tau <= maxLag && !(dn(tau) < kDifferenceThreshold))
        ++tau;
    while (tau < maxLag && dn(tau + 1) < dn(tau))
        ++tau;
    // No dip below the threshold, or one still falling at the longest lag (a string below the
    // range, whose period lies beyond it): the longest lag would read as a note nobody plays.
    if (tau >= maxLag)
    {
        publishHeldOrNothing();
        return;
    }

    float lag = static_cast<float>(tau);
    const float y0 = dn(tau - 1);
    const float y1 = dn(tau);
    const float y2 = dn(tau + 1);
    const float den = 2.0f * (2.0f * y1 - y2 - y0);
    if (std::fabs(den) > 1e-6f)
        lag = static_cast<float>(tau) + (y2 - y0) / den;
    const float c = 1.0f - dn(tau);
    confidence.store(c, relaxed);
    const float hz = static_cast<float>(sampleRate / decimation) / lag;
    if (!(hz > 0.0f) || c < kMinimumConfidence)
    {
        publishHeldOrNothing();
        return;
    }

    const float ref = referenceHz.load(relaxed);
    const int note = std::clamp(static_cast<int>(std::lround(12.0f * std::log2(hz / ref) + 69.0f)), 0, 127);

    // While the last reading is still on display (fresh or held), a new note must confirm itself
    // against it and the same note smooths its cents with it. Once it has dropped, a pluck is read
    // afresh: the dead note must not come back, nor the cents be pulled towards zero.
    const bool readingShown = lastResult.hasPitch && holdElapsed < kHoldSeconds;
    if (readingShown && note != lastResult.midiNote)
    {
        // A change of note shows only after two confident sightings.
        if (c >= kConfirmConfidence)
        {
            if (note == candidateNote)
                ++candidateCount;
            else
            {
                candidateNote = note;
                candidateCount = 1;
            }
        }
        if (candidateCount < 2)
        {
            holdElapsed = 0.0;
            publishHeldOrNothing();
            return;
        }
    }

    float noteCents = 1200.0f * std::log2(hz / (std::pow(2.0f, static_cast<float>(note - 69) / 12.0f) * ref));
    if (readingShown && note == lastResult.midiNote)
        noteCents = 0.18f * noteCents + 0.82f * smoothedCents;
    smoothedCents = noteCents;
    candidateNote = -1;
    candidateCount = 0;
    lastResult = Result{true, true, false, hz, note, noteCents, c, blockLevel, ref};
    holdElapsed = 0.0;

    hasPitch.store(true, relaxed);
    isHeld.store(false, relaxed);
    frequencyHz.store(hz, relaxed);
    midiNote.store(note, relaxed);
    cents.store(noteCents, relaxed);
}

// Called when a block brings no new pitch. During the hold it also forces hasSignal to true,
// overriding what processChannels has just stored, while level stays live.
void TunerProcessor::publishHeldOrNothing()
{
    if (holdElapsed < kHoldSeconds && lastResult.hasPitch)
    {
        hasSignal.store(true, relaxed);
        hasPitch.store(true, relaxed);
        isHeld.store(true, relaxed);
        frequencyHz.store(lastResult.frequencyHz, relaxed);
        midiNote.store(lastResult.midiNote, relaxed);
        cents.store(lastResult.cents, relaxed);
        confidence.store(lastResult.confidence, relaxed);
        return;
    }
    hasPitch.store(false, relaxed);
    isHeld.store(false, relaxed);
    frequencyHz.store(0.0f, relaxed);
    midiNote.store(-1, relaxed);
    smoothedCents *= 0.9f;
    cents.store(smoothedCents, relaxed);
    confidence.store(0.0f, relaxed);
}

TunerProcessor::Result TunerProcessor::getResult() const
{
    Result result;
    for (;;)
    {
        const unsigned before = publishSequence.load(std::memory_order_acquire);
        if ((before & 1u) == 0)
        {
            result.hasSignal = hasSignal.load(relaxed);
            result.hasPitch = hasPitch.load(relaxed);
            result.isHeld = isHeld.load(relaxed);
            result.frequencyHz = frequencyHz.load(relaxed);
            result.midiNote = midiNote.load(relaxed);
            result.cents = cents.load(relaxed);
            result.confidence = confidence.load(relaxed);
            result.level = level.load(relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (publishSequence.load(relaxed) == before)
                break;
        }
        // A block is being published, for microseconds: let the audio thread finish it.
        std::this_thread::yield();
    }
    result.referenceHz = referenceHz.load(relaxed);
    return result;
}

// Gives the pitch class without an octave: 45 % 12 = 9 is "A". Numbers outside 0 to 127, such as
// the -1 published for no pitch, give "?".
std::string TunerProcessor::midiNoteToName(int note)
{
    static const char* const names[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    if (note < 0 || note > 127)
        return "?";
    return names[note % 12];
}
