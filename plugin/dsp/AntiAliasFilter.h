#pragma once

// Linear-phase low-pass (Kaiser-windowed sinc) in front of a conversion down to a lower rate. The
// Lanczos kernel band-limits to the rate it reads from, so without this everything between the
// lower rate's Nyquist frequency and the higher one's would fold back into the audible band.

#include <algorithm>
#include <cmath>
#include <vector>

namespace dsp
{
template <typename T>
class AntiAliasFilter
{
public:
    // Designs the filter for `sampleRate`: flat up to passbandHz, at least stopbandDb down from
    // stopbandHz on, for pieces of at most blockLimit samples. Allocates; never on the audio thread.
    void Design(double sampleRate, double passbandHz, double stopbandHz, double stopbandDb, int blockLimit)
    {
        constexpr double pi = 3.141592653589793;
        const double transition = 2.0 * pi * (stopbandHz - passbandHz) / sampleRate;
        const int order = static_cast<int>(std::ceil((stopbandDb - 7.95) / (2.285 * transition)));
        half = std::max(1, (order + 1) / 2);
        const int taps = 2 * half + 1;

        // Kaiser's estimate of the window shape that reaches the attenuation.
        const double beta = stopbandDb > 50.0 ? 0.1102 * (stopbandDb - 8.7)
                                              : 0.5842 * std::pow(stopbandDb - 21.0, 0.4) + 0.07886 * (stopbandDb - 21.0);
        const double cutoff = 0.5 * (passbandHz + stopbandHz) / sampleRate; // cycles per sample
        std::vector<double> designed(static_cast<std::size_t>(taps));
        double sum = 0.0;
        for (int k = 0; k < taps; ++k)
        {
            const double m = k - half;
            const double sinc = m == 0.0 ? 2.0 * cutoff : std::sin(2.0 * pi * cutoff * m) / (pi * m);
            const double ratio = m / half;
            const double window = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - ratio * ratio))) / besselI0(beta);
            designed[static_cast<std::size_t>(k)] = sinc * window;
            sum += designed[static_cast<std::size_t>(k)];
        }
        coefficients.resize(static_cast<std::size_t>(taps));
        for (int k = 0; k < taps; ++k)
            coefficients[static_cast<std::size_t>(k)] = static_cast<T>(designed[static_cast<std::size_t>(k)] / sum);

        history.assign(static_cast<std::size_t>(taps - 1 + blockLimit), T(0));
        filtered.assign(static_cast<std::size_t>(blockLimit), T(0));
    }

    // No filtering: Process is not to be called.
    void Disable()
    {
        coefficients.clear();
        history.clear();
        filtered.clear();
        half = 0;
    }

    bool IsActive() const noexcept { return !coefficients.empty(); }

    // Delay in samples (half the length): the response is symmetric about it.
    int Delay() const noexcept { return half; }

    // Silences the history, as if only zeros had been filtered.
    void Clear() { std::fill(history.begin(), history.end(), T(0)); }

    // Filters `count` (at most the block limit) samples; the result stays valid until the next call.
    const T* Process(const T* input, int count)
    {
        const int span = 2 * half;
        T* window = history.data();
        std::copy(input, input + count, window + span);
        const T* h = coefficients.data();
        const int taps = span + 1;
        for (int i = 0; i < count; ++i)
        {
            // Four running sums, so no tap waits on the previous addition.
            const T* x = window + i;
            T sums[4] = {T(0), T(0), T(0), T(0)};
            int k = 0;
            for (; k + 4 <= taps; k += 4)
                for (int lane = 0; lane < 4; ++lane)
                    sums[lane] += h[k + lane] * x[k + lane];
            T total = (sums[0] + sums[1]) + (sums[2] + sums[3]);
            for (; k < taps; ++k)
                total += h[k] * x[k];
            filtered[static_cast<std::size_t>(i)] = total;
        }
        // Keep the last 2 x half inputs for the next piece.
        std::copy(window + count, window + count + span, window);
        return filtered.data();
    }

private:
    static double besselI0(double x)
    {
        double term = 1.0;
        double total = 1.0;
        for (int k = 1; k < 64 && term > 1e-17 * total; ++k)
        {
            const double factor = x / (2.0 * k);
            term *= factor * factor;
            total += term;
        }
        return total;
    }

    std::vector<T> coefficients; // 2 x half + 1 taps, symmetric about tap half
    std::vector<T> history;      // 2 x half past inputs, then the current piece
    std::vector<T> filtered;
    int half = 0;
};
} // namespace dsp
