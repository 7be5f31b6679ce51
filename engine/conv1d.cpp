/*
 * Convolves a signal block by block, keeping past input in a ring where the columns just left of
 * ring_write_pos are the most recent frames. The expected order is set_size_, set_weights_,
 * SetMaxBufferSize, then Process for each block. Process writes the block at ring_write_pos, adds
 * one product per tap from a shifted view of the ring, adds the bias and advances. When a block
 * would pass the end, the history moves back to the front first, so a tap's view is contiguous and
 * never wraps.
 */
#include "conv1d.h"

#include "checked.h"
#include "conv_checks.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace neural
{
void Conv1D::check_size(const int in_channels, const int out_channels, const int kernel_size, const int dilation,
                        const int numGroups)
{
    // Group counts and kernel sizes below 1 would divide by zero or leave taps reading before the ring.
    conv_checks::require_at_least_one("Conv1D", numGroups, "numGroups");
    conv_checks::require_not_negative("Conv1D", in_channels, "in_channels");
    conv_checks::require_not_negative("Conv1D", out_channels, "out_channels");
    conv_checks::require_at_least_one("Conv1D", kernel_size, "kernel_size");
    // A dilation of 0 lets every tap read the current frame; a negative one would read ahead.
    if (dilation < 0)
        throw std::invalid_argument("Conv1D: dilation must not be negative, got " + std::to_string(dilation));
    conv_checks::require_group_split(in_channels, out_channels, numGroups);
    // The ring holds the lookback twice, hence the factor 2. Dilation 512 with kernel size 3
    // reaches back 1024 frames and counts as 2048.
    checked::require_history(in_channels, 2 * (checked::Count(dilation) * checked::Count(kernel_size - 1)).value(),
                             "Conv1D");
}

void Conv1D::set_size_(const int in_channels, const int out_channels, const int kernel_size, const bool do_bias,
                       const int dilation, const int numGroups)
{
    // Runs before the members change, so a refused size leaves the layer as it was.
    check_size(in_channels, out_channels, kernel_size, dilation, numGroups);

    num_groups = numGroups;
    this->dilation = dilation;
    is_depthwise = conv_checks::is_depthwise(in_channels, out_channels, numGroups);
    // One weight form is sized and the other cleared, because the tap and channel counts are read
    // from the form that is_depthwise names.
    if (is_depthwise)
    {
        channels = in_channels;
        depthwise_weight.assign(kernel_size, Eigen::VectorXf::Zero(in_channels));
        weight.clear();
    }
    else
    {
        weight.assign(kernel_size, Eigen::MatrixXf::Zero(out_channels, in_channels));
        depthwise_weight.clear();
        channels = 0;
    }
    if (do_bias)
        bias = Eigen::VectorXf::Zero(out_channels);
    else
        bias.resize(0);
}

void Conv1D::set_weights_(std::vector<float>::iterator& weights)
{
    if (is_depthwise)
    {
        const std::size_t taps = depthwise_weight.size();
        for (int c = 0; c < channels; ++c)
            for (std::size_t k = 0; k < taps; ++k)
                depthwise_weight[k](c) = *(weights++);
    }
    else if (!weight.empty())
    {
        const long outPerGroup = weight[0].rows() / num_groups;
        const long inPerGroup = weight[0].cols() / num_groups;
        // With 4 inputs, 4 outputs and 2 groups, group 1 fills rows 2-3 of columns 2-3. Entries
        // outside the blocks are not in the list and keep the zeros from set_size_.
        for (int g = 0; g < num_groups; ++g)
            for (long i = 0; i < outPerGroup; ++i)
                for (long j = 0; j < inPerGroup; ++j)
                    for (auto& tap : weight)
                        tap(g * outPerGroup + i, g * inPerGroup + j) = *(weights++);
    }
    for (long i = 0; i < bias.size(); ++i)
        bias(i) = *(weights++);
}

std::int64_t Conv1D::taps_() const
{
    return static_cast<std::int64_t>(is_depthwise ? depthwise_weight.size() : weight.size());
}

void Conv1D::SetMaxBufferSize(int maxBufferSize)
{
    maxBufferSize = std::max(maxBufferSize, 0); // a negative size would be a negative matrix dimension
    max_buffer_size = maxBufferSize;
    const std::int64_t taps = taps_();
    // Dilation 4 and 3 taps give a lookback of 8, so blocks of 64 get a ring of 80 columns.
    // Writing starts at column 8, and the eight zero columns before it act as silence.
    ring_lookback = taps > 0 ? static_cast<std::int64_t>(dilation) * (taps - 1) : 0;
    input_ring = Eigen::MatrixXf::Zero(get_in_channels(), 2 * ring_lookback + maxBufferSize);
    ring_write_pos = ring_lookback;
    output = Eigen::MatrixXf::Zero(get_out_channels(), maxBufferSize);
    if (!is_depthwise)
        product.reserve(get_out_channels(), get_in_channels(), maxBufferSize);
}

void Conv1D::grow_keeping_history_(const int num_frames)
{
    // Out-of-contract block: allocate rather than write past the ring, and keep the history so the
    // result stays the same as with a large enough announcement.
    Eigen::MatrixXf ring = Eigen::MatrixXf::Zero(get_in_channels(), 2 * ring_lookback + num_frames);
    // The frames just before ring_write_pos are the ones that coming blocks still read.
    if (ring_lookback > 0)
        ring.leftCols(ring_lookback) = input_ring.middleCols(ring_write_pos - ring_lookback, ring_lookback);
    input_ring.swap(ring);
    ring_write_pos = ring_lookback;
    output.conservativeResize(get_out_channels(), num_frames);
    max_buffer_size = num_frames;
    if (!is_depthwise)
        product.reserve(get_out_channels(), get_in_channels(), num_frames);
}

void Conv1D::Process(const Eigen::MatrixXf& input, const int num_frames)
{
    if (num_frames <= 0)
        return;
    // Guards for calls outside the contract (no or stale SetMaxBufferSize, a block above the
    // announced maximum): size up instead of reading or writing past the ring.
    const std::int64_t taps = taps_();
    const std::int64_t lookback = taps > 0 ? static_cast<std::int64_t>(dilation) * (taps - 1) : 0;
    // A changed shape or lookback makes the old history unusable, so this path clears it; a block
    // that is merely larger takes the other path and keeps it.
    if (input_ring.rows() != get_in_channels() || output.rows() != get_out_channels() || ring_lookback != lookback)
        SetMaxBufferSize(std::max(num_frames, max_buffer_size));
    else if (num_frames > max_buffer_size || input_ring.cols() < 2 * ring_lookback + num_frames)
        grow_keeping_history_(num_frames);

    // When this holds, ring_write_pos is above 2 * ring_lookback, since the ring has room for that
    // plus the largest block. The copied columns therefore lie beyond the destination and do not
    // overlap it. In a ring of 80 with lookback 8, a second block of 64 at column 72 first moves
    // columns 64-71 to 0-7.
    if (ring_write_pos + num_frames > input_ring.cols())
    {
        if (ring_lookback > 0)
            input_ring.leftCols(ring_lookback) = input_ring.middleCols(ring_write_pos - ring_lookback, ring_lookback);
        ring_write_pos = ring_lookback;
    }

    input_ring.middleCols(ring_write_pos, num_frames) = input.leftCols(num_frames);

    auto out = output.leftCols(num_frames);
    // The taps below add to the output, so it has to start at zero.
    out.setZero();
    for (std::int64_t k = 0; k < taps; ++k)
    {
        // At position 8 with dilation 4 and 3 taps, the starts are 0, 4 and 8: the last tap reads
        // the current block, the first the oldest frames. The position never drops below the
        // lookback, so no start is negative.
        const std::int64_t start = ring_write_pos - static_cast<std::int64_t>(dilation) * (taps - 1 - k);
        const auto history = input_ring.middleCols(start, num_frames);
        if (is_depthwise)
            out.noalias() += depthwise_weight[k].asDiagonal() * history;
        else
            product.multiply(out, weight[k], history, true);
    }
    if (bias.size() > 0)
        out.colwise() += bias;

    ring_write_pos += num_frames;
}

long Conv1D::get_in_channels() const
{
    if (is_depthwise)
        return channels;
    // Before set_size_ there are no taps, and the count is 0.
    return weight.empty() ? 0 : weight[0].cols();
}

long Conv1D::get_out_channels() const
{
    if (is_depthwise)
        return channels;
    return weight.empty() ? 0 : weight[0].rows();
}
} // namespace neural
