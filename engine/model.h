#pragma once

// The generic WaveNet: feature-wise modulation (FiLM), the gated and blended nonlinearities, the
// dilated layer, the layer array, the post-stack head and the model itself. Everything computes in
// single precision on column-major matrices (a row is a channel, a column is a frame) sized once
// for the largest block, so `process` allocates nothing.

#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Dense>

#include "activations.h"
#include "checked.h"
#include "conv1d.h"
#include "conv1x1.h"
#include "dsp.h"
#include "wavenet_params.h"

namespace neural
{
using MatrixView = Eigen::Ref<Eigen::MatrixXf, 0, Eigen::OuterStride<>>;
using ConstMatrixView = Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>;

// Scales (and optionally shifts) D rows of a signal by amounts projected from the condition:
//   output(i, j) = input(i, j) * s(i, j) + b(i, j), with [s; b] = W * condition + bias.
class FiLM
{
public:
    FiLM(int condition_dim, int input_dim, bool shift, int groups);

    void set_weights_(std::vector<float>::iterator& weights) { scale_shift_conv.set_weights_(weights); }
    void SetMaxBufferSize(int maxBufferSize);
    // Modulates the first D rows of input into `output`.
    void Process(const ConstMatrixView& input, const ConstMatrixView& condition, int num_frames);
    // Modulates target (D rows) in place.
    void Process_(MatrixView target, const ConstMatrixView& condition, int num_frames);

    const Eigen::MatrixXf& GetOutput() const { return output; }
    int dim() const { return static_cast<int>(scale_shift_conv.get_out_channels()) / (do_shift ? 2 : 1); }

private:
    Conv1x1 scale_shift_conv;
    Eigen::MatrixXf output;
    bool do_shift;
};
} // namespace neural

namespace neural::gating_activations
{
// Rows 0..C-1 become primary(top) * secondary(bottom), column by column.
class GatingActivation
{
public:
    GatingActivation(std::shared_ptr<activations::Activation> primary,
                     std::shared_ptr<activations::Activation> secondary, int channels);
    // `matrix` has 2*C rows; the first num_frames columns are processed.
    void apply(Eigen::MatrixXf& matrix, int num_frames);

private:
    std::shared_ptr<activations::Activation> primary;
    std::shared_ptr<activations::Activation> secondary;
    int num_channels;
    Eigen::MatrixXf primary_buffer;
    Eigen::MatrixXf secondary_buffer;
};

// Rows 0..C-1 become p*g + (1-g)*x with p = primary(top), g = secondary(bottom), x the raw top rows.
class BlendingActivation
{
public:
    BlendingActivation(std::shared_ptr<activations::Activation> primary,
                       std::shared_ptr<activations::Activation> secondary, int channels);
    void apply(Eigen::MatrixXf& matrix, int num_frames);

private:
    std::shared_ptr<activations::Activation> primary;
    std::shared_ptr<activations::Activation> secondary;
    int num_channels;
    Eigen::MatrixXf input_buffer;
    Eigen::MatrixXf primary_buffer;
    Eigen::MatrixXf secondary_buffer;
};
} // namespace neural::gating_activations

namespace neural::wavenet::detail
{
// One dilated layer: conv(input) + mixin(condition), nonlinearity, then the residual stream for the
// next layer and a contribution to the array's head.
class Layer
{
public:
    explicit Layer(const LayerParams& params);
    Layer(Layer&&) = default;
    Layer& operator=(Layer&&) = default;

    // conv, input_mixin, layer1x1, head1x1, then the present FiLM stages in member order.
    void set_weights_(std::vector<float>::iterator& weights);
    void SetMaxBufferSize(int maxBufferSize);
    // `input` has `channels` rows, `condition` has `condition_size` rows.
    void Process(const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition, int num_frames);

    const Eigen::MatrixXf& GetLayerOutput() const { return layer_output; }
    // What the array adds to its head sum: pre_activation without gating and head1x1, else head_output.
    const Eigen::MatrixXf& GetHeadContribution() const
    {
        return head_reads_pre_activation ? pre_activation : head_output;
    }
    int head_channels() const;

    // Weights that set_weights_ reads for these parameters, and what the matrices hold beyond them.
    static checked::Footprint footprint(const LayerParams& params);
    static long long weight_count(const LayerParams& params);
    // The refusals of construction (the layer's own and its convolutions'), in the same order,
    // without allocating.
    static void validate(const LayerParams& params);

private:
    Conv1D conv;
    Conv1x1 input_mixin;
    std::unique_ptr<Conv1x1> layer1x1;
    std::unique_ptr<Conv1x1> head1x1;
    Eigen::MatrixXf pre_activation;
    Eigen::MatrixXf layer_output;
    Eigen::MatrixXf head_output;
    std::shared_ptr<activations::Activation> activation;
    GatingMode gating_mode;
    int bottleneck;
    bool head_reads_pre_activation;
    std::unique_ptr<gating_activations::GatingActivation> gating_activation;
    std::unique_ptr<gating_activations::BlendingActivation> blending_activation;
    std::unique_ptr<FiLM> conv_pre_film;
    std::unique_ptr<FiLM> conv_post_film;
    std::unique_ptr<FiLM> input_mixin_pre_film;
    std::unique_ptr<FiLM> input_mixin_post_film;
    std::unique_ptr<FiLM> activation_pre_film;
    std::unique_ptr<FiLM> activation_post_film;
    std::unique_ptr<FiLM> layer1x1_post_film;
    std::unique_ptr<FiLM> head1x1_post_film;
};

// Rechannel, a run of layers, and the head convolution over the sum of their contributions.
class LayerArray
{
public:
    explicit LayerArray(const LayerArrayParams& params);

    void set_weights_(std::vector<float>::iterator& weights);
    void SetMaxBufferSize(int maxBufferSize);
    // Array 0 starts its head sum from zero; a later array from the previous array's head output.
    void ZeroHeadInputs() { head_inputs.setZero(); }
    void SetHeadInputs(const Eigen::MatrixXf& previous_head_output, int num_frames);
    void ProcessInner(const Eigen::MatrixXf& layer_inputs, const Eigen::MatrixXf& condition, int num_frames);

    const Eigen::MatrixXf& GetLayerOutputs() const { return layer_outputs; }
    const Eigen::MatrixXf& GetHeadOutputs() const { return head_rechannel.GetOutput(); }
    int get_head_input_channels() const { return head_input_channels; }
    int get_channels() const { return channels_; }

    static checked::Footprint footprint(const LayerArrayParams& params);
    static long long weight_count(const LayerArrayParams& params);
    // The refusals of construction, in the same order, without allocating.
    static void validate(const LayerArrayParams& params);

private:
    Conv1x1 rechannel;
    std::vector<Layer> layers;
    Eigen::MatrixXf layer_outputs;
    Eigen::MatrixXf head_inputs;
    Conv1D head_rechannel;
    int head_input_channels;
    int channels_;
};

// Post-stack head: before each convolution, its activation runs in place on the convolution's input.
class Head
{
public:
    explicit Head(const HeadParams& params);

    void set_weights_(std::vector<float>::iterator& weights);
    void SetMaxBufferSize(int maxBufferSize);
    // Activates `input` in place (first num_frames columns), then runs the chain.
    void Process(Eigen::MatrixXf& input, int num_frames);
    const Eigen::MatrixXf& GetOutput() const { return convs.back().GetOutput(); }
    int get_in_channels() const { return in_channels; }
    int get_out_channels() const { return out_channels; }

    static long long weight_count(const HeadParams& params);
    // The refusals of construction that need no allocation (kernel sizes, activation).
    static void validate(const HeadParams& params);

private:
    std::vector<Conv1D> convs;
    std::vector<std::shared_ptr<activations::Activation>> activations;
    int in_channels;
    int out_channels;
};
} // namespace neural::wavenet::detail

namespace neural::wavenet
{
// The generic WaveNet model object.
class WaveNet : public DSP
{
public:
    // Builds the arrays, reads `weights` (its last value becomes the head scale) and computes the
    // prewarm length. Throws std::runtime_error for shape and weight-count mismatches.
    WaveNet(int in_channels, const std::vector<LayerArrayParams>& layer_array_params, float head_scale,
            bool with_head, std::optional<HeadParams> head_params, std::vector<float> weights,
            std::unique_ptr<DSP> condition_dsp, double expected_sample_rate);
    ~WaveNet() override;

    void process(double** input, double** output, int num_frames) override;
    int GetPrewarmSamples() override { return prewarm_samples; }
    void SetPrewarmOnReset(bool prewarmOnReset) override;
    void SetMaxBufferSize(int maxBufferSize) override;

protected:
    virtual void _process_condition(int num_frames);
    virtual void _set_condition_array(double** input, int num_frames);
    virtual int _get_condition_dim() const { return num_input_channels; }

private:
    Eigen::MatrixXf condition_input;
    Eigen::MatrixXf condition_output;
    std::unique_ptr<DSP> condition_dsp;
    std::vector<std::vector<double>> condition_dsp_input_buffers;
    std::vector<std::vector<double>> condition_dsp_output_buffers;
    std::vector<double*> condition_dsp_input_pointers;
    std::vector<double*> condition_dsp_output_pointers;
    std::vector<detail::LayerArray> layer_arrays;
    float head_scale;
    std::unique_ptr<detail::Head> head;
    Eigen::MatrixXf head_input;
    int prewarm_samples = 0;
};
} // namespace neural::wavenet
