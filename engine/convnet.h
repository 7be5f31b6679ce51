#pragma once

// "ConvNet" architecture: a stack of kernel-2 dilated convolution blocks (optionally with a folded
// batch normalisation), each followed by an activation, then a pointwise linear head.

#include <memory>
#include <vector>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include "activations.h"
#include "conv1d.h"
#include "dsp.h"
#include "get_dsp.h"

namespace neural::convnet
{
class ConvNetConfig : public ModelConfig
{
public:
    int channels = 0;
    std::vector<int> dilations;
    bool batchnorm = false;
    activations::ActivationConfig activation;
    int groups = 1;
    int in_channels = 1;
    int out_channels = 1;

    // Refuses a weight list that is too short before reading it, and one with values left over.
    std::unique_ptr<DSP> create(std::vector<float> weights, double sampleRate) override;
};

class ConvNetBlock
{
public:
    // Sizes the block and reads its convolution (with a bias exactly when there is no batch norm),
    // then the batch norm's means, variances, weights, biases and epsilon.
    void set_weights_(int in_channels, int out_channels, int dilation, bool batchnorm,
                      const activations::ActivationConfig& activation, int groups,
                      std::vector<float>::iterator& weights);
    void SetMaxBufferSize(int maxBufferSize);
    // Runs the first num_frames columns of input through the block into the first num_frames
    // columns of output.
    void process_(const Eigen::MatrixXf& input, int num_frames);
    long get_out_channels() const { return conv.get_out_channels(); }

    // Weights a block of this shape reads; sizes must already be valid.
    static long long weight_count(int in_channels, int out_channels, bool batchnorm, int groups);

    Conv1D conv;
    Eigen::VectorXf batchnorm_scale;
    Eigen::VectorXf batchnorm_loc;
    bool batchnorm = false;
    std::shared_ptr<activations::Activation> activation;
    Eigen::MatrixXf output;
};

struct _Head
{
    Eigen::MatrixXf weight;
    Eigen::VectorXf bias;
};

class ConvNet : public Buffer
{
public:
    ConvNet(const ConvNetConfig& config, std::vector<float>& weights, double expected_sample_rate);
    ~ConvNet() override;

    void process(double** input, double** output, int num_frames) override;
    int GetPrewarmSamples() override { return prewarm_samples; }
    void SetMaxBufferSize(int maxBufferSize) override;

    // The whole list a configuration needs; throws when its sizes cannot be built.
    static long long weight_count(const ConvNetConfig& config);

protected:
    void _update_buffers_(double** input, int num_frames) override;
    void _rewind_buffers_() override;

private:
    std::vector<ConvNetBlock> blocks;
    std::vector<Eigen::MatrixXf> block_history;
    Eigen::MatrixXf head_output;
    ProductWorkspace head_product;
    _Head head;
    int prewarm_samples = 0;
    // The current block's input frames, sized ahead so that process allocates nothing.
    Eigen::MatrixXf block_input;

    void size_block_history_();
};

// Parser registered under "ConvNet".
std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double sampleRate);
} // namespace neural::convnet
