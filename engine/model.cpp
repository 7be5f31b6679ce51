/*
 * Runs a WaveNet-style network over blocks of audio held as matrices with one column per frame.
 * The WaveNet constructor checks every width and counts the weights before it builds layer arrays,
 * then passes one iterator through all parts, so the order of the set_weights_ calls is the layout
 * of the weight list. SetMaxBufferSize sizes the matrices that the processing methods write, and
 * so has to come before them. Each stage leaves its result in a member matrix that the next stage
 * reads by reference, often modified in place. A layer yields two streams: a residual output for
 * the next layer and a head contribution, which its array sums.
 */
#include "model.h"

#include "checked.h"

#include <array>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace neural
{
namespace
{
// Resizing to a negative width has no meaning; report it like any impossible size.
void require_buffer_size(const int maxBufferSize)
{
    if (maxBufferSize < 0)
        throw std::bad_alloc();
}

using checked::Count;
using checked::conv_footprint;
using checked::Footprint;

// A kernel of length 1 makes the convolution a plain matrix product per frame. The widths are long
// long so that callers can pass doubled values without wrapping an int.
Footprint conv1x1_footprint(const long long in, const long long out, const bool bias, const int groups)
{
    return conv_footprint(in, out, 1, bias, groups);
}

// Twice a width read from a model file: the doubled rows of gating, blending and a shifting FiLM.
int doubled(const int width, const char* what)
{
    // The largest width accepted is 1073741823, which doubles to 2147483646; one more would
    // overflow int. The test divides the limit instead of multiplying the width, so the check
    // itself cannot overflow.
    if (width > std::numeric_limits<int>::max() / 2)
        throw std::runtime_error(std::string(what) + " (" + std::to_string(width) + ") is too large to double");
    return 2 * width;
}
} // namespace

// ---------------------------------------------------------------------------------------------- FiLM

FiLM::FiLM(const int condition_dim, const int input_dim, const bool shift, const int groups)
    : scale_shift_conv(condition_dim, shift ? doubled(input_dim, "FiLM: input_dim") : input_dim, true, groups)
    , do_shift(shift)
{
}

// Has to run before Process, with at least as many frames as any later block. The result matrix
// gets dim() rows even with a shift, because the doubled rows exist only in the output of
// scale_shift_conv.
void FiLM::SetMaxBufferSize(const int maxBufferSize)
{
    require_buffer_size(maxBufferSize);
    scale_shift_conv.SetMaxBufferSize(maxBufferSize);
    output.resize(dim(), maxBufferSize);
}

// The convolution turns the condition into factors in rows 0..d-1 and, with do_shift, offsets in
// rows d..2d-1. For d = 2, an input column (1, 1) and a convolution column (2, 3, 10, 20) give
// (12, 23). The input is left as it is and may have more than d rows, since just the top d are
// read.
void FiLM::Process(const ConstMatrixView& input, const ConstMatrixView& condition, const int num_frames)
{
    scale_shift_conv.process_(condition, num_frames);
    const Eigen::MatrixXf& scale_shift = scale_shift_conv.GetOutput();
    const int d = dim();
    // The assignments below write straight into this member through noalias, which holds because
    // neither the input nor the convolution output shares its storage. A caller must therefore not
    // pass this object's own output as input.
    auto out = output.leftCols(num_frames);
    const auto scale = scale_shift.topRows(d).leftCols(num_frames);
    if (do_shift)
        out.noalias() = input.topRows(d).leftCols(num_frames).cwiseProduct(scale) +
                        scale_shift.middleRows(d, d).leftCols(num_frames);
    else
        out.noalias() = input.topRows(d).leftCols(num_frames).cwiseProduct(scale);
}

// In-place form: the result is formed in output and copied back afterwards. The target is assigned
// whole columns, so it must have exactly as many rows as output.
void FiLM::Process_(MatrixView target, const ConstMatrixView& condition, const int num_frames)
{
    Process(target, condition, num_frames);
    target.leftCols(num_frames) = output.leftCols(num_frames);
}
} // namespace neural

namespace neural::gating_activations
{
namespace
{
// Shared by the two constructors below and by Layer::validate, so a layer with a bottleneck of 0
// is refused with the same message whether it is only checked or actually built.
void require_channels(const int channels, const char* owner)
{
    if (channels < 1)
        throw std::invalid_argument(std::string(owner) + ": number of input channels must be positive");
}
} // namespace

// The two buffers hold a single column and are reused for every frame, which is why their size
// depends on the channels and not on the block length.
GatingActivation::GatingActivation(std::shared_ptr<activations::Activation> primary,
                                   std::shared_ptr<activations::Activation> secondary, const int channels)
    : primary(std::move(primary))
    , secondary(std::move(secondary))
    , num_channels(channels)
{
    require_channels(channels, "GatingActivation");
    primary_buffer.resize(channels, 1);
    secondary_buffer.resize(channels, 1);
}

// Expects 2c rows: the upper c pass through primary, the lower c through secondary, and the
// product replaces the upper half. With c = 1 a column (x, y) becomes (primary(x) * secondary(y),
// y). The lower half keeps its old values, so callers must read only rows 0..c-1 afterwards.
void GatingActivation::apply(Eigen::MatrixXf& matrix, const int num_frames)
{
    const int c = num_channels;
    for (int j = 0; j < num_frames; ++j)
    {
        primary_buffer = matrix.block(0, j, c, 1);
        primary->apply(primary_buffer);
        secondary_buffer = matrix.block(c, j, c, 1);
        secondary->apply(secondary_buffer);
        matrix.block(0, j, c, 1) = primary_buffer.cwiseProduct(secondary_buffer);
    }
}

BlendingActivation::BlendingActivation(std::shared_ptr<activations::Activation> primary,
                                       std::shared_ptr<activations::Activation> secondary, const int channels)
    : primary(std::move(primary))
    , secondary(std::move(secondary))
    , num_channels(channels)
{
    // An empty bottleneck would leave nothing to blend; refused like the gated form.
    require_channels(channels, "BlendingActivation");
    input_buffer.resize(channels, 1);
    primary_buffer.resize(channels, 1);
    secondary_buffer.resize(channels, 1);
}

// Uses the same 2c-row layout as the gated form, but the secondary result g mixes activated and
// raw values. A raw value of 2, activated to 1, with g = 0.25 gives 0.25 * 1 + 0.75 * 2 = 1.75. As
// there, the result occupies the upper half and the lower half is left alone.
void BlendingActivation::apply(Eigen::MatrixXf& matrix, const int num_frames)
{
    const int c = num_channels;
    for (int j = 0; j < num_frames; ++j)
    {
        input_buffer = matrix.block(0, j, c, 1);
        // The activation overwrites its argument, so it works on a copy; the raw column is still
        // needed for the (1 - g) term.
        primary_buffer = input_buffer;
        primary->apply(primary_buffer);
        secondary_buffer = matrix.block(c, j, c, 1);
        secondary->apply(secondary_buffer);
        // g = 1 keeps the activated value, g = 0 the raw one.
        matrix.block(0, j, c, 1) = primary_buffer.cwiseProduct(secondary_buffer) +
                                   (1.0f - secondary_buffer.array()).matrix().cwiseProduct(input_buffer);
    }
}
} // namespace neural::gating_activations

namespace neural::wavenet::detail
{
namespace
{
// Rows that the dilated convolution and the condition mixin both have to produce, since their
// outputs are added. A bottleneck of 8 gives 8 rows without gating and 16 with gating or blending,
// where the second half feeds the secondary activation.
int conv_out_channels(const LayerParams& params)
{
    return params.gating_mode == GatingMode::NONE ? params.bottleneck : doubled(params.bottleneck, "bottleneck");
}

// A null result stands for an inactive stage, and Layer tests the pointer before each use. The
// width is passed undoubled because the FiLM constructor doubles it itself when a shift is wanted.
std::unique_ptr<FiLM> make_film(const _FiLMParams& params, const int condition_dim, const int dim)
{
    if (!params.active)
        return nullptr;
    return std::make_unique<FiLM>(condition_dim, dim, params.shift, params.groups);
}

// Counts what make_film would build: same activity test, same doubling for a shift, same bias. If
// the two drifted apart, the weight total would no longer match what set_weights_ consumes.
Footprint film_footprint(const _FiLMParams& params, const long long condition_dim, const long long dim)
{
    if (!params.active)
        return {};
    return conv1x1_footprint(condition_dim, params.shift ? 2 * dim : dim, true, params.groups);
}

// One FiLM stage of a layer and the rows it modulates.
struct FiLMStage
{
    // Borrowed from the LayerParams given to film_stages, or from its static inactive entry. A
    // stage must not outlive those parameters.
    const _FiLMParams& params;
    int dim;
};

// The eight stages in member order. The stages after layer1x1 and head1x1 count as inactive
// without their convolution.
std::array<FiLMStage, 8> film_stages(const LayerParams& params)
{
    // Static because the returned stages hold references to it; an ordinary local would be gone
    // once the function returned.
    static const _FiLMParams inactive{};
    const int c = params.bottleneck;
    const int conv_out = conv_out_channels(params);
    // The width is that of the matrix modulated at that point. The stage before the convolution
    // works on the layer input, the one before the mixin on the condition itself, and the stages
    // around the sum on conv_out rows. After the activation just c rows count, because gating and
    // blending have folded 2c rows into c.
    return {{{params.conv_pre_film_params, params.channels},
             {params.conv_post_film_params, conv_out},
             {params.input_mixin_pre_film_params, params.condition_size},
             {params.input_mixin_post_film_params, conv_out},
             {params.activation_pre_film_params, conv_out},
             {params.activation_post_film_params, c},
             {params.layer1x1_params.active ? params.layer1x1_post_film_params : inactive, params.channels},
             {params.head1x1_params.active ? params.head1x1_post_film_params : inactive,
              params.head1x1_params.out_channels}}};
}
} // namespace

// --------------------------------------------------------------------------------------------- Layer

void Layer::validate(const LayerParams& params)
{
    // Throws on the first bad parameter and builds nothing. The sizes tested have to be the ones
    // the constructor passes on, so a change to a convolution there needs the same change here.
    const int c = params.bottleneck;
    const int conv_out = conv_out_channels(params);
    Conv1D::check_size(params.channels, conv_out, params.kernel_size, params.dilation, params.groups_input);
    Conv1x1::check_size(params.condition_size, conv_out, params.groups_input_mixin);

    if (params.layer1x1_params.active)
        Conv1x1::check_size(c, params.channels, params.layer1x1_params.groups);
    else
    {
        // Without layer1x1, nothing converts bottleneck rows to channel rows, and the widths must
        // agree: 16 channels with a bottleneck of 8 are refused, although Process then passes the
        // input through unchanged as the layer output.
        if (c != params.channels)
            throw std::invalid_argument("When layer1x1.active is false, bottleneck (" + std::to_string(c) +
                                        ") must equal channels (" + std::to_string(params.channels) + ")");
        if (params.layer1x1_post_film_params.active)
            throw std::invalid_argument("layer1x1_post_film cannot be active when layer1x1 is not active");
    }

    // A FiLM behind head1x1 takes its width from that convolution's out_channels, so it is refused
    // when the convolution is absent.
    if (params.head1x1_params.active)
        Conv1x1::check_size(c, params.head1x1_params.out_channels, params.head1x1_params.groups);
    else if (params.head1x1_post_film_params.active)
        throw std::invalid_argument("Do not use post-head 1x1 FiLM if there is no head 1x1");

    if (params.gating_mode == GatingMode::GATED)
        gating_activations::require_channels(c, "GatingActivation");
    else if (params.gating_mode == GatingMode::BLENDED)
        gating_activations::require_channels(c, "BlendingActivation");

    // By now the stages that depend on a missing 1x1 have been refused if active. The remaining
    // active ones are checked with the width their convolution will really have: 16 modulated rows
    // with a shift mean 32 output rows.
    for (const FiLMStage& stage : film_stages(params))
        if (stage.params.active)
            Conv1x1::check_size(params.condition_size,
                                stage.params.shift ? doubled(stage.dim, "FiLM: input_dim") : stage.dim,
                                stage.params.groups);
}

// The mixin is a member built before the body runs: the whole layer is checked first, so that its
// refusals come in the order of construction.
Layer::Layer(const LayerParams& params)
    : input_mixin((validate(params), params.condition_size), conv_out_channels(params), false,
                  params.groups_input_mixin)
    , gating_mode(params.gating_mode)
    , bottleneck(params.bottleneck)
{
    const int c = params.bottleneck;
    const int conv_out = conv_out_channels(params);
    // The bias of the sum comes from this convolution, while the mixin is built without one. These
    // flags must stay equal to those in footprint, which the weight count relies on.
    conv.set_size_(params.channels, conv_out, params.kernel_size, true, params.dilation, params.groups_input);
    activation = activations::Activation::get_activation(params.activation_config);

    if (params.layer1x1_params.active)
        layer1x1 = std::make_unique<Conv1x1>(c, params.channels, true, params.layer1x1_params.groups);
    if (params.head1x1_params.active)
        head1x1 = std::make_unique<Conv1x1>(c, params.head1x1_params.out_channels, true, params.head1x1_params.groups);

    // In this one case pre_activation has exactly bottleneck rows and holds finished values after
    // the activation, so no copy into head_output is needed. With gating the matrix has twice the
    // rows, and with head1x1 the contribution comes from that convolution instead.
    head_reads_pre_activation = gating_mode == GatingMode::NONE && !params.head1x1_params.active;

    // The layer's own activation serves as the primary one for the upper rows; the secondary
    // configuration is looked up only when a gated or blended mode uses it.
    if (gating_mode == GatingMode::GATED)
        gating_activation = std::make_unique<gating_activations::GatingActivation>(
            activation, activations::Activation::get_activation(params.secondary_activation_config), c);
    else if (gating_mode == GatingMode::BLENDED)
        blending_activation = std::make_unique<gating_activations::BlendingActivation>(
            activation, activations::Activation::get_activation(params.secondary_activation_config), c);

    // Paired by index with the result of film_stages, so both lists must keep the same order.
    // Swapping two entries here would give a FiLM the width and settings of another stage.
    std::unique_ptr<FiLM>* const films[] = {&conv_pre_film,         &conv_post_film,       &input_mixin_pre_film,
                                            &input_mixin_post_film, &activation_pre_film,  &activation_post_film,
                                            &layer1x1_post_film,    &head1x1_post_film};
    const auto stages = film_stages(params);
    for (std::size_t i = 0; i < stages.size(); ++i)
        *films[i] = make_film(stages[i].params, params.condition_size, stages[i].dim);
}

// Adds up the convolutions that the constructor would create, without creating them. Each
// condition and each bias flag mirrors the constructor.
Footprint Layer::footprint(const LayerParams& params)
{
    const long long c = params.bottleneck;
    // Doubled in long long, so this product cannot wrap for any int bottleneck.
    const long long conv_out = params.gating_mode == GatingMode::NONE ? c : 2 * c;
    const long long k = params.condition_size;
    Footprint count = conv_footprint(params.channels, conv_out, params.kernel_size, true, params.groups_input);
    count += conv1x1_footprint(k, conv_out, false, params.groups_input_mixin);
    if (params.layer1x1_params.active)
        count += conv1x1_footprint(c, params.channels, true, params.layer1x1_params.groups);
    if (params.head1x1_params.active)
        count += conv1x1_footprint(c, params.head1x1_params.out_channels, true, params.head1x1_params.groups);
    for (const FiLMStage& stage : film_stages(params))
        count += film_footprint(stage.params, k, stage.dim);
    return count;
}

long long Layer::weight_count(const LayerParams& params) { return footprint(params).weights.value(); }

// Rows of the layer's contribution to the head sum: those of head1x1 if it exists, otherwise the
// bottleneck, also under gating, where only the upper half is passed on.
int Layer::head_channels() const
{
    return head1x1 ? static_cast<int>(head1x1->get_out_channels()) : bottleneck;
}

// The call order is the layout of the weights: convolution, mixin, layer1x1, head1x1, then the
// FiLM stages in member order. Absent parts consume nothing. The iterator is shared by reference
// and not compared with an end here, so the caller must have checked the total beforehand.
void Layer::set_weights_(std::vector<float>::iterator& weights)
{
    conv.set_weights_(weights);
    input_mixin.set_weights_(weights);
    if (layer1x1)
        layer1x1->set_weights_(weights);
    if (head1x1)
        head1x1->set_weights_(weights);
    for (FiLM* film : {conv_pre_film.get(), conv_post_film.get(), input_mixin_pre_film.get(),
                       input_mixin_post_film.get(), activation_pre_film.get(), activation_post_film.get(),
                       layer1x1_post_film.get(), head1x1_post_film.get()})
        if (film)
            film->set_weights_(weights);
}

void Layer::SetMaxBufferSize(const int maxBufferSize)
{
    require_buffer_size(maxBufferSize);
    conv.SetMaxBufferSize(maxBufferSize);
    input_mixin.SetMaxBufferSize(maxBufferSize);
    // Takes its rows from the mixin, so it has 2 * bottleneck of them when gated or blended,
    // enough for both halves of the activation input.
    pre_activation.resize(input_mixin.get_out_channels(), maxBufferSize);
    if (layer1x1)
        layer1x1->SetMaxBufferSize(maxBufferSize);
    layer_output.resize(conv.get_in_channels(), maxBufferSize);
    if (head1x1)
    {
        head_output.resize(head1x1->get_out_channels(), maxBufferSize);
        head1x1->SetMaxBufferSize(maxBufferSize);
    }
    else
        head_output.resize(bottleneck, maxBufferSize);
    // Eigen's resize does not initialize new coefficients, and Process does not write this matrix
    // when there is neither gating nor head1x1. Zeroing gives it defined contents in that case
    // too.
    head_output.setZero();
    for (FiLM* film : {conv_pre_film.get(), conv_post_film.get(), input_mixin_pre_film.get(),
                       input_mixin_post_film.get(), activation_pre_film.get(), activation_post_film.get(),
                       layer1x1_post_film.get(), head1x1_post_film.get()})
        if (film)
            film->SetMaxBufferSize(maxBufferSize);
}

// Needs num_frames within the size given to SetMaxBufferSize. Results are left in members:
// layer_output for the next layer, and either head_output or pre_activation for the head sum. The
// input must not share storage with this layer's matrices, because it is read again at the end for
// the residual.
void Layer::Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, const int num_frames)
{
    const int n = num_frames;
    const int c = bottleneck;

    // 1-2. Dilated convolution, optionally modulated before and after.
    if (conv_pre_film)
    {
        // This stage writes to its own output instead of modifying the input in place, since the
        // unmodulated input is what the residual in step 11 adds.
        conv_pre_film->Process(input, condition, n);
        conv.Process(conv_pre_film->GetOutput(), n);
    }
    else
        conv.Process(input, n);
    if (conv_post_film)
        conv_post_film->Process_(conv.GetOutput(), condition, n);

    // 3-4. Condition mixin.
    if (input_mixin_pre_film)
    {
        // The condition is both the signal being modulated and the source of the factors. The
        // modulated copy goes to the mixin only; the other FiLM stages still receive the original
        // condition.
        input_mixin_pre_film->Process(condition, condition, n);
        input_mixin.process_(input_mixin_pre_film->GetOutput(), n);
    }
    else
        input_mixin.process_(condition, n);
    if (input_mixin_post_film)
        input_mixin_post_film->Process_(input_mixin.GetOutput(), condition, n);

    // 5-6.
    pre_activation.leftCols(n).noalias() = conv.GetOutput().leftCols(n) + input_mixin.GetOutput().leftCols(n);
    // Runs before the activation, so with gating or blending it covers both halves, including the
    // rows that will drive the secondary activation.
    if (activation_pre_film)
        activation_pre_film->Process_(pre_activation, condition, n);

    // 7. Nonlinearity; afterwards rows 0..C-1 hold the activated values.
    switch (gating_mode)
    {
    case GatingMode::NONE:
        // Limited to the first n columns, because the matrix is as wide as the largest block and
        // the rest holds older data.
        activation->apply(pre_activation.leftCols(n));
        break;
    case GatingMode::GATED:
        gating_activation->apply(pre_activation, n);
        break;
    case GatingMode::BLENDED:
        blending_activation->apply(pre_activation, n);
        break;
    }
    // A view, not a copy: the FiLM that follows changes pre_activation itself, which is what a
    // head reading that matrix directly has to see. It also leaves out the lower half that gating
    // does not clear.
    auto activated = pre_activation.topRows(c);

    // 8.
    if (activation_post_film)
        activation_post_film->Process_(activated, condition, n);

    // 9.
    if (layer1x1)
    {
        // Takes the activated rows after their FiLM. The head branch below reads the same rows,
        // not the output of this convolution.
        layer1x1->process_(activated, n);
        if (layer1x1_post_film)
            layer1x1_post_film->Process_(layer1x1->GetOutput(), condition, n);
    }

    // 10. Head contribution (without gating and head1x1 the array reads pre_activation directly).
    if (head1x1)
    {
        head1x1->process_(activated, n);
        if (head1x1_post_film)
            head1x1_post_film->Process_(head1x1->GetOutput(), condition, n);
        head_output.leftCols(n) = head1x1->GetOutput().leftCols(n);
    }
    else if (gating_mode != GatingMode::NONE)
        head_output.leftCols(n) = activated.leftCols(n);

    // 11. Residual.
    if (layer1x1)
        layer_output.leftCols(n).noalias() = input.leftCols(n) + layer1x1->GetOutput().leftCols(n);
    else
        layer_output.leftCols(n) = input.leftCols(n);
}

// ---------------------------------------------------------------------------------------- LayerArray

namespace
{
// Width of the head sum of an array. Every layer gets the same head1x1 settings or bottleneck from
// the array, so one number fits all contributions. WaveNet also uses it to check the link between
// two arrays.
int head_input_channels_of(const LayerArrayParams& params)
{
    return params.head1x1_params.active ? params.head1x1_params.out_channels : params.bottleneck;
}
} // namespace

LayerArray::LayerArray(const LayerArrayParams& params)
    : rechannel(params.input_size, params.channels, false, 1)
    , head_input_channels(head_input_channels_of(params))
    , channels_(params.channels)
{
    // This convolution reads the summed contributions, and its kernel may span several frames,
    // unlike rechannel. That is why head_kernel_size adds to the receptive field.
    head_rechannel.set_size_(head_input_channels, params.head_size, params.head_kernel_size, params.head_bias, 1, 1);
    layers.reserve(params.dilations.size());
    for (int i = 0; i < params.num_layers(); ++i)
        layers.emplace_back(LayerParams::from_array(params, i));
}

// Follows the constructor's order: input convolution, head convolution, then the layers. Settings
// with several errors are thus refused for the one that building would meet first.
void LayerArray::validate(const LayerArrayParams& params)
{
    Conv1x1::check_size(params.input_size, params.channels, 1);
    Conv1D::check_size(head_input_channels_of(params), params.head_size, params.head_kernel_size, 1, 1);
    for (int i = 0; i < params.num_layers(); ++i)
        Layer::validate(LayerParams::from_array(params, i));
}

// Covers the input convolution, the layers and the head convolution, with the bias flags the
// constructor uses. Addition is independent of order, so this need not follow the weight layout.
Footprint LayerArray::footprint(const LayerArrayParams& params)
{
    Footprint count = conv1x1_footprint(params.input_size, params.channels, false, 1);
    for (int i = 0; i < params.num_layers(); ++i)
        count += Layer::footprint(LayerParams::from_array(params, i));
    count += conv_footprint(head_input_channels_of(params), params.head_size, params.head_kernel_size,
                            params.head_bias, 1);
    return count;
}

long long LayerArray::weight_count(const LayerArrayParams& params) { return footprint(params).weights.value(); }

void LayerArray::set_weights_(std::vector<float>::iterator& weights)
{
    rechannel.set_weights_(weights);
    for (auto& layer : layers)
        layer.set_weights_(weights);
    // Last in the weight list, although the constructor sizes it before the layers. Reading it
    // earlier would give the layers the wrong values without changing the total.
    head_rechannel.set_weights_(weights);
}

void LayerArray::SetMaxBufferSize(const int maxBufferSize)
{
    require_buffer_size(maxBufferSize);
    rechannel.SetMaxBufferSize(maxBufferSize);
    head_rechannel.SetMaxBufferSize(maxBufferSize);
    for (auto& layer : layers)
        layer.SetMaxBufferSize(maxBufferSize);
    layer_outputs.resize(channels_, maxBufferSize);
    head_inputs.resize(head_input_channels, maxBufferSize);
}

// Starts the head sum with the previous array's head output instead of zeros. Either this or
// ZeroHeadInputs must run before each ProcessInner, which only adds; otherwise the sum of the last
// block would be carried on. The source must have head_input_channels rows.
void LayerArray::SetHeadInputs(const Eigen::MatrixXf& previous_head_output, const int num_frames)
{
    head_inputs.leftCols(num_frames) = previous_head_output.leftCols(num_frames);
}

// Chains the layers and gathers their contributions on top of what head_inputs already holds. A
// starting value of 10 and contributions of 1, 2 and 3 hand 16 to head_rechannel. The layers must
// run in order, as each reads the output of the one before.
void LayerArray::ProcessInner(const Eigen::MatrixXf& layer_inputs, const Eigen::MatrixXf& condition,
                              const int num_frames)
{
    const int n = num_frames;
    rechannel.process_(layer_inputs, n);
    // Points at a member matrix and moves along the chain, so no samples are copied between
    // layers. With no layers it stays here, and the rechannelled input becomes the output of the
    // array.
    const Eigen::MatrixXf* input = &rechannel.GetOutput();
    for (auto& layer : layers)
    {
        layer.Process(*input, condition, n);
        head_inputs.leftCols(n) += layer.GetHeadContribution().leftCols(n);
        input = &layer.GetLayerOutput();
    }
    layer_outputs.leftCols(n) = input->leftCols(n);
    head_rechannel.Process(head_inputs, n);
}

// ---------------------------------------------------------------------------------------------- Head

void Head::validate(const HeadParams& params)
{
    // An empty list would give no convolution at all and so nothing to produce the output.
    if (params.kernel_sizes.empty())
        throw std::runtime_error("WaveNet Head: kernel_sizes must be non-empty");
    for (const int kernel_size : params.kernel_sizes)
    {
        if (kernel_size < 1)
            throw std::runtime_error("WaveNet Head: kernel_sizes entries must be >= 1");
        // Process dereferences one activation per convolution, so a lookup that yields null has to
        // be refused before anything is built.
        if (!activations::Activation::get_activation(params.activation))
            throw std::runtime_error("WaveNet Head: unsupported activation for post-stack head");
    }
}

// The convolutions form a chain of widths: inputs of 8, channels of 4, outputs of 1 and three
// kernels give 8 to 4, 4 to 4 and 4 to 1. With a single kernel it goes directly from 8 to 1, and
// channels has no effect.
Head::Head(const HeadParams& params)
    : in_channels(params.in_channels)
    , out_channels(params.out_channels)
{
    validate(params);
    int inputs = in_channels;
    for (std::size_t k = 0; k < params.kernel_sizes.size(); ++k)
    {
        const bool last = k + 1 == params.kernel_sizes.size();
        const int outputs = last ? params.out_channels : params.channels;
        activations.push_back(activations::Activation::get_activation(params.activation));
        convs.emplace_back();
        convs.back().set_size_(inputs, outputs, params.kernel_sizes[k], true, 1, 1);
        inputs = outputs;
    }
}

// Repeats the width chain of the constructor, so the two rules for the last convolution must stay
// alike. Works from the parameters alone, which lets WaveNet compare the total before the head
// exists.
long long Head::weight_count(const HeadParams& params)
{
    Count count = 0;
    long long inputs = params.in_channels;
    for (std::size_t k = 0; k < params.kernel_sizes.size(); ++k)
    {
        const long long outputs = k + 1 == params.kernel_sizes.size() ? params.out_channels : params.channels;
        count += conv_footprint(inputs, outputs, params.kernel_sizes[k], true, 1).weights;
        inputs = outputs;
    }
    return count.value();
}

void Head::set_weights_(std::vector<float>::iterator& weights)
{
    for (auto& conv : convs)
        conv.set_weights_(weights);
}

void Head::SetMaxBufferSize(const int maxBufferSize)
{
    for (auto& conv : convs)
        conv.SetMaxBufferSize(maxBufferSize);
}

// Each step applies the activation first and the convolution second, so the last convolution's
// output is not activated. The activation works in place: the caller's input matrix is
// overwritten, as are the outputs of the inner convolutions.
void Head::Process(Eigen::MatrixXf& input, const int num_frames)
{
    Eigen::MatrixXf* x = &input;
    for (std::size_t k = 0; k < convs.size(); ++k)
    {
        activations[k]->apply(x->leftCols(num_frames));
        convs[k].Process(*x, num_frames);
        x = &convs[k].GetOutput();
    }
}
} // namespace neural::wavenet::detail

namespace neural::wavenet
{
namespace
{
// Reads the channel counts of another model object; they are protected members of the base.
struct ChannelCounts : DSP
{
    // Naming the protected member through the derived struct satisfies the access rule, while the
    // resulting pointer has the type int DSP::* and therefore applies to a DSP of any kind, with
    // no cast.
    static int inputs(const DSP& model) { return model.*(&ChannelCounts::num_input_channels); }
    static int outputs(const DSP& model) { return model.*(&ChannelCounts::num_output_channels); }
};

// Called while the base class is being initialized, so the test for an empty list comes before the
// constructor body uses back(). If with_head is set without parameters, the array's head size is
// returned for the moment and the body then throws.
int output_channel_count(const std::vector<LayerArrayParams>& layer_array_params, const bool with_head,
                         const std::optional<HeadParams>& head_params)
{
    if (layer_array_params.empty())
        throw std::runtime_error("WaveNet requires at least one layer array");
    if (with_head && head_params.has_value())
        return head_params->out_channels;
    return layer_array_params.back().head_size;
}

std::string to_text(const long long value) { return std::to_string(value); }
} // namespace

// Checks and counting come first, then the parts are built, and the weights are assigned last. The
// condition_dsp parameter has been moved from by the time the body runs, so the body goes through
// this->condition_dsp to reach the member and not the emptied parameter.
WaveNet::WaveNet(const int in_channels, const std::vector<LayerArrayParams>& layer_array_params,
                 const float head_scale, const bool with_head, std::optional<HeadParams> head_params,
                 std::vector<float> weights, std::unique_ptr<DSP> condition_dsp, const double expected_sample_rate)
    : DSP(in_channels, output_channel_count(layer_array_params, with_head, head_params), expected_sample_rate)
    , condition_dsp(std::move(condition_dsp))
    , head_scale(head_scale)
{
    // 4.
    if (this->condition_dsp && ChannelCounts::inputs(*this->condition_dsp) != in_channels)
        throw std::runtime_error("input channels of WaveNet (" + to_text(in_channels) +
                                 ") don't match input channels of condition DSP (" +
                                 to_text(ChannelCounts::inputs(*this->condition_dsp)) + "!\n");

    // 5. Post-stack head.
    const int last_head_size = layer_array_params.back().head_size;
    // The flag and the optional parameters must agree in both directions. The head's input width
    // is compared with the last array because process feeds it that array's head output.
    if (with_head)
    {
        if (!head_params.has_value())
            throw std::runtime_error("WaveNet: with_head is true but head configuration is missing");
        if (head_params->in_channels != last_head_size)
            throw std::runtime_error("WaveNet head in_channels (" + to_text(head_params->in_channels) +
                                     ") must match last layer array head_size (" + to_text(last_head_size) + ")");
        detail::Head::validate(*head_params);
    }
    else if (head_params.has_value())
        throw std::runtime_error("WaveNet: head configuration provided but with_head is false");

    // 6. Layer arrays, checked in the order they are built (the condition, each array's layers and
    // convolutions, then the chain to the previous array), but before anything is allocated: their
    // weights are counted and their grouped matrices bounded on the way. Besides the format's checks,
    // every array must read exactly the rows that its source provides, or processing would run
    // outside the matrices.
    const int condition_dim = this->condition_dsp ? ChannelCounts::outputs(*this->condition_dsp) : in_channels;
    layer_arrays.reserve(layer_array_params.size());
    Count counted = 1; // the head scale
    // Accumulated over all arrays, so the limit applies to the model as a whole and many moderate
    // arrays cannot pass it one by one.
    Count unfilled = 0;
    for (std::size_t i = 0; i < layer_array_params.size(); ++i)
    {
        const LayerArrayParams& params = layer_array_params[i];
        // The condition has as many rows as the condition model has outputs, or as the model has
        // inputs when there is none. Every array reads that same matrix, so each one is compared
        // with it.
        if (this->condition_dsp && params.condition_size != condition_dim)
            throw std::runtime_error("condition_size of layer " + to_text(i) + " (" + to_text(params.condition_size) +
                                     ") doesn't match output channels of condition DSP (" + to_text(condition_dim) +
                                     "!\n");
        if (!this->condition_dsp && params.condition_size != in_channels)
            throw std::runtime_error("condition_size of layer " + to_text(i) + " (" + to_text(params.condition_size) +
                                     ") doesn't match input channels of WaveNet (" + to_text(in_channels) + ")");
        // The first array reads the model input, a later one the layer output of its predecessor,
        // hence the two different sources for the expected width.
        if (i == 0 && params.input_size != in_channels)
            throw std::runtime_error("input_size of layer 0 (" + to_text(params.input_size) +
                                     ") doesn't match input channels of WaveNet (" + to_text(in_channels) + ")");
        if (i > 0 && params.input_size != layer_array_params[i - 1].channels)
            throw std::runtime_error("input_size of layer " + to_text(i) + " (" + to_text(params.input_size) +
                                     ") doesn't match channels of preceding layer (" +
                                     to_text(layer_array_params[i - 1].channels) + ")");

        detail::LayerArray::validate(params);
        const checked::Footprint footprint = detail::LayerArray::footprint(params);
        unfilled += footprint.unfilled;
        checked::require_unfilled(unfilled, "Layer array " + to_text(i));
        counted += footprint.weights;

        if (i > 0)
        {
            // The previous head output becomes the starting value of this array's head sum, so the
            // rows must match. If array 0 has 16 channels and a head_size of 8, array 1 needs an
            // input_size of 16, 8 channels and 8 head input channels.
            const int previous_head_size = layer_array_params[i - 1].head_size;
            if (params.channels != previous_head_size)
                throw std::runtime_error("channels of layer " + to_text(i) + " (" + to_text(params.channels) +
                                         ") doesn't match head_size of preceding layer (" + to_text(previous_head_size) +
                                         "!\n");
            const int head_input_channels = detail::head_input_channels_of(params);
            if (head_input_channels != previous_head_size)
                throw std::runtime_error("head input channels of layer " + to_text(i) + " (" +
                                         to_text(head_input_channels) + ") doesn't match head_size of preceding layer (" +
                                         to_text(previous_head_size) + ")");
        }
    }

    // 7. Weights: arrays, post-stack head, then the head scale, counted in arithmetic that cannot
    // wrap: a short list is refused before anything reads past its end.
    if (with_head)
        counted += detail::Head::weight_count(*head_params);
    // Includes the single value for the head scale: parts that need 100 weights make 101 here.
    const long long expected = counted.value();
    const long long provided = static_cast<long long>(weights.size());
    if (provided < expected)
        throw std::runtime_error("Weight mismatch: provided " + to_text(provided) + " weights, but the model expects more.");

    if (with_head)
        head = std::make_unique<detail::Head>(*head_params);
    for (const auto& params : layer_array_params)
        layer_arrays.emplace_back(params);
    // A surplus is refused after the parts are built but before any weight is assigned, whereas a
    // shortage has already been refused above.
    if (provided > expected)
        throw std::runtime_error("Weight mismatch: assigned " + to_text(expected) + " weights, but " + to_text(provided) +
                                 " were provided.");
    auto it = weights.begin();
    for (auto& array : layer_arrays)
        array.set_weights_(it);
    if (head)
        head->set_weights_(it);
    // The last weight replaces the head_scale given to the constructor, so that argument has no
    // influence on the finished model.
    this->head_scale = *(it++);

    // 8. Receptive field.
    long long receptive = this->condition_dsp ? this->condition_dsp->GetPrewarmSamples() : 1;
    // Each convolution looks back dilation * (kernel - 1) frames, and stacked ones add up. Kernel
    // 3 with dilations 1, 2 and 4 and a head kernel of 1 gives 1 + 2 + 4 + 8 = 15. A condition
    // model replaces the starting 1 with its own prewarm length, since its output feeds the
    // arrays.
    for (const auto& params : layer_array_params)
    {
        for (int k = 0; k < params.num_layers(); ++k)
            receptive += static_cast<long long>(params.dilations[k]) * (params.kernel_sizes[k] - 1);
        receptive += params.head_kernel_size - 1;
    }
    if (head_params.has_value() && head)
        for (const int kernel_size : head_params->kernel_sizes)
            receptive += kernel_size - 1;
    // Summed in long long and capped at the int maximum, so a very long field does not turn into a
    // negative count.
    prewarm_samples = static_cast<int>(std::min<long long>(receptive, std::numeric_limits<int>::max()));
}

WaveNet::~WaveNet() = default;

// Passed on so that both models share one setting. SetMaxBufferSize briefly switches the condition
// model's flag off and then restores it from this model's value.
void WaveNet::SetPrewarmOnReset(const bool prewarmOnReset)
{
    DSP::SetPrewarmOnReset(prewarmOnReset);
    if (condition_dsp)
        condition_dsp->SetPrewarmOnReset(prewarmOnReset);
}

// Sizes everything that process touches: the condition matrices, the arrays and the post-stack
// head. With a condition model present this also resets that model.
void WaveNet::SetMaxBufferSize(const int maxBufferSize)
{
    require_buffer_size(maxBufferSize);
    DSP::SetMaxBufferSize(maxBufferSize);
    const int n = maxBufferSize;
    const int dim = _get_condition_dim();
    condition_input.resize(dim, n);
    if (condition_dsp)
    {
        // Containers and slimmable WaveNets size their inner models only in Reset, so the condition
        // model is reset (without prewarming: the WaveNet's own prewarm runs it) instead of only
        // being told the size.
        const double rate = have_external_sample_rate ? external_sample_rate : expected_sample_rate;
        condition_dsp->SetPrewarmOnReset(false);
        condition_dsp->Reset(rate, n);
        condition_dsp->SetPrewarmOnReset(prewarm_on_reset);

        const int outputs = ChannelCounts::outputs(*condition_dsp);
        condition_output.resize(outputs, n);
        condition_dsp_input_buffers.resize(dim);
        condition_dsp_output_buffers.resize(outputs);
        condition_dsp_input_pointers.resize(dim);
        condition_dsp_output_pointers.resize(outputs);
        for (int c = 0; c < dim; ++c)
        {
            condition_dsp_input_buffers[c].resize(n, 0.0);
            // Taken after the resize, because growing a vector can move its storage. These
            // pointers are reused for every block, so the buffers must not be resized without
            // refreshing them.
            condition_dsp_input_pointers[c] = condition_dsp_input_buffers[c].data();
        }
        for (int c = 0; c < outputs; ++c)
        {
            condition_dsp_output_buffers[c].resize(n, 0.0);
            condition_dsp_output_pointers[c] = condition_dsp_output_buffers[c].data();
        }
    }
    else
        condition_output.resize(dim, n);

    for (auto& array : layer_arrays)
        array.SetMaxBufferSize(n);
    if (head)
    {
        head->SetMaxBufferSize(n);
        // Holds a scaled copy of the last head output, which the head may then overwrite while
        // processing.
        head_input.resize(head->get_in_channels(), n);
    }
}

// Turns one sample array per channel into a matrix with a row per channel and a column per frame,
// narrowing to float. The result has two uses: source of the condition and layer input of the
// first array.
void WaveNet::_set_condition_array(double** input, const int num_frames)
{
    for (int c = 0; c < num_input_channels; ++c)
    {
        const double* samples = input[c];
        for (int j = 0; j < num_frames; ++j)
            condition_input(c, j) = static_cast<float>(samples[j]);
    }
}

// Fills condition_output, which all arrays read, so it must run after _set_condition_array and
// before the first array. Without a condition model the input itself is the condition. Otherwise
// the samples go through double buffers, because the inner model has the same double interface as
// this one.
void WaveNet::_process_condition(const int num_frames)
{
    const int n = num_frames;
    if (!condition_dsp)
    {
        condition_output.leftCols(n) = condition_input.leftCols(n);
        return;
    }
    const int dim = _get_condition_dim();
    for (int c = 0; c < dim; ++c)
        for (int j = 0; j < n; ++j)
            condition_dsp_input_buffers[c][j] = condition_input(c, j);
    condition_dsp->process(condition_dsp_input_pointers.data(), condition_dsp_output_pointers.data(), n);
    const int outputs = static_cast<int>(condition_output.rows());
    for (int c = 0; c < outputs; ++c)
        for (int j = 0; j < n; ++j)
            condition_output(c, j) = static_cast<float>(condition_dsp_output_buffers[c][j]);
}

void WaveNet::process(double** input, double** output, const int num_frames)
{
    const int n = num_frames;
    // An empty or negative block returns before any state changes, and output is not written.
    if (n <= 0)
        return;
    // Outside the contract (no Reset yet, or a block above the announced size): size up, which
    // forgets the history, rather than run past the matrices.
    if (n > max_buffer_size)
        SetMaxBufferSize(n);
    _set_condition_array(input, n);
    _process_condition(n);

    // Two results travel from array to array: the layer output becomes the next input, and the
    // head output the start of the next head sum. The first array has no predecessor, so its sum
    // starts at zero and it reads the model input. The condition stays the same throughout.
    for (std::size_t i = 0; i < layer_arrays.size(); ++i)
    {
        auto& array = layer_arrays[i];
        if (i == 0)
        {
            array.ZeroHeadInputs();
            array.ProcessInner(condition_input, condition_output, n);
        }
        else
        {
            const auto& previous = layer_arrays[i - 1];
            array.SetHeadInputs(previous.GetHeadOutputs(), n);
            array.ProcessInner(previous.GetLayerOutputs(), condition_output, n);
        }
    }

    const Eigen::MatrixXf& heads = layer_arrays.back().GetHeadOutputs();
    // Without a post-stack head the last array's head output is the result, and the scale is
    // applied here: a scale of 0.5 turns 0.8 into 0.4. The constructor gave the model as many
    // output channels as that array has head rows.
    if (!head)
    {
        for (int c = 0; c < num_output_channels; ++c)
            for (int j = 0; j < n; ++j)
                output[c][j] = static_cast<double>(head_scale * heads(c, j));
        return;
    }
    // The head scale applies to the head's input, not its output.
    head_input.leftCols(n).noalias() = head_scale * heads.leftCols(n);
    // Overwrites head_input through its first activation, which does no harm because the matrix is
    // filled again for every block.
    head->Process(head_input, n);
    const Eigen::MatrixXf& result = head->GetOutput();
    for (int c = 0; c < num_output_channels; ++c)
        for (int j = 0; j < n; ++j)
            output[c][j] = static_cast<double>(result(c, j));
}

// Moves the head parameters and the condition model out of this object, so it is meant to be
// called once: afterwards condition_dsp is null, and a second model would be built without it. The
// layer array parameters are passed by reference and stay in place.
std::unique_ptr<DSP> WaveNetConfig::create(std::vector<float> weights, const double sampleRate)
{
    return std::make_unique<WaveNet>(in_channels, layer_array_params, head_scale, with_head,
                                     std::move(post_stack_head), std::move(weights), std::move(condition_dsp),
                                     sampleRate);
}
} // namespace neural::wavenet
