#pragma once

// "Linear" architecture: a finite impulse response of receptive_field taps plus an optional bias,
// applied per channel, either directly or by a zero-latency, uniformly partitioned FFT convolution.

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>
#include <unsupported/Eigen/FFT>

#include "dsp.h"
#include "get_dsp.h"

namespace neural
{
enum class LinearImplementation : std::int32_t
{
    AUTO = 0,
    DIRECT = 1,
    FFT = 2,
};

namespace linear
{
class LinearConfig : public ModelConfig
{
public:
    int receptive_field = 0;
    bool bias = false;
    int in_channels = 1;
    int out_channels = 1;
    LinearImplementation implementation = LinearImplementation::AUTO;

    std::unique_ptr<DSP> create(std::vector<float> weights, double sampleRate) override;
};

// Parser registered under "Linear".
std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double sampleRate);
} // namespace linear

// Partitioned convolution state: the first H taps are computed directly, the rest in partitions of
// B taps through spectra of N = 2B bins.
struct LinearFFTState
{
    struct ChannelState
    {
        std::vector<float> input_block;                            // N values; the first B collect input
        std::vector<std::vector<std::complex<float>>> input_spectra; // P spectra: the frequency-domain delay line
        std::vector<float> output_ring;                            // 4B pending output contributions
        int block_pos = 0;
        int spectrum_index = 0;
    };

    Eigen::FFT<float> fft;
    int block_size = 0;
    int fft_size = 0;
    int head_length = 0;
    int num_partitions = 0;
    int output_ring_size = 0;
    std::int64_t sample_counter = 0;
    std::vector<std::vector<std::complex<float>>> partition_spectra;
    std::vector<ChannelState> channels;
    std::vector<std::complex<float>> accumulator;
    std::vector<float> time_buffer;
};

class Linear : public Buffer
{
public:
    // Throws std::runtime_error when the weight count is not receptive_field (+ 1 with a bias).
    Linear(const linear::LinearConfig& config, const std::vector<float>& weights, double expected_sample_rate);
    ~Linear() override;

    void process(double** input, double** output, int num_frames) override;
    // Stores the size, sizes the history for it, silences it and rebuilds the implementation (a
    // fresh FFT state).
    void SetMaxBufferSize(int maxBufferSize) override;

protected:
    Eigen::VectorXf reversed_weight;
    Eigen::VectorXf head_weight;
    float bias = 0.0f;
    std::vector<float> taps;
    LinearImplementation requested_implementation = LinearImplementation::AUTO;
    LinearImplementation active_implementation = LinearImplementation::DIRECT;
    std::unique_ptr<LinearFFTState> fft_state;

    void _configure_fft_state();

private:
    void choose_implementation_();
    void process_direct_(double** output, int num_frames, int channel_count);
    void process_fft_(double** input, double** output, int num_frames, int channel_count);
};
} // namespace neural
