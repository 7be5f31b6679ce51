#include "lstm.h"

#include "checked.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace neural::lstm
{
namespace
{
// Σ(4·H·(I + H) + 6·H) + out·(H + 1) can pass 64 bits for absurd sizes; saturate instead of
// wrapping so such a file is refused as too short rather than allocated.
constexpr long long kCountLimit = 1LL << 60;

long long saturating(const long double value)
{
    return value >= static_cast<long double>(kCountLimit) ? kCountLimit : static_cast<long long>(value);
}

// Sizes below these would give negative matrix dimensions or an empty hidden state.
void validate(const LSTMConfig& config)
{
    // No layers pass the input through; a hidden size of 0 leaves the head its bias alone.
    if (config.num_layers < 0)
        throw std::invalid_argument("LSTM: num_layers must not be negative, got " + std::to_string(config.num_layers));
    if (config.hidden_size < 0)
        throw std::invalid_argument("LSTM: hidden_size must not be negative, got " + std::to_string(config.hidden_size));
    if (config.input_size < 0)
        throw std::invalid_argument("LSTM: input_size must not be negative, got " + std::to_string(config.input_size));
    // Layers without hidden state read no weights, so their count is bounded here.
    checked::require_size(config.num_layers, "LSTM: num_layers", 0);
    checked::require_size(config.hidden_size, "LSTM: hidden_size", 0);
    checked::require_size(config.input_size, "LSTM: input_size", 0);
    // Below 1 the model refuses them ("Channel counts must be positive").
    checked::require_size(config.in_channels, "LSTM: in_channels", std::numeric_limits<int>::min());
    checked::require_size(config.out_channels, "LSTM: out_channels", std::numeric_limits<int>::min());
}

// sigma(v) = 1 / (1 + e^-v) in single precision, as an expression over an Eigen array. Eigen's
// logistic is vectorised and within a few ulps of the quotient, for about half its cost.
template <typename Values>
auto sigmoid(const Values& values)
{
    return values.logistic();
}

// out = W z + b for a column-major G x N matrix W, column by column into accumulators that stay in
// registers, at most eight packets at a time: each output packet is one short chain of multiply-adds
// and the weights stream through once. (A row-by-row product would make every packet wait on one
// chain of N dependent multiply-adds.) All pointers but z are aligned to Eigen's packets.
template <int G, int N>
void gate_product(const float* W, const float* z, const float* b, float* out)
{
    using Eigen::internal::pload;
    using Packet = Eigen::internal::packet_traits<float>::type;
    constexpr int P = Eigen::internal::packet_traits<float>::size;
    static_assert(G % P == 0, "gate rows must fill whole packets");
    constexpr int Packets = G / P;
    constexpr int Chunk = Packets < 8 ? Packets : 8;
    static_assert(Packets % Chunk == 0, "gate rows must split into equal chunks");
    for (int r0 = 0; r0 < G; r0 += Chunk * P)
    {
        Packet acc[Chunk];
        for (int p = 0; p < Chunk; ++p)
            acc[p] = pload<Packet>(b + r0 + p * P);
        for (int k = 0; k < N; ++k)
        {
            const Packet zk = Eigen::internal::pset1<Packet>(z[k]);
            const float* column = W + static_cast<long>(k) * G + r0;
            for (int p = 0; p < Chunk; ++p)
                acc[p] = Eigen::internal::pmadd(pload<Packet>(column + p * P), zk, acc[p]);
        }
        for (int p = 0; p < Chunk; ++p)
            Eigen::internal::pstore(out + r0 + p * P, acc[p]);
    }
}

// sigma and tanh over contiguous runs.
void sigmoid_in_place(float* data, long size)
{
    Eigen::Map<Eigen::ArrayXf> values(data, size);
    values = sigmoid(values);
}

void tanh_in_place(float* data, long size)
{
    Eigen::Map<Eigen::ArrayXf> values(data, size);
    values = values.tanh();
}
} // namespace

long long LSTMCell::weight_count(const long long input_size, const long long hidden_size)
{
    const long double I = static_cast<long double>(input_size);
    const long double H = static_cast<long double>(hidden_size);
    return saturating(4.0L * H * (I + H) + 6.0L * H);
}

LSTMCell::LSTMCell(const int input_size, const int hidden_size, std::vector<float>::iterator& weights)
{
    const long I = input_size;
    const long H = hidden_size;
    weight.resize(4 * H, I + H);
    bias.resize(4 * H);
    gates.resize(4 * H);
    input_and_hidden.resize(I + H);
    cell_state.resize(H);
    cell_tanh.resize(H);

    for (long row = 0; row < weight.rows(); ++row)
        for (long col = 0; col < weight.cols(); ++col)
            weight(row, col) = *(weights++);
    for (long i = 0; i < bias.size(); ++i)
        bias(i) = *(weights++);
    input_and_hidden.head(I).setZero();
    for (long k = 0; k < H; ++k)
        input_and_hidden(I + k) = *(weights++);
    for (long k = 0; k < H; ++k)
        cell_state(k) = *(weights++);
    initial_hidden = input_and_hidden.tail(H);
    initial_cell = cell_state;
}

void LSTMCell::restore_initial_state_()
{
    input_and_hidden.tail(cell_state.size()) = initial_hidden;
    cell_state = initial_cell;
}

void LSTMCell::process_(const Eigen::Ref<const Eigen::VectorXf>& x)
{
    const long H = cell_state.size();
    const long I = input_and_hidden.size() - H;
    input_and_hidden.head(I) = x;
    gates.noalias() = weight * input_and_hidden;
    gates += bias;

    // Each nonlinearity runs over one contiguous run of gates, which keeps it vectorised.
    float* g = gates.data();
    sigmoid_in_place(g, 2 * H);         // input and forget gates
    tanh_in_place(g + 2 * H, H);        // cell candidate
    sigmoid_in_place(g + 3 * H, H);     // output gate

    const Eigen::Map<const Eigen::ArrayXf> inputGate(g, H), forgetGate(g + H, H), candidate(g + 2 * H, H),
        outputGate(g + 3 * H, H);
    // The whole cell state is updated before the hidden state is written.
    cell_state.array() = forgetGate * cell_state.array() + inputGate * candidate;
    // tanh into aligned scratch first: the hidden state starts I floats into its vector, and an
    // unaligned destination would push most of the tanh onto the scalar path.
    cell_tanh.array() = cell_state.array().tanh();
    input_and_hidden.tail(H).array() = outputGate * cell_tanh.array();
}

template <int I, int H>
void LSTMCell::process_fixed_(const float* x)
{
    constexpr int G = 4 * H;
    using GateVector = Eigen::Matrix<float, G, 1>;
    using StateArray = Eigen::Array<float, H, 1>;
    // Dynamic storage is allocated at Eigen's largest alignment; every gate column starts on it.
    Eigen::Map<GateVector, Eigen::AlignedMax> g(gates.data());
    Eigen::Map<StateArray, Eigen::AlignedMax> c(cell_state.data());
    Eigen::Map<StateArray> h(input_and_hidden.data() + I);

    float* const z = input_and_hidden.data();
    for (int k = 0; k < I; ++k)
        z[k] = x[k];
    gate_product<G, I + H>(weight.data(), z, bias.data(), g.data());

    const auto inputGate = sigmoid(g.template segment<H>(0).array());
    const auto forgetGate = sigmoid(g.template segment<H>(H).array());
    const auto candidate = g.template segment<H>(2 * H).array().tanh();
    const auto outputGate = sigmoid(g.template segment<H>(3 * H).array());
    // The whole cell state is updated before the hidden state is written.
    c = forgetGate * c + inputGate * candidate;
    h = outputGate * c.tanh();
}

long long LSTM::weight_count(const LSTMConfig& config)
{
    long double total = 0.0L;
    for (int layer = 0; layer < config.num_layers; ++layer)
        total += static_cast<long double>(
            LSTMCell::weight_count(layer == 0 ? config.input_size : config.hidden_size, config.hidden_size));
    total += static_cast<long double>(config.out_channels) * (static_cast<long double>(config.hidden_size) + 1.0L);
    return saturating(total);
}

LSTM::LSTM(const LSTMConfig& config, std::vector<float>& weights, const double expected_sample_rate)
    : DSP(config.in_channels, config.out_channels, expected_sample_rate)
{
    validate(config);
    // Each frame writes one value per input channel into the first cell's input.
    if (config.num_layers > 0 && config.input_size != config.in_channels)
        throw std::runtime_error("LSTM: input_size (" + std::to_string(config.input_size) +
                                 ") must equal in_channels (" + std::to_string(config.in_channels) + ")");
    const long long required = weight_count(config);
    if (static_cast<long long>(weights.size()) < required)
        throw std::runtime_error("LSTM: weight list too short: the configuration needs " + std::to_string(required) +
                                 " values, got " + std::to_string(weights.size()));

    sample_input = Eigen::VectorXf::Zero(std::max(config.input_size, config.in_channels));
    sample_output = Eigen::VectorXf::Zero(config.out_channels);

    auto it = weights.begin();
    cells.reserve(static_cast<std::size_t>(config.num_layers));
    for (int layer = 0; layer < config.num_layers; ++layer)
        cells.emplace_back(layer == 0 ? config.input_size : config.hidden_size, config.hidden_size, it);

    head_weight.resize(config.out_channels, config.hidden_size);
    for (long row = 0; row < head_weight.rows(); ++row)
        for (long col = 0; col < head_weight.cols(); ++col)
            head_weight(row, col) = *(it++);
    head_bias.resize(config.out_channels);
    for (long i = 0; i < head_bias.size(); ++i)
        head_bias(i) = *(it++);

    if (!cells.empty() && config.input_size == 1)
    {
        if (config.hidden_size == 16)
            process_block = &LSTM::_process_block_fixed<16>;
        else if (config.hidden_size == 32)
            process_block = &LSTM::_process_block_fixed<32>;
    }
}

void LSTM::_process_sample()
{
    if (cells.empty())
    {
        const int shared = std::min(num_input_channels, num_output_channels);
        sample_output.setZero();
        sample_output.head(shared) = sample_input.head(shared);
        return;
    }
    cells.front().process_(sample_input);
    // Each cell reads its predecessor's hidden state in place: they are distinct objects.
    for (std::size_t i = 1; i < cells.size(); ++i)
        cells[i].process_(cells[i - 1].get_hidden_state());
    // Few output rows: a coefficient-wise product beats the general matrix-vector kernel here.
    sample_output.noalias() = head_weight.lazyProduct(cells.back().get_hidden_state());
    sample_output += head_bias;
}

void LSTM::process(double** input, double** output, const int num_frames)
{
    if (num_frames <= 0)
        return;
    (this->*process_block)(input, output, num_frames);
}

void LSTM::_process_block_any(double** input, double** output, const int num_frames)
{
    for (int j = 0; j < num_frames; ++j)
    {
        for (int c = 0; c < num_input_channels; ++c)
            sample_input(c) = static_cast<float>(input[c][j]);
        _process_sample();
        for (int c = 0; c < num_output_channels; ++c)
            output[c][j] = static_cast<double>(sample_output(c));
    }
}

// One input channel, at least one cell, every cell H wide: the steps of _process_sample with the
// sizes known to the compiler.
template <int H>
void LSTM::_process_block_fixed(double** input, double** output, const int num_frames)
{
    LSTMCell* const first = cells.data();
    LSTMCell* const end = first + cells.size();
    const Eigen::Map<const Eigen::Matrix<float, H, 1>> hidden((end - 1)->hidden_data());
    const Eigen::Map<const Eigen::Matrix<float, 1, H>> headRow(head_weight.data());
    const double* const in = input[0];
    for (int j = 0; j < num_frames; ++j)
    {
        const float x = static_cast<float>(in[j]);
        first->process_fixed_<1, H>(&x);
        for (LSTMCell* cell = first + 1; cell != end; ++cell)
            cell->process_fixed_<H, H>((cell - 1)->hidden_data());
        if (num_output_channels == 1)
        {
            output[0][j] = static_cast<double>(headRow.dot(hidden) + head_bias(0));
            continue;
        }
        sample_output.noalias() = head_weight.lazyProduct(hidden);
        sample_output += head_bias;
        for (int c = 0; c < num_output_channels; ++c)
            output[c][j] = static_cast<double>(sample_output(c));
    }
}

void LSTM::Reset(const double sampleRate, const int maxBufferSize)
{
    // A cell that remembers for longer than the prewarm would otherwise carry what played before the
    // host prepared again into what it plays next.
    for (LSTMCell& cell : cells)
        cell.restore_initial_state_();
    DSP::Reset(sampleRate, maxBufferSize);
}

int LSTM::GetPrewarmSamples()
{
    // Half a second of the model's own rate; rates beyond int saturate rather than convert undefined.
    const double half = expected_sample_rate * 0.5;
    if (!(half >= 2.0))
        return 1;
    if (half >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    return static_cast<int>(half);
}

std::unique_ptr<DSP> LSTMConfig::create(std::vector<float> weights, const double sampleRate)
{
    return std::make_unique<LSTM>(*this, weights, sampleRate);
}

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double /*sampleRate*/)
{
    auto parsed = std::make_unique<LSTMConfig>();
    parsed->num_layers = checked::get_int(config.at("num_layers"), "LSTM: num_layers");
    parsed->input_size = checked::get_int(config.at("input_size"), "LSTM: input_size");
    parsed->hidden_size = checked::get_int(config.at("hidden_size"), "LSTM: hidden_size");
    parsed->in_channels = checked::value_int(config, "in_channels", 1, "LSTM: in_channels");
    parsed->out_channels = checked::value_int(config, "out_channels", 1, "LSTM: out_channels");

    validate(*parsed);
    return parsed;
}

namespace
{
const ConfigParserHelper _register_lstm("LSTM", create_config);
}
} // namespace neural::lstm
