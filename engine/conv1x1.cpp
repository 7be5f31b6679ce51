/*
 * Maps each frame through one matrix, or through one factor per channel in the depthwise form, and
 * adds the bias if there is one. Construction fixes the shape with zero weights, set_weights_
 * fills them, and process_ writes into the matrix that GetOutput exposes. No block depends on an
 * earlier one.
 */
#include "conv1x1.h"

#include "conv_checks.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace neural
{
void Conv1x1::check_size(const int in_channels, const int out_channels, const int numGroups)
{
    // A group count below 1 would divide by zero.
    conv_checks::require_at_least_one("Conv1x1", numGroups, "numGroups");
    conv_checks::require_not_negative("Conv1x1", in_channels, "in_channels");
    conv_checks::require_not_negative("Conv1x1", out_channels, "out_channels");
    conv_checks::require_group_split(in_channels, out_channels, numGroups);
}

Conv1x1::Conv1x1(const int in_channels, const int out_channels, const bool bias, const int numGroups)
{
    check_size(in_channels, out_channels, numGroups);

    num_groups = numGroups;
    do_bias = bias;
    is_depthwise = conv_checks::is_depthwise(in_channels, out_channels, numGroups);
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
    // The parameter hides the member of the same name, hence this->.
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
        // With 4 inputs, 2 outputs and 2 groups, each group has one row and two columns: the first
        // two values go to row 0, columns 0-1, the next two to row 1, columns 2-3. The other
        // entries stay zero.
        for (int g = 0; g < num_groups; ++g)
            for (long i = 0; i < outPerGroup; ++i)
                for (long j = 0; j < inPerGroup; ++j)
                    weight(g * outPerGroup + i, g * inPerGroup + j) = *(weights++);
    }
    if (do_bias)
        for (long i = 0; i < bias.size(); ++i)
            bias(i) = *(weights++);
}

// A resize does not clear the output; process_ assigns its columns instead of adding to them, so
// no zeroing is needed.
void Conv1x1::SetMaxBufferSize(const int maxBufferSize)
{
    // A negative size would be a negative matrix dimension.
    output.resize(get_out_channels(), std::max(maxBufferSize, 0));
    if (!is_depthwise)
        product.reserve(get_out_channels(), get_in_channels(), std::max(maxBufferSize, 0));
}

void Conv1x1::process_(const Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>& input, const int num_frames)
{
    if (num_frames <= 0)
        return;
    // Out-of-contract block: allocate rather than write past the output.
    if (num_frames > output.cols())
        output.conservativeResize(get_out_channels(), num_frames);

    // The view is taken after the possible resize, which can move the storage. In the depthwise
    // form noalias writes straight into it, so the input must not overlap the output.
    auto out = output.leftCols(num_frames);
    if (is_depthwise)
        out.noalias() = depthwise_weight.asDiagonal() * input.leftCols(num_frames);
    else
        product.multiply(out, weight, input.leftCols(num_frames), false);
    if (do_bias)
        out.colwise() += bias;
}

long Conv1x1::get_in_channels() const { return is_depthwise ? channels : weight.cols(); }

long Conv1x1::get_out_channels() const { return is_depthwise ? channels : weight.rows(); }
} // namespace neural
