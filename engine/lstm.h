#pragma once

// "LSTM" architecture: a stack of long short-term memory cells run one frame at a time, followed by
// a linear head. Computes in single precision.

#include <memory>
#include <vector>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include "dsp.h"
#include "get_dsp.h"

namespace neural::lstm
{
class LSTMConfig : public ModelConfig
{
public:
    int num_layers = 0;
    int input_size = 0;
    int hidden_size = 0;
    int in_channels = 1;
    int out_channels = 1;

    // Refuses an input size other than the input channel count and a weight list that is too short.
    std::unique_ptr<DSP> create(std::vector<float> weights, double sampleRate) override;
};

class LSTM;

// One layer: gate rows in four blocks of H (input, forget, cell candidate, output); columns act on
// the layer input first, then on the previous hidden state.
class LSTMCell
{
public:
    // Reads gate weights row by row, gate biases, the initial hidden state and the initial cell state.
    LSTMCell(int input_size, int hidden_size, std::vector<float>::iterator& weights);

    // One frame through the cell; x has input_size elements.
    void process_(const Eigen::Ref<const Eigen::VectorXf>& x);

    // The hidden state: the last hidden_size elements of input_and_hidden.
    Eigen::VectorXf::ConstSegmentReturnType get_hidden_state() const
    {
        return input_and_hidden.tail(cell_state.size());
    }

    // Weights this cell reads from the flat list.
    static long long weight_count(long long input_size, long long hidden_size);

    // Back to the hidden and cell state read from the model file.
    void restore_initial_state_();

private:
    friend class LSTM;

    // process_ for a cell known to have input size I and hidden size H: the same steps on fixed-size
    // views of the same storage, so the gate product and the nonlinearities unroll and vectorise.
    // Defined in lstm.cpp for the widths LSTM runs on this path.
    template <int I, int H>
    void process_fixed_(const float* x);

    const float* hidden_data() const { return input_and_hidden.data() + (input_and_hidden.size() - cell_state.size()); }

    Eigen::MatrixXf weight;
    Eigen::VectorXf bias;
    Eigen::VectorXf input_and_hidden;
    Eigen::VectorXf gates;
    Eigen::VectorXf cell_state;
    Eigen::VectorXf cell_tanh; // scratch: tanh of the new cell state
    Eigen::VectorXf initial_hidden;
    Eigen::VectorXf initial_cell;
};

class LSTM : public DSP
{
public:
    LSTM(const LSTMConfig& config, std::vector<float>& weights, double expected_sample_rate);
    ~LSTM() override = default;

    void process(double** input, double** output, int num_frames) override;
    int GetPrewarmSamples() override;
    // Starts every cell again from the state stored in the model file, then prepares and prewarms
    // as every model does.
    void Reset(double sampleRate, int maxBufferSize) override;

    // The whole list a configuration needs: every cell, then the head.
    static long long weight_count(const LSTMConfig& config);

private:
    Eigen::MatrixXf head_weight;
    Eigen::VectorXf head_bias;
    std::vector<LSTMCell> cells;
    Eigen::VectorXf sample_input;
    Eigen::VectorXf sample_output;
    // Chosen once from the shape: a fixed-size loop for the common shapes, the general one otherwise.
    void (LSTM::*process_block)(double** input, double** output, int num_frames) = &LSTM::_process_block_any;

    void _process_sample();
    void _process_block_any(double** input, double** output, int num_frames);
    template <int H>
    void _process_block_fixed(double** input, double** output, int num_frames);
};

// Parser registered under "LSTM".
std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double sampleRate);
} // namespace neural::lstm
