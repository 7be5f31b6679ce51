/*
 * Turns a parsed configuration and one flat weight list into a runnable convolution network, and
 * registers the parser that the loader looks up by architecture name. The sizes are validated and
 * the exact weight count computed before a single weight is read; the blocks and then the head
 * consume the list through one shared iterator, so their order defines the weight layout. At run
 * time a block of samples goes into the base class's input histories, passes through the blocks
 * one after another, is stored in a second history at the same offset, and leaves through the
 * head. SetMaxBufferSize sizes all of these ahead, and every shape depends on the weights having
 * been set first.
 */
#include "convnet.h"

#include "checked.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace neural::convnet
{
namespace
{
constexpr int kKernelSize = 2;

// Counts are summed in long double and saturated, so absurd sizes compare as "too many" instead of
// wrapping around.
long long saturating(const long double value)
{
    // The comparison comes before the cast because converting a floating value outside the range
    // of long long is undefined. A power of two is exact in long double, so the limit itself is
    // not rounded.
    constexpr long double limit = static_cast<long double>(1LL << 60);
    return value >= limit ? (1LL << 60) : static_cast<long long>(value);
}

// Sizes below one would leave the blocks, the history or the head without a shape.
void validate(const ConvNetConfig& config)
{
    // This has to come first: the largest dilation is read through an iterator further down, and
    // an empty list has no element to point at.
    if (config.dilations.empty())
        throw std::invalid_argument("ConvNet: \"dilations\" must not be empty");
    // A dilation of 0 makes both taps read the current frame; a negative one would read ahead.
    for (const int dilation : config.dilations)
        if (dilation < 0)
            throw std::invalid_argument("ConvNet: no dilation may be negative, got " + std::to_string(dilation));
    if (config.channels < 1)
        throw std::invalid_argument("ConvNet: channels must be at least 1, got " + std::to_string(config.channels));
    // Weight counting divides by groups, so 0 has to be refused before any count is made.
    if (config.groups < 1)
        throw std::invalid_argument("ConvNet: groups must be at least 1, got " + std::to_string(config.groups));
    checked::require_size(config.channels, "ConvNet: channels");
    checked::require_size(config.groups, "ConvNet: groups");
    // Below 1 the model refuses them ("Channel counts must be positive").
    checked::require_size(config.in_channels, "ConvNet: in_channels", std::numeric_limits<int>::min());
    checked::require_size(config.out_channels, "ConvNet: out_channels", std::numeric_limits<int>::min());
    // The input history and the last block's history hold 32 receptive fields (the largest dilation).
    const int largest = *std::max_element(config.dilations.begin(), config.dilations.end());
    // The product is formed in 64 bits: a dilation of 100,000,000 asks for 3,200,000,000 frames,
    // which an int cannot hold. The row count is the wider of the input and the blocks, since both
    // kinds of history have the same length.
    checked::require_history(std::max(config.in_channels, config.channels), 32 * std::int64_t{largest},
                             "ConvNet: dilations");
    // A PReLU applies its slopes channel by channel; any other count has no meaning for the blocks.
    const auto& slopes = config.activation.negative_slopes;
    // The slope list is optional, and a single slope passes for any channel count. With 8
    // channels, lists of 1 or 8 slopes pass and a list of 4 is refused.
    if (config.activation.type == activations::ActivationType::PReLU && slopes && slopes->size() != 1 &&
        slopes->size() != static_cast<std::size_t>(config.channels))
        throw std::invalid_argument("ConvNet: PReLU needs one slope or one per channel (" +
                                    std::to_string(config.channels) + "), got " + std::to_string(slopes->size()));
}
} // namespace

// Has to agree value for value with what set_weights_ reads, because the constructor's length
// check rests on it. For 4 inputs, 8 outputs and 2 groups the convolution takes 2 * 8 * (4 / 2) =
// 32 values; batch norm adds 4 * 8 + 1 = 33 for a total of 65, while a plain bias adds 8 for a
// total of 40.
long long ConvNetBlock::weight_count(const int in_channels, const int out_channels, const bool batchnorm,
                                     const int groups)
{
    // The inner division is an integer one, so the count is exact only when groups divides
    // in_channels.
    const long double convolution =
        static_cast<long double>(kKernelSize) * out_channels * static_cast<long double>(in_channels / groups);
    return saturating(convolution + (batchnorm ? 4.0L * out_channels + 1 : static_cast<long double>(out_channels)));
}

// The iterator is taken by reference and left just past this block's last value, which is where
// the next block starts. Nothing here checks for the end of the list; the caller must have
// compared its length with weight_count first.
void ConvNetBlock::set_weights_(const int in_channels, const int out_channels, const int dilation,
                                const bool batchnorm, const activations::ActivationConfig& activation,
                                const int groups, std::vector<float>::iterator& weights)
{
    this->batchnorm = batchnorm;
    // With batch norm the convolution gets no bias of its own, since batchnorm_loc already adds a
    // constant per channel.
    conv.set_size_(in_channels, out_channels, kKernelSize, !batchnorm, dilation, groups);
    conv.set_weights_(weights);
    if (batchnorm)
    {
        const auto read = [&weights](int count) {
            Eigen::VectorXf values(std::max(count, 0));
            for (int i = 0; i < count; ++i)
                values(i) = *(weights++);
            return values;
        };
        // These are separate statements so that the reading order is fixed: all means, then all
        // variances, weights and biases, then one epsilon shared by the channels. Swapping two of
        // them would still consume the right number of values and go unnoticed.
        const Eigen::VectorXf mean = read(out_channels);
        const Eigen::VectorXf variance = read(out_channels);
        const Eigen::VectorXf weight = read(out_channels);
        const Eigen::VectorXf bias = read(out_channels);
        const float epsilon = *(weights++);
        batchnorm_scale.resize(out_channels);
        batchnorm_loc.resize(out_channels);
        for (int c = 0; c < out_channels; ++c)
        {
            // Folds weight * (x - mean) / sqrt(variance + epsilon) + bias into scale * x + loc.
            // With weight 2, variance 3, epsilon 1, mean 4 and bias 5, scale is 2 / 2 = 1 and loc
            // is 5 - 1 * 4 = 1; an input of 6 gives 7 in either form.
            batchnorm_scale(c) = weight(c) / std::sqrt(variance(c) + epsilon);
            batchnorm_loc(c) = bias(c) - batchnorm_scale(c) * mean(c);
        }
    }
    this->activation = activations::Activation::get_activation(activation);
}

// Must follow set_weights_, because the number of output rows comes from the convolution's shape.
void ConvNetBlock::SetMaxBufferSize(const int maxBufferSize)
{
    conv.SetMaxBufferSize(maxBufferSize);
    output = Eigen::MatrixXf::Zero(conv.get_out_channels(), maxBufferSize);
}

void ConvNetBlock::process_(const Eigen::MatrixXf& input, const int num_frames)
{
    conv.Process(input, num_frames);
    // A block above the announced size (outside the contract) grows rather than writing past the end.
    if (output.cols() < num_frames)
        output.conservativeResize(conv.get_out_channels(), num_frames);
    // This is a view into output, so the steps below work in place. It is taken after any growth,
    // since a reallocation would leave it pointing at freed memory.
    auto out = output.leftCols(num_frames);
    out = conv.GetOutput().leftCols(num_frames);
    if (batchnorm)
    {
        // Scale comes before offset: batchnorm_loc was derived for values that are already scaled.
        out.array().colwise() *= batchnorm_scale.array();
        out.colwise() += batchnorm_loc;
    }
    activation->apply(out);
}

// Validates again although the parser has done so, because a configuration can also be filled in
// by hand and passed straight to the constructor. With 1 input, 1 output, 2 channels, 1 group,
// dilations 1 and 2 and batch norm, the blocks need 13 and 17 values and the head 2 + 1, so 33 in
// all.
long long ConvNet::weight_count(const ConvNetConfig& config)
{
    validate(config);
    long double total = 0;
    checked::Count unfilled = 0;
    for (std::size_t k = 0; k < config.dilations.size(); ++k)
    {
        const int in = k == 0 ? config.in_channels : config.channels;
        // Refuses what no block could be built from, with the convolution's own messages, before
        // anything is allocated.
        Conv1D::check_size(in, config.channels, kKernelSize, config.dilations[k], config.groups);
        // The running sum covers the whole stack, so many blocks that would each pass alone can
        // still be refused together.
        unfilled += checked::conv_footprint(in, config.channels, kKernelSize, !config.batchnorm, config.groups).unfilled;
        checked::require_unfilled(unfilled, "ConvNet");
        total += static_cast<long double>(ConvNetBlock::weight_count(in, config.channels, config.batchnorm, config.groups));
    }
    return saturating(total + static_cast<long double>(config.out_channels) * config.channels + config.out_channels);
}

// The base is built before the body validates anything, hence the guard against an empty dilation
// list here. The base's window is the largest single dilation, not the sum over the blocks.
ConvNet::ConvNet(const ConvNetConfig& config, std::vector<float>& weights, const double expected_sample_rate)
    : Buffer(config.in_channels, config.out_channels,
             config.dilations.empty() ? 0 : *std::max_element(config.dilations.begin(), config.dilations.end()),
             expected_sample_rate)
{
    // From here on the iterator is dereferenced without bounds checks, so a short list must be
    // refused first.
    const long long required = weight_count(config);
    if (static_cast<long long>(weights.size()) < required)
        throw std::runtime_error("ConvNet: weight list too short: the configuration needs " + std::to_string(required) +
                                 " values, got " + std::to_string(weights.size()));

    auto it = weights.begin();
    blocks.resize(config.dilations.size());
    for (std::size_t k = 0; k < blocks.size(); ++k)
        blocks[k].set_weights_(k == 0 ? config.in_channels : config.channels, config.channels, config.dilations[k],
                               config.batchnorm, config.activation, config.groups, it);

    // One entry must exist from now on, since size_block_history_ indexes it; it gets its shape
    // there.
    block_history.assign(1, Eigen::MatrixXf());

    // The list holds the head row by row, one row per output channel, whereas Eigen stores
    // matrices by column unless told otherwise. That is why the values are placed one at a time
    // instead of copied in bulk.
    head.weight.resize(config.out_channels, config.channels);
    for (long row = 0; row < head.weight.rows(); ++row)
        for (long col = 0; col < head.weight.cols(); ++col)
            head.weight(row, col) = *(it++);
    head.bias.resize(config.out_channels);
    for (long i = 0; i < head.bias.size(); ++i)
        head.bias(i) = *(it++);

    if (it != weights.end())
        throw std::runtime_error("Didn't touch all the weights when initializing ConvNet");

    // Each block with two taps reaches its dilation further back, so an output depends on 1 plus
    // the sum of the dilations: 1, 2, 4, 8 gives 16 frames. The sum is 64-bit and capped, as it
    // may exceed an int.
    const long long dilationSum = std::accumulate(config.dilations.begin(), config.dilations.end(), 0LL);
    prewarm_samples = static_cast<int>(std::min<long long>(1 + dilationSum, std::numeric_limits<int>::max()));
}

ConvNet::~ConvNet() = default;

void ConvNet::SetMaxBufferSize(int maxBufferSize)
{
    maxBufferSize = std::max(maxBufferSize, 0); // a negative size would be a negative matrix dimension
    // Sized here rather than in process, so that blocks up to this size allocate nothing. The last
    // block's history runs beside the input's, as long and as wide as the block.
    const long block_channels = blocks.empty() ? 0 : blocks.back().get_out_channels();
    // Comes first because it can throw on too large a size, and then nothing of this model has
    // been resized yet.
    _prepare_buffers_(maxBufferSize, std::max<long>(num_input_channels, block_channels), "ConvNet");
    DSP::SetMaxBufferSize(maxBufferSize);
    for (auto& block : blocks)
        block.SetMaxBufferSize(maxBufferSize);
    // Takes its length from the input history, so it has to follow _prepare_buffers_.
    size_block_history_();
    block_input.resize(num_input_channels, maxBufferSize);
    head_output.resize(num_output_channels, maxBufferSize);
    head_product.reserve(head.weight.rows(), head.weight.cols(), maxBufferSize);
}

// Keeps the last block's history the same length as the input history, so one offset is valid in
// both. An unchanged shape leaves the contents alone; a changed one starts again from zeros.
void ConvNet::size_block_history_()
{
    const long rows = blocks.empty() ? 0 : blocks.back().get_out_channels();
    const long cols = static_cast<long>(input_buffers[0].size());
    Eigen::MatrixXf& history = block_history[0];
    if (history.rows() != rows || history.cols() != cols)
        history = Eigen::MatrixXf::Zero(rows, cols);
}

// The base call may lengthen the input histories. With a window of 8 they start at 256 frames, and
// a block of 64 needs 32 * 64 + 8 = 2056, so they grow to 4096; the second history has to follow
// before process writes to it.
void ConvNet::_update_buffers_(double** input, const int num_frames)
{
    Buffer::_update_buffers_(input, num_frames);
    size_block_history_();
}

void ConvNet::_rewind_buffers_()
{
    // block_history stays: within one block its columns are written before they are read.
    Buffer::_rewind_buffers_();
}

void ConvNet::process(double** input, double** output, const int num_frames)
{
    if (num_frames <= 0)
        return;
    const long n = num_frames;
    _update_buffers_(input, num_frames);
    // Taken after the update: a rewind moves the offset, and the block is written where it now points.
    const std::int64_t o = input_buffer_offset;

    // A plain resize drops the old contents, which does no harm because the first n columns are
    // filled right below.
    if (block_input.cols() < n)
        block_input.resize(num_input_channels, n);
    for (int c = 0; c < num_input_channels; ++c)
        block_input.row(c).head(n) =
            Eigen::Map<const Eigen::RowVectorXf>(input_buffers[static_cast<std::size_t>(c)].data() + o, n);

    // Each block reads the previous block's output matrix directly, without a copy. The pointers
    // hold because the vector of blocks does not change during the loop.
    const Eigen::MatrixXf* blockIn = &block_input;
    for (auto& block : blocks)
    {
        block.process_(*blockIn, num_frames);
        blockIn = &block.output;
    }

    auto history = block_history[0].middleCols(o, n);
    history = blockIn->leftCols(n);

    if (head_output.cols() < n)
        head_output.resize(num_output_channels, n);
    auto headOut = head_output.leftCols(n);
    head_product.multiply(headOut, head.weight, history, false);
    headOut.colwise() += head.bias;

    // The input pointers were last read in _update_buffers_, so the caller may pass the same
    // buffers for input and output.
    for (int c = 0; c < num_output_channels; ++c)
        for (long t = 0; t < n; ++t)
            output[c][t] = static_cast<double>(headOut(c, t));

    // Advances last, so the next block lands directly behind this one and a rewind finds the
    // newest samples just before the offset.
    input_buffer_offset += num_frames;
}

std::unique_ptr<DSP> ConvNetConfig::create(std::vector<float> weights, const double sampleRate)
{
    return std::make_unique<ConvNet>(*this, weights, sampleRate);
}

// The first four keys are mandatory, and at() throws when one is absent; groups and both channel
// counts default to 1.
std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double /*sampleRate*/)
{
    auto parsed = std::make_unique<ConvNetConfig>();
    parsed->channels = checked::get_int(config.at("channels"), "ConvNet: channels");
    parsed->dilations = checked::get_int_list(config.at("dilations"), "ConvNet: dilations");
    parsed->batchnorm = config.at("batchnorm").get<bool>();
    parsed->activation = activations::ActivationConfig::from_json(config.at("activation"));
    parsed->groups = checked::value_int(config, "groups", 1, "ConvNet: groups");
    parsed->in_channels = checked::value_int(config, "in_channels", 1, "ConvNet: in_channels");
    parsed->out_channels = checked::value_int(config, "out_channels", 1, "ConvNet: out_channels");

    // Bad sizes are reported here, before the loader hands over the weights.
    validate(*parsed);
    return parsed;
}

namespace
{
// Registers during static initialisation, before any lookup made from main. The name must be
// unique: registering it twice throws, and an exception at that stage ends the program.
const ConfigParserHelper _register_convnet("ConvNet", create_config);
}
} // namespace neural::convnet
