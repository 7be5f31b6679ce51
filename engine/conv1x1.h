#pragma once

// Pointwise (kernel size 1) convolution: each output frame is a linear map of the same input frame,
// optionally grouped (block-diagonal weight), optionally with a bias. No history.

#include <vector>

#include <Eigen/Dense>

#include "product.h"

namespace neural
{
class Conv1x1
{
public:
    // Throws what check_size throws.
    Conv1x1(int in_channels, int out_channels, bool bias, int numGroups = 1);
    // The refusals of construction, without sizing anything: std::invalid_argument for a negative
    // channel count or a group count below 1, std::runtime_error when a channel count is not
    // divisible by numGroups.
    static void check_size(int in_channels, int out_channels, int numGroups);

    // Reads the weights (input channel fastest) and then the bias, advancing the iterator past them.
    void set_weights_(std::vector<float>::iterator& weights);
    void SetMaxBufferSize(int maxBufferSize);
    // Transforms the first num_frames columns of input, which may be any view with a column stride
    // (a whole matrix, its first columns or its first rows), into the first num_frames columns of
    // GetOutput(). Later columns of the output are left as they were.
    void process_(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input, int num_frames);

    long get_in_channels() const;
    long get_out_channels() const;
    Eigen::MatrixXf& GetOutput() { return output; }
    const Eigen::MatrixXf& GetOutput() const { return output; }

private:
    Eigen::MatrixXf weight;
    Eigen::VectorXf depthwise_weight;
    bool is_depthwise = false;
    int channels = 0;
    Eigen::VectorXf bias;
    int num_groups = 1;
    Eigen::MatrixXf output;
    bool do_bias = false;
    ProductWorkspace product;
};
} // namespace neural
