#include "conv1x1.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace neural
{
namespace
{
void require_at_least_one(const int value, const char* what)
{
    if (value < 1)
        throw std::invalid_argument(std::string("Conv1x1: ") + what + " must be at least 1, got " +
                                    std::to_string(value));
}
} // namespace

Conv1x1::Conv1x1(const int in_channels, const int out_channels, const bool bias, const int numGroups)
{
    // Sizes below 1 would divide by zero or leave nothing to multiply.
    require_at_least_one(numGroups, "numGroups");
    require_at_least_one(in_channels, "in_channels");
    require_at_least_one(out_channels, "out_channels");
    if (in_channels % numGroups != 0)
        throw std::runtime_error("in_channels (" + std::to_string(in_channels) + ") must be divisible by numGroups (" +
                                 std::to_string(numGroups) + ")");
    if (out_channels % numGroups != 0)
        throw std::runtime_error("out_channels (" + std::to_string(out_channels) +
                                 ") must be divisible by numGroups (" + std::to_string(numGroups) + ")");

    num_groups = numGroups;
    do_bias = bias;
    is_depthwise = in_channels == out_channels && in_channels == numGroups;
    if (is_depthwise)
    {
        channels = in_channels;
        depthwise_weight = Eigen::VectorXf::Zero(in_channels);
    }
    else
    {
        weight = Eigen::MatrixXf::Zero(out_channels, in_channels);
        channels = 0;
    }
    if (bias)
        this->bias = Eigen::VectorXf::Zero(out_channels);
}

void Conv1x1::set_weights_(std::vector<float>::iterator& weights)
{
    if (is_depthwise)
    {
        for (int c = 0; c < channels; ++c)
            depthwise_weight(c) = *(weights++);
    }
    else
    {
        const long outPerGroup = weight.rows() / num_groups;
        const long inPerGroup = weight.cols() / num_groups;
        for (int g = 0; g < num_groups; ++g)
            for (long i = 0; i < outPerGroup; ++i)
                for (long j = 0; j < inPerGroup; ++j)
                    weight(g * outPerGroup + i, g * inPerGroup + j) = *(weights++);
    }
    if (do_bias)
        for (long i = 0; i < bias.size(); ++i)
            bias(i) = *(weights++);
}

void Conv1x1::SetMaxBufferSize(const int maxBufferSize)
{
    // A negative size would be a negative matrix dimension.
    output.resize(get_out_channels(), std::max(maxBufferSize, 0));
}

void Conv1x1::process_(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input, const int num_frames)
{
    if (num_frames <= 0)
        return;
    // Out-of-contract block: allocate rather than write past the output.
    if (num_frames > output.cols())
        output.conservativeResize(get_out_channels(), num_frames);

    auto out = output.leftCols(num_frames);
    if (is_depthwise)
        out.noalias() = depthwise_weight.asDiagonal() * input.leftCols(num_frames);
    else
        out.noalias() = weight * input.leftCols(num_frames);
    if (do_bias)
        out.colwise() += bias;
}

long Conv1x1::get_in_channels() const { return is_depthwise ? channels : weight.cols(); }

long Conv1x1::get_out_channels() const { return is_depthwise ? channels : weight.rows(); }
} // namespace neural
