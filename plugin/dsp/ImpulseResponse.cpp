#include "ImpulseResponse.h"

#include "CacheLine.h"

#include <algorithm>
#include <utility>
#include <cmath>
#include <stdexcept>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
// Sixteen-lane kernels are compiled for AVX-512 on their own and chosen where the processor has it.
#if defined(__GNUC__) && defined(__x86_64__)
#define MORVEK_CABINET_WIDE 1
#endif
#endif

namespace dsp
{
DSP::~DSP()
{
    delete[] outputPointers;
}

void DSP::_PrepareBuffers(size_t numChannels, size_t numFrames)
{
    const size_t previousChannels = outputs.size();
    const size_t previousFrames = outputs.empty() ? 0 : outputs[0].size();

    if (numChannels != previousChannels)
    {
        outputs.resize(numChannels);
        if (numChannels != outputPointerCount)
        {
            delete[] outputPointers;
            outputPointers = nullptr;
            outputPointers = new double*[numChannels];
            outputPointerCount = numChannels;
        }
    }
    if (numChannels == 0 || (numChannels == previousChannels && numFrames == previousFrames))
        return;
    for (auto& channel : outputs)
        channel.resize(numFrames, 0.0);
}

void History::_ReserveHistory(size_t numFrames)
{
    const size_t required = 10 * std::max(numFrames, historyLength);
    if (historyBuffer.size() >= required)
        return;
    historyBuffer.assign(required, 0.0f);
    writePosition = historyLength;
}

void History::_UpdateHistory(double** inputs, size_t numChannels, size_t numFrames)
{
    _ReserveHistory(numFrames);
    if (numChannels == 0)
        throw std::runtime_error("Zero channels?");

    if (writePosition + numFrames >= historyBuffer.size())
    {
        // The buffer holds at least ten windows, so the kept past never overlaps its new place.
        std::copy(historyBuffer.begin() + static_cast<std::ptrdiff_t>(writePosition - historyLength),
                  historyBuffer.begin() + static_cast<std::ptrdiff_t>(writePosition), historyBuffer.begin());
        writePosition = historyLength;
    }
    const double* input = inputs[0];
    float* target = historyBuffer.data() + writePosition;
    for (size_t i = 0; i < numFrames; ++i)
        target[i] = static_cast<float>(input[i]);
}

ImpulseResponse::ImpulseResponse(const IRData& irData, double sampleRate, bool allowWideKernels)
    : responseSamples(irData.samples), responseRate(irData.sampleRate), hostRate(sampleRate)
{
#ifdef MORVEK_CABINET_WIDE
    wideKernels = allowWideKernels && __builtin_cpu_supports("avx512f");
#else
    (void) allowWideKernels;
#endif
    if (hostRate == responseRate)
        rateMatched = responseSamples;
    else
        resampleResponse();

    const size_t tapCount = std::min(maxTaps, rateMatched.size());
    taps.resize(static_cast<Eigen::Index>(tapCount));
    const float gain = static_cast<float>(6042.841976612003 / hostRate); // -18 dB at 48 kHz
    for (size_t i = 0; i < tapCount; ++i)
        taps(static_cast<Eigen::Index>(tapCount - 1 - i)) = rateMatched[i] * gain;
    // An empty response keeps a history of nothing rather than wrapping the length below zero.
    historyLength = tapCount == 0 ? 0 : tapCount - 1;

    if (wideKernels)
    {
        // Each whole block of eight taps twice over, a cache line to a block.
        float* doubled = cacheLineStart(wideTapStore, 16 * (tapCount / 8));
        for (size_t b = 0; b < tapCount / 8; ++b)
            for (size_t k = 0; k < 8; ++k)
                doubled[16 * b + k] = doubled[16 * b + 8 + k] = taps(static_cast<Eigen::Index>(8 * b + k));
        wideTaps = doubled;
    }
}

void ImpulseResponse::resampleResponse()
{
    // Catmull-Rom interpolation over the response padded with a zero on either side.
    const size_t n = responseSamples.size();
    std::vector<float> padded(n + 2, 0.0f);
    std::copy(responseSamples.begin(), responseSamples.end(), padded.begin() + 1);
    const auto last = static_cast<long long>(padded.size() - 1);
    const auto at = [&](long long index) { return static_cast<double>(padded[static_cast<size_t>(std::clamp(index, 0LL, last))]); };

    const double inputPeriod = 1.0 / responseRate;
    const double outputPeriod = 1.0 / hostRate;
    const double end = static_cast<double>(n + 1) * inputPeriod;
    for (double t = inputPeriod; t < end;)
    {
        const auto index = static_cast<long long>(std::floor(t / inputPeriod));
        const double frac = (t - static_cast<double>(index) * inputPeriod) / inputPeriod;
        const double p0 = at(index - 1), p1 = at(index), p2 = at(index + 1), p3 = at(index + 2);
        const double value =
            p1 + 0.5 * frac * ((p2 - p0) + frac * ((2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) + frac * (3.0 * (p1 - p2) + p3 - p0)));
        rateMatched.push_back(static_cast<float>(value));

        // A host rate that does not move t forward (infinite, negative) would never end the loop.
        const double next = t + outputPeriod;
        if (next <= t)
            break;
        t = next;
    }
}

namespace
{
// Dot product of `count` taps with the history run starting at `window`, in single precision.
float windowDot(const float* taps, const float* window, size_t count)
{
    float sum = 0.0f;
    for (size_t k = 0; k < count; ++k)
        sum += taps[k] * window[k];
    return sum;
}

#if defined(__AVX2__) && defined(__FMA__)
// Every output is the sum of two partial sums, one over the tap blocks [0, h), one over
// [h, blocks), each from zero: twice the independent chains of multiply-adds, which the runs of
// sixteen need to keep both multiply-add pipes busy. h is even, so the second half's doubled taps
// and history lines start a whole cache line later and its windows keep the first half's phase.
constexpr size_t firstHalf(size_t blocks)
{
    return 2 * (blocks / 4);
}

// Sum of the eight lanes.
inline float laneSum(__m256 v)
{
    const __m128 quad = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pair = _mm_add_ps(quad, _mm_movehl_ps(quad, quad));
    return _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1)));
}

// Outputs o (acc[r]) and o + 8 (acc[r + 4]) for o = first + r, r = 0 .. 3, of a run of sixteen,
// over `blocks` whole tap blocks of eight: output o + 8 at block b reads the history vector that
// output o reads at block b + 1, so each history load serves two outputs and each tap load all eight.
inline void eightOfSixteen(const float* taps, const float* window, size_t blocks, __m256 (&acc)[8])
{
    __m256 ahead[4];
    for (int r = 0; r < 4; ++r)
    {
        acc[r] = acc[r + 4] = _mm256_setzero_ps();
        ahead[r] = _mm256_loadu_ps(window + r);
    }
    for (size_t b = 0; b < blocks; ++b)
    {
        const __m256 t = _mm256_loadu_ps(taps + 8 * b);
        const float* next = window + 8 * (b + 1);
        for (int r = 0; r < 4; ++r)
        {
            acc[r] = _mm256_fmadd_ps(t, ahead[r], acc[r]);
            ahead[r] = _mm256_loadu_ps(next + r);
            acc[r + 4] = _mm256_fmadd_ps(t, ahead[r], acc[r + 4]);
        }
    }
}

// The sums of outputs o and o + 8 for o = first .. first + 3 of a run of sixteen, the two halves of
// the tap blocks one after the other.
inline void firEightOfSixteen(const float* taps, const float* window, size_t blocks, float* sums)
{
    const size_t h = firstHalf(blocks);
    __m256 first[8], second[8];
    eightOfSixteen(taps, window, h, first);
    eightOfSixteen(taps + 8 * h, window + 8 * h, blocks - h, second);
    for (int r = 0; r < 4; ++r)
    {
        sums[r] = laneSum(_mm256_add_ps(first[r], second[r]));
        sums[r + 8] = laneSum(_mm256_add_ps(first[r + 4], second[r + 4]));
    }
}

#ifdef MORVEK_CABINET_WIDE
// Tap block b in both halves of a register, from the doubled taps (a cache line to a block): one
// load, where broadcasting the eight taps into both halves took a shuffle as well.
__attribute__((target("avx512f"))) inline __m512 tapBlock(const float* doubledTaps, size_t b)
{
    return _mm512_load_ps(doubledTaps + 16 * b);
}

// The halves of a register. The forms with a full mask and a given source are the plain
// instructions; GCC's plain forms take an uninitialised source and warn (so does its plain
// alignment of two registers, below).
template <int Half>
__attribute__((target("avx512f"))) inline __m256 half(__m512 v)
{
    return _mm256_castpd_ps(_mm512_mask_extractf64x4_pd(_mm256_setzero_pd(), 0xFF, _mm512_castps_pd(v), Half));
}

// The sums of a sixteen-lane run from the accumulators of its two halves: outputs o + 16k (low
// half) and o + 16k + 8 (high half) for accumulator [r][k], o = first + r.
template <int R, int K>
__attribute__((target("avx512f"))) inline void storeSums(const __m512 (&first)[R][K], const __m512 (&second)[R][K], float* sums)
{
    for (int r = 0; r < R; ++r)
        for (int k = 0; k < K; ++k)
        {
            const __m512 sum = _mm512_add_ps(first[r][k], second[r][k]);
            sums[r + 16 * k] = laneSum(half<0>(sum));
            sums[r + 16 * k + 8] = laneSum(half<1>(sum));
        }
}

// Outputs o + 16k (low half of acc[r][k]) and o + 16k + 8 (high half), k = 0 .. K - 1, for
// o = first .. first + R - 1 of a run of 16K, over `blocks` whole tap blocks of eight. Each half of
// an accumulator takes the same fused multiply-adds, in the same order, as the eight-lane
// accumulator of its output. Accumulator k at block b reads history vector b + 2k, so each
// 16-float load serves all K accumulators: it is loaded for the last one and kept in a ring of
// 2K - 2 until the first one has used it.
template <int R, int K>
__attribute__((target("avx512f"))) void wideRange(const float* doubledTaps, const float* window, size_t blocks, __m512 (&out)[R][K])
{
    static_assert(K >= 2, "with one accumulator per output pair no load is shared");
    constexpr int M = 2 * K - 2;
    // Local, where accumulating into `out` would store it at every step for fear it aliases the history.
    __m512 acc[R][K];
    __m512 ring[R][M];
    for (int r = 0; r < R; ++r)
    {
        for (int k = 0; k < K; ++k)
            acc[r][k] = _mm512_setzero_ps();
        for (int j = 0; j < M; ++j)
            ring[r][j] = _mm512_loadu_ps(window + r + 8 * j);
    }
    size_t b = 0;
    for (; b + M <= blocks; b += M)
    {
        // Slot u holds vector b + u; accumulator 0 uses it, then it is refilled with vector b + u + M.
#pragma GCC unroll 8
        for (int u = 0; u < M; ++u)
        {
            const __m512 t = tapBlock(doubledTaps, b + static_cast<size_t>(u));
            const float* fresh = window + 8 * (b + static_cast<size_t>(u + M));
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r)
            {
                acc[r][0] = _mm512_fmadd_ps(t, ring[r][u], acc[r][0]);
                ring[r][u] = _mm512_loadu_ps(fresh + r);
#pragma GCC unroll 8
                for (int k = 1; k < K; ++k)
                    acc[r][k] = _mm512_fmadd_ps(t, ring[r][(u + 2 * k) % M], acc[r][k]);
            }
        }
    }
    for (; b < blocks; ++b)
    {
        const __m512 t = tapBlock(doubledTaps, b);
        for (int r = 0; r < R; ++r)
            for (int k = 0; k < K; ++k)
                acc[r][k] = _mm512_fmadd_ps(t, _mm512_loadu_ps(window + r + 8 * (b + 2 * static_cast<size_t>(k))), acc[r][k]);
    }
    for (int r = 0; r < R; ++r)
        for (int k = 0; k < K; ++k)
            out[r][k] = acc[r][k];
}

// The sums of wideRange's outputs, to the bits of the eight-lane kernels: the two halves of the tap
// blocks one after the other, whose R x K accumulators (twelve, for half a run of 48) keep chains enough.
template <int R, int K>
__attribute__((target("avx512f"))) void firWide(const float* doubledTaps, const float* window, size_t blocks, float* sums)
{
    const size_t h = firstHalf(blocks);
    __m512 first[R][K], second[R][K];
    wideRange<R, K>(doubledTaps, window, h, first);
    wideRange<R, K>(doubledTaps + 16 * h, window + 8 * h, blocks - h, second);
    storeSums<R, K>(first, second, sums);
}

// Window S (0 .. 15) of a pair of tap blocks, from the windows q[k] that start 4k floats after
// the pair's first one. Each window feeds a single multiply-add; one off a cache line costs two
// loads, and one cut from two lines by a shuffle across the register costs the multiply-adds
// about as much. Loaded are only every fourth window (five per pair, the last the next pair's
// first), and the three between two of them are put together within each quarter of the register
// from those two, by shuffles that run beside the multiply-adds.
template <int S>
__attribute__((target("avx512f"), always_inline)) inline __m512 quarterWindow(const __m512 (&q)[5])
{
    constexpr int k = S / 4;
    constexpr int within = S % 4;
    if constexpr (within == 0)
        return q[k];
    else
    {
        const __m512 half = _mm512_shuffle_ps(q[k], q[k + 1], 0x4E);
        if constexpr (within == 2)
            return half;
        else if constexpr (within == 1)
            return _mm512_shuffle_ps(q[k], half, 0x99);
        else
            return _mm512_shuffle_ps(half, q[k + 1], 0x99);
    }
}

// One half of the tap blocks of a run of 16: the accumulators of outputs o (low half) and o + 8
// (high half) for o = 0 .. 7, as the eight-lane accumulators sum them. (One accumulator per output
// pair, in the shape storeSums takes.) Its last pair reads one float past the run's last window,
// which no window uses: the history always holds it, as it rewinds before a block would reach its end.
struct QuarterRange
{
    const float* taps; // doubled, from the range's first block on
    const float* window; // the first output's window at the range's first block
    __m512 acc[8][1];
    __m512 next; // the window two tap blocks on, loaded by the pair before

    __attribute__((target("avx512f"), always_inline)) inline QuarterRange(const float* doubledTaps, const float* firstWindow)
        : taps(doubledTaps), window(firstWindow)
    {
        for (auto& a : acc)
            a[0] = _mm512_setzero_ps();
        next = _mm512_loadu_ps(window);
    }

    // Tap block P of the pair (t) into the accumulators.
    template <int P, int... r>
    __attribute__((target("avx512f"), always_inline)) inline void step(__m512 t, const __m512 (&q)[5], std::integer_sequence<int, r...>)
    {
        const __m512 windows[8] = {quarterWindow<r + 8 * P>(q)...};
        ((acc[r][0] = _mm512_fmadd_ps(t, windows[r], acc[r][0])), ...);
    }

    // Tap blocks b and b + 1 (b even, each range's pairs in order).
    __attribute__((target("avx512f"), always_inline)) inline void pair(size_t b)
    {
        const float* at = window + 8 * b;
        const __m512 q[5] = {next, _mm512_loadu_ps(at + 4), _mm512_loadu_ps(at + 8), _mm512_loadu_ps(at + 12),
                             _mm512_loadu_ps(at + 16)};
        step<0>(tapBlock(taps, b), q, std::make_integer_sequence<int, 8>{});
        step<1>(tapBlock(taps, b + 1), q, std::make_integer_sequence<int, 8>{});
        next = q[4];
    }

    // The range's tap blocks from `b` (even, past the pairs so far) to `blocks`.
    __attribute__((target("avx512f"), always_inline)) inline void finish(size_t b, size_t blocks)
    {
        for (; b + 2 <= blocks; b += 2)
            pair(b);
        if (b < blocks)
        {
            const __m512 t = tapBlock(taps, b);
            for (int r = 0; r < 8; ++r)
                acc[r][0] = _mm512_fmadd_ps(t, _mm512_loadu_ps(window + r + 8 * b), acc[r][0]);
        }
    }
};

// The sums of a run of 16 whose first output's window starts at `window`, to the bits of the
// eight-lane kernels. Its two halves of the tap blocks run interleaved: sixteen chains of
// multiply-adds, where eight would leave their latency no slack.
__attribute__((target("avx512f"))) void firQuarters(const float* doubledTaps, const float* window, size_t blocks, float* sums)
{
    const size_t h = firstHalf(blocks);
    QuarterRange first(doubledTaps, window);
    QuarterRange second(doubledTaps + 16 * h, window + 8 * h);
    size_t b = 0;
    for (; b < h; b += 2)
    {
        first.pair(b);
        second.pair(b);
    }
    second.finish(b, blocks - h);
    storeSums<8, 1>(first.acc, second.acc, sums);
}
#endif

// One output over whole tap blocks, in the same order of additions as the runs of sixteen: the
// halves of the tap blocks in two interleaved chains.
inline float firOne(const float* taps, const float* window, size_t blocks)
{
    const size_t h = firstHalf(blocks);
    __m256 first = _mm256_setzero_ps(), second = _mm256_setzero_ps();
    size_t b = 0;
    for (; b < h; ++b)
    {
        first = _mm256_fmadd_ps(_mm256_loadu_ps(taps + 8 * b), _mm256_loadu_ps(window + 8 * b), first);
        second = _mm256_fmadd_ps(_mm256_loadu_ps(taps + 8 * (h + b)), _mm256_loadu_ps(window + 8 * (h + b)), second);
    }
    for (b = 2 * h; b < blocks; ++b)
        second = _mm256_fmadd_ps(_mm256_loadu_ps(taps + 8 * b), _mm256_loadu_ps(window + 8 * b), second);
    return laneSum(_mm256_add_ps(first, second));
}
#endif
} // namespace

void ImpulseResponse::filter(const float* history, size_t numFrames, double* output) const
{
    const size_t tapCount = static_cast<size_t>(taps.size());
    if (tapCount == 0)
    {
        std::fill(output, output + numFrames, 0.0);
        return;
    }
#if defined(__AVX2__) && defined(__FMA__)
    // Whole blocks of eight taps in vector registers, the last tapCount % 8 taps one by one. Every
    // output gets the same order of additions however the block is split: eight lane sums for each
    // half of the tap blocks (firstHalf), the halves added, the lanes summed, then the last taps. So
    // a host's block size never changes the result; the last run of sixteen may overlap the one
    // before it.
    const float* alignedTaps = taps.data();
    const size_t blocks = tapCount / 8;
    const size_t rest = tapCount - 8 * blocks;
    size_t i = 0;
    const auto finish = [&](size_t first, const float* sums, size_t count) {
        for (size_t r = 0; r < count; ++r)
        {
            const size_t frame = first + r;
            const float tail = windowDot(alignedTaps + 8 * blocks, history + frame + 8 * blocks, rest);
            output[frame] = static_cast<double>(sums[r] + tail);
        }
    };
    const auto runOfSixteen = [&](size_t first) {
        float sums[16];
        firEightOfSixteen(alignedTaps, history + first, blocks, sums);
        firEightOfSixteen(alignedTaps, history + first + 4, blocks, sums + 4);
        finish(first, sums, 16);
    };
#ifdef MORVEK_CABINET_WIDE
    // The sixteen-lane runs give each output the bits of the eight-lane ones, so they may take any
    // part of the block. Runs of 48 keep 24 outputs in registers per pass over the taps; what is
    // left goes to runs of 16, whose sixteen chains take less time than a run of 32 with eight.
    if (wideKernels)
    {
        float sums[48];
        for (; i + 48 <= numFrames; i += 48)
        {
            firWide<4, 3>(wideTaps, history + i, blocks, sums);
            firWide<4, 3>(wideTaps, history + i + 4, blocks, sums + 4);
            finish(i, sums, 48);
        }
    }
#endif
    const auto sixteen = [&](size_t first) {
#ifdef MORVEK_CABINET_WIDE
        float sums[16];
        if (wideKernels)
        {
            firQuarters(wideTaps, history + first, blocks, sums);
            finish(first, sums, 16);
            return;
        }
#endif
        runOfSixteen(first);
    };
    for (; i + 16 <= numFrames; i += 16)
        sixteen(i);
    if (i < numFrames && numFrames >= 16)
    {
        sixteen(numFrames - 16);
        i = numFrames;
    }
    for (; i < numFrames; ++i)
    {
        const float tail = windowDot(alignedTaps + 8 * blocks, history + i + 8 * blocks, rest);
        output[i] = static_cast<double>(firOne(alignedTaps, history + i, blocks) + tail);
    }
#else
    // Output i is the dot product of the taps with the window starting i samples later. Seen as the
    // rows of one matrix (consecutive columns one float apart), a chunk of outputs becomes a
    // matrix-vector product, which shares each load of the taps between several outputs.
    constexpr Eigen::Index chunk = 64;
    using Windows = Eigen::Map<const Eigen::Matrix<float, -1, -1>, Eigen::Unaligned, Eigen::OuterStride<>>;
    Eigen::Matrix<float, chunk, 1> sums;
    for (size_t start = 0; start < numFrames; start += chunk)
    {
        const auto count = static_cast<Eigen::Index>(std::min<size_t>(chunk, numFrames - start));
        const Windows windows(history + start, static_cast<Eigen::Index>(tapCount), count, Eigen::OuterStride<>(1));
        sums.head(count).noalias() = windows.transpose() * taps;
        for (Eigen::Index i = 0; i < count; ++i)
            output[start + static_cast<size_t>(i)] = static_cast<double>(sums(i));
    }
    (void) windowDot;
#endif
}

double** ImpulseResponse::Process(double** inputs, size_t numChannels, size_t numFrames)
{
    _PrepareBuffers(numChannels, numFrames);
    _UpdateHistory(inputs, numChannels, numFrames);

    filter(historyBuffer.data() + (writePosition - historyLength), numFrames, outputs[0].data());

    for (size_t c = 1; c < numChannels; ++c)
        std::copy(outputs[0].begin(), outputs[0].end(), outputs[c].begin());
    _CommitFrames(numFrames);
    for (size_t c = 0; c < numChannels; ++c)
        outputPointers[c] = outputs[c].data();
    return outputPointers;
}
} // namespace dsp
