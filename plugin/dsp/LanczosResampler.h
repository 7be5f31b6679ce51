#pragma once

// Windowed-sinc (Lanczos, order A) sample-rate converter driven by integer phase counters, so a
// rational rate ratio never drifts. The kernel is tabulated once per process at 8192 positions
// per sample and read with linear interpolation between rows.

#include "CacheLine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <vector>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
// Eight outputs at a time in AVX-512 are compiled on their own and chosen where the processor has it.
#if defined(__GNUC__) && defined(__x86_64__)
#define MORVEK_RESAMPLER_WIDE 1
#endif
#endif

namespace dsp
{
template <typename T, int NCHAN, int A>
class LanczosResampler
{
    static_assert(NCHAN == 1, "the capture path is mono");
    static_assert(A > 0, "the kernel needs at least one lobe");
    static_assert((2 * A) % 8 == 0, "the stored-phase sum takes the taps eight at a time");

public:
    static constexpr int kTablePoints = 8192;
    static constexpr int kFilterWidth = 2 * A;
    static constexpr int kBufferSize = 131072; // one half of the mirrored ring
    static constexpr int kBufferMask = kBufferSize - 1;

    // Most read phases whose coefficients are kept per instance (24 doubles each): every common
    // pair of rates has at most a few hundred; a ratio of two odd rates may have tens of thousands,
    // and then the kernel is interpolated for every output instead.
    static constexpr std::int64_t kMaxPhaseTablePhases = 4096;

    // `usePhaseTable` false always interpolates the kernel (the same arithmetic, for comparison);
    // `allowWideKernels` false reads one output at a time even where the processor could take
    // eight (the same bits, for comparison).
    LanczosResampler(float inputRate, float outputRate, bool usePhaseTable = true, bool allowWideKernels = true)
        : inputRate(inputRate), outputRate(outputRate)
    {
#ifdef MORVEK_RESAMPLER_WIDE
        wideKernels = std::is_same_v<T, double> && allowWideKernels && __builtin_cpu_supports("avx512f");
#else
        (void) allowWideKernels;
#endif
        SetPhases();
        ClearRing();
        buildTablesOnce();
        if (usePhaseTable && phaseUnit <= kMaxPhaseTablePhases)
            buildPhaseTable();
    }

    // Whether stored-phase outputs are read eight at a time on this processor.
    bool UsesWideKernels() const noexcept { return wideKernels && UsesPhaseTable(); }

    bool UsesPhaseTable() const noexcept { return !phaseCoefficients.empty(); }

    LanczosResampler(const LanczosResampler&) = delete;
    LanczosResampler& operator=(const LanczosResampler&) = delete;

    void WriteInput(const T* samples, int count)
    {
        // Into the ring and its mirror, in the runs up to the ring's end and from its start.
        int written = 0;
        while (written < count)
        {
            const int run = std::min(count - written, kBufferSize - writeIndex);
            std::copy(samples + written, samples + written + run, ring + writeIndex);
            std::copy(samples + written, samples + written + run, ring + writeIndex + kBufferSize);
            writeIndex = (writeIndex + run) & kBufferMask;
            written += run;
        }
        inputPhase += static_cast<std::int64_t>(count) * inputPhaseStep;
    }

    // Further input samples needed before `outputs` more output samples can be read; 0 when
    // enough input is present.
    std::size_t InputNeededFor(int outputs) const
    {
        const std::int64_t ahead = inputPhase - (outputPhase + static_cast<std::int64_t>(outputs) * outputPhaseStep);
        const double needed = (A + 1) - static_cast<double>(ahead) / static_cast<double>(phaseUnit) + 1;
        return needed > 0 ? static_cast<std::size_t>(needed) : 0;
    }

    // Reads up to `count` samples; an output is only produced while more than A + 1 input samples
    // lie ahead of its position, so the window never reaches unwritten input.
    std::size_t ReadOutput(T* out, int count)
    {
        T* outputs[1] = {out};
        int produced = 0;
        if (UsesPhaseTable())
        {
#ifdef MORVEK_RESAMPLER_WIDE
            if constexpr (std::is_same_v<T, double>)
                if (wideKernels)
                    return readStoredInEights(out, count);
#endif
            ReadPosition at = readPosition();
            return finishStoredRead(at, out, 0, count);
        }
        while (produced < count && inputPhase - outputPhase > (A + 1) * phaseUnit)
        {
            const double xBack = static_cast<double>(inputPhase - outputPhase) / static_cast<double>(phaseUnit);
            ReadSamples(xBack, outputs, produced);
            outputPhase += outputPhaseStep;
            ++produced;
        }
        return static_cast<std::size_t>(produced);
    }

    // Silences the input history; phases and the write position stay.
    void ClearRing()
    {
        for (auto& sample : ring)
            sample = T(0);
    }

    // Input samples the read position advances per output sample (input rate / output rate).
    double InputSamplesPerOutput() const { return static_cast<double>(outputPhaseStep) / static_cast<double>(phaseUnit); }

    // Keeps the counters small; only their difference matters.
    void RebasePhases()
    {
        inputPhase -= outputPhase;
        outputPhase = 0;
    }

    // Interpolates the input xBack samples behind the write position into outputs[0][index].
    void ReadSamples(double xBack, T** outputs, int index) const
    {
        const double position = static_cast<double>(writeIndex) - xBack;
        const int whole = static_cast<int>(std::floor(position));
        const double offset = 1.0 - (position - whole);

        int base = whole & kBufferMask;
        if (base < A + 1)
            base += kBufferSize; // read the window from the mirror half

        const double tablePosition = offset * kTablePoints;
        const int row = static_cast<int>(tablePosition);
        const double fraction = tablePosition - row;

        const double* kernel = sTable[row];
        const double* delta = sDeltaTable[row];
        const T* window = ring + base - A;
        T total = T(0);
        for (int j = 0; j < A; ++j)
        {
            const T early = static_cast<T>(kernel[j] + fraction * delta[j]);
            const T late = static_cast<T>(kernel[j + A] + fraction * delta[j + A]);
            total = (early * window[j] + late * window[j + A]) + total;
        }
        outputs[0][index] = total;
    }

private:
    // The read position of an output lies `ahead` phase units behind the write position; its
    // fraction of an input sample, and so its kernel row, depends only on `ahead` modulo phaseUnit.
    static double phaseOffset(std::int64_t remainder, std::int64_t unit)
    {
        return remainder == 0 ? 1.0 : static_cast<double>(remainder) / static_cast<double>(unit);
    }

    // The coefficients ReadSamples would interpolate from the tables, once for each phase, in the
    // order successive outputs use them (the phase of each is the one before less the output step),
    // so that a block reads them front to back, as the processor's prefetch expects.
    void buildPhaseTable()
    {
        T* rows = cacheLineStart(phaseCoefficients, static_cast<std::size_t>(phaseUnit * kFilterWidth));
        phaseRows = rows;
        rowOfPhase.assign(static_cast<std::size_t>(phaseUnit), 0);
        const std::int64_t stepRemainder = outputPhaseStep % phaseUnit;
        for (std::int64_t k = 0, r = 0; k < phaseUnit; ++k)
        {
            rowOfPhase[static_cast<std::size_t>(r)] = static_cast<int>(k);
            const double tablePosition = phaseOffset(r, phaseUnit) * kTablePoints;
            const int row = static_cast<int>(tablePosition);
            const double fraction = tablePosition - row;
            T* c = rows + k * kFilterWidth;
            r -= stepRemainder;
            if (r < 0)
                r += phaseUnit;
            for (int j = 0; j < kFilterWidth; ++j)
                c[j] = static_cast<T>(sTable[row][j] + fraction * sDeltaTable[row][j]);
        }
    }

    // An output's read position: `ahead` phase units behind the write position, that is `back`
    // whole input samples and `remainder` phase units; and the step to the next output's, held
    // with it so that the loops keep it in registers.
    struct ReadPosition
    {
        ReadPosition(std::int64_t ahead, std::int64_t unit, std::int64_t step, const T* row, const T* rowsBegin,
                     const T* rowsEnd)
            : ahead(ahead), back(ahead / unit), remainder(ahead % unit), step(step), stepBack(step / unit),
              stepRemainder(step % unit), unit(unit), row(row), rowsBegin(rowsBegin), rowsEnd(rowsEnd)
        {
        }

        void advance()
        {
            ahead -= step;
            back -= stepBack;
            remainder -= stepRemainder;
            if (remainder < 0)
            {
                remainder += unit;
                --back;
            }
            row += kFilterWidth;
            if (row == rowsEnd)
                row = rowsBegin;
        }

        std::int64_t ahead, back, remainder;
        std::int64_t step, stepBack, stepRemainder, unit;
        const T* row; // the phase's coefficients
        const T* rowsBegin;
        const T* rowsEnd;
    };

    const T* windowAt(const ReadPosition& at) const
    {
        const auto whole = static_cast<std::int32_t>(writeIndex - at.back - (at.remainder != 0 ? 1 : 0));
        int base = whole & kBufferMask;
        if (base < A + 1)
            base += kBufferSize;
        return ring + base - A;
    }

    // The read position in whole input samples and phase units, stepped from output to output
    // instead of divided out each time: a 64-bit division costs more than the 24 taps' arithmetic.
    ReadPosition readPosition() const
    {
        const std::int64_t ahead = inputPhase - outputPhase;
        // Behind the write position (ahead below 0, where the output step outruns the kernel) no
        // output can be read yet, and any row will do.
        const auto phase = static_cast<std::size_t>(std::max<std::int64_t>(ahead % phaseUnit, 0));
        const T* row = phaseRows + rowOfPhase[phase] * kFilterWidth;
        return {ahead, phaseUnit, outputPhaseStep, row, phaseRows, phaseRows + phaseUnit * kFilterWidth};
    }

    // Reads outputs one at a time from `produced` on, while they can be read, then moves the
    // output phase past all that were; returns how many were.
    std::size_t finishStoredRead(ReadPosition& at, T* out, int produced, int count)
    {
        for (; produced < count && at.ahead > (A + 1) * phaseUnit; ++produced)
        {
            readWithPhaseTable(at, out + produced);
            at.advance();
        }
        // Once, after the loop: stepped inside it, the member went through memory at every output.
        outputPhase += produced * outputPhaseStep;
        return static_cast<std::size_t>(produced);
    }

    // ReadSamples with the phase's stored coefficients. Eight running sums of three taps each
    // instead of one chain of 12: the same products, summed in another order (the result differs
    // only by rounding), with no wait on the previous addition at every tap. Sum l takes taps l,
    // l + 8 and l + 16; the output is ((s0 + s4) + (s1 + s5)) + ((s2 + s6) + (s3 + s7)), with
    // the same roundings in vectors of four or eight lanes as here.
    void readWithPhaseTable(const ReadPosition& at, T* out) const
    {
        const T* c = at.row;
        const T* window = windowAt(at);
#if defined(__AVX2__) && defined(__FMA__)
        if constexpr (std::is_same_v<T, double>)
        {
            __m256d early = _mm256_setzero_pd(); // sums 0 to 3
            __m256d late = _mm256_setzero_pd();  // sums 4 to 7
            for (int j = 0; j < kFilterWidth; j += 8)
            {
                early = _mm256_fmadd_pd(_mm256_loadu_pd(c + j), _mm256_loadu_pd(window + j), early);
                late = _mm256_fmadd_pd(_mm256_loadu_pd(c + j + 4), _mm256_loadu_pd(window + j + 4), late);
            }
            const __m256d sums = _mm256_add_pd(early, late);
            const __m128d low = _mm256_castpd256_pd128(sums);
            const __m128d high = _mm256_extractf128_pd(sums, 1);
            const __m128d pairs = _mm_add_sd(_mm_add_sd(low, _mm_unpackhi_pd(low, low)),
                                             _mm_add_sd(high, _mm_unpackhi_pd(high, high)));
            *out = _mm_cvtsd_f64(pairs);
            return;
        }
#endif
        T sums[8] = {};
        for (int j = 0; j < kFilterWidth; j += 8)
            for (int lane = 0; lane < 8; ++lane)
                sums[lane] += c[j + lane] * window[j + lane];
        for (int lane = 0; lane < 4; ++lane)
            sums[lane] += sums[lane + 4];
        *out = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    }

#ifdef MORVEK_RESAMPLER_WIDE
    // The stored-phase read, eight outputs at a time while eight can be read, their lane sums
    // finished together (one output's alone cost as much as its taps), the rest one at a time.
    __attribute__((target("avx512f"))) std::size_t readStoredInEights(double* out, int count)
    {
        ReadPosition at = readPosition();
        int produced = 0;
        while (produced + 8 <= count && at.ahead - 7 * outputPhaseStep > (A + 1) * phaseUnit)
        {
            __m512d sums[8];
#pragma GCC unroll 8
            for (auto& sum : sums)
            {
                const double* c = at.row;
                const double* window = windowAt(at);
                sum = _mm512_setzero_pd();
                for (int j = 0; j < kFilterWidth; j += 8)
                    sum = _mm512_fmadd_pd(_mm512_load_pd(c + j), _mm512_loadu_pd(window + j), sum);
                at.advance();
            }
            // Per output: the halves added (s_l + s_l+4), then neighbours, then the two pairs. The
            // forms with a full mask and a given source are the plain instructions; GCC's plain
            // forms take an uninitialised source and warn.
            const __m512d zero = _mm512_setzero_pd();
            __m512d halves[4];
            for (int k = 0; k < 4; ++k)
                halves[k] = _mm512_add_pd(_mm512_mask_shuffle_f64x2(zero, 0xFF, sums[2 * k], sums[2 * k + 1], 0x44),
                                          _mm512_mask_shuffle_f64x2(zero, 0xFF, sums[2 * k], sums[2 * k + 1], 0xEE));
            __m512d pairs[2];
            for (int k = 0; k < 2; ++k)
                pairs[k] = _mm512_add_pd(_mm512_mask_unpacklo_pd(zero, 0xFF, halves[2 * k], halves[2 * k + 1]),
                                         _mm512_mask_unpackhi_pd(zero, 0xFF, halves[2 * k], halves[2 * k + 1]));
            // pairs[0] holds outputs 0 and 2 in its lanes 0 to 3 and 1 and 3 in lanes 4 to 7, each
            // as (first pair, second pair) two lanes apart; pairs[1] the same for outputs 4 to 7.
            const __m512i firstPairs = _mm512_set_epi64(13, 9, 12, 8, 5, 1, 4, 0);
            const __m512i secondPairs = _mm512_set_epi64(15, 11, 14, 10, 7, 3, 6, 2);
            const __m512d first = _mm512_permutex2var_pd(pairs[0], firstPairs, pairs[1]);
            const __m512d second = _mm512_permutex2var_pd(pairs[0], secondPairs, pairs[1]);
            _mm512_storeu_pd(out + produced, _mm512_add_pd(first, second));
            produced += 8;
        }
        return finishStoredRead(at, out, produced, count);
    }
#endif

    void SetPhases()
    {
        const std::int64_t a = toWholeRate(inputRate);
        const std::int64_t b = toWholeRate(outputRate);
        const std::int64_t g = gcd(a, b);
        inputPhaseStep = b / g;
        phaseUnit = b / g;
        outputPhaseStep = a / g;
    }

    static std::int64_t toWholeRate(float rate)
    {
        const double asDouble = rate;
        // Below 1 Hz (or NaN) the phase steps would divide by zero.
        if (!(asDouble >= 1.0))
            throw std::invalid_argument("LanczosResampler: sample rates must be at least 1 Hz");
        const auto whole = static_cast<std::int64_t>(asDouble);
        if (static_cast<double>(whole) != asDouble)
            std::cerr << "Expected long-like sample rate; got " << asDouble << " instead! Truncating..." << std::endl;
        return whole;
    }

    static std::int64_t gcd(std::int64_t a, std::int64_t b)
    {
        while (b != 0)
        {
            const std::int64_t rest = a % b;
            a = b;
            b = rest;
        }
        return a;
    }

    // Resamplers may be built on several preparing threads at once; the tables are filled once.
    static void buildTablesOnce()
    {
        static std::once_flag once;
        std::call_once(once, [] {
            constexpr double pi = 3.141592653589793;
            constexpr double piSquared = 9.869604401089358;
            for (int i = 0; i <= kTablePoints; ++i)
            {
                const double x = i / static_cast<double>(kTablePoints);
                for (int j = 0; j < kFilterWidth; ++j)
                {
                    const double m = (j + x) - A;
                    if (std::fabs(m) < 1e-7)
                        sTable[i][j] = 1.0;
                    else
                        sTable[i][j] = (A * std::sin(m * pi)) * std::sin((m * pi) / A) / (piSquared * m * m);
                }
            }
            for (int i = 0; i < kTablePoints; ++i)
                for (int j = 0; j < kFilterWidth; ++j)
                    sDeltaTable[i][j] = sTable[i + 1][j] - sTable[i][j];
            for (int j = 0; j < kFilterWidth; ++j)
                sDeltaTable[kTablePoints][j] = sDeltaTable[0][j];
            sTablesInitialized = true;
        });
    }

    T ring[2 * kBufferSize];
    std::int32_t writeIndex = 0;
    float inputRate;
    float outputRate;
    std::int64_t inputPhase = 0;
    std::int64_t outputPhase = 0;
    std::int64_t inputPhaseStep = 1;
    std::int64_t outputPhaseStep = 1;
    std::int64_t phaseUnit = 1;
    // The coefficients of each read phase (kFilterWidth each), in rows starting on cache lines;
    // empty when interpolating.
    std::vector<T> phaseCoefficients;
    const T* phaseRows = nullptr;
    std::vector<int> rowOfPhase; // by phase (remainder)
    bool wideKernels = false;

    static inline double sTable[kTablePoints + 1][kFilterWidth];
    static inline double sDeltaTable[kTablePoints + 1][kFilterWidth];
    static inline bool sTablesInitialized = false;
};
} // namespace dsp
