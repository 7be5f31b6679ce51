#pragma once

// Causal, dilated, optionally grouped 1-D convolution with its own ring of input history: hand it
// one block at a time and read one output column per input column.
//   output(t) = bias + sum_k W_k * x(t - dilation * (K - 1 - k))
// Grouping lives only in the weights (block-diagonal tap matrices); in = out = groups uses the
// depthwise form with one factor per channel and tap.

#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "product.h"

namespace neural
{
class Conv1D
{
public:
    // Sizes and zeroes the weights and the bias. Throws what check_size throws.
    void set_size_(int in_channels, int out_channels, int kernel_size, bool do_bias, int dilation,
                   int numGroups = 1);
    // The refusals of set_size_, without sizing anything: std::invalid_argument for a negative
    // channel count, a kernel size or group count below 1 or a negative dilation, std::runtime_error
    // when a channel count is not divisible by numGroups or the history would pass its limit.
    static void check_size(int in_channels, int out_channels, int kernel_size, int dilation, int numGroups);
    // Reads the weights (tap fastest) and then the bias, advancing the iterator past them.
    void set_weights_(std::vector<float>::iterator& weights);
    // Sizes and clears the history and the output for blocks of up to maxBufferSize frames.
    void SetMaxBufferSize(int maxBufferSize);
    // Convolves the first num_frames columns of input (in-channels rows); the result is in the
    // first num_frames columns of GetOutput().
    void Process(const Eigen::MatrixXf& input, int num_frames);

    long get_in_channels() const;
    long get_out_channels() const;
    Eigen::MatrixXf& GetOutput() { return output; }
    const Eigen::MatrixXf& GetOutput() const { return output; }

private:
    std::vector<Eigen::MatrixXf> weight;
    std::vector<Eigen::VectorXf> depthwise_weight;
    bool is_depthwise = false;
    int channels = 0;
    Eigen::VectorXf bias;
    int dilation = 1;
    int num_groups = 1;
    Eigen::MatrixXf input_ring;
    std::int64_t ring_write_pos = 0;
    std::int64_t ring_lookback = 0;
    Eigen::MatrixXf output;
    int max_buffer_size = 0;
    ProductWorkspace product;

    std::int64_t taps_() const;
    void grow_keeping_history_(int num_frames);
};
} // namespace neural
