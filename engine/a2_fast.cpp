#include "a2_fast.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "checked.h"
#include "dsp.h"

namespace neural::wavenet::a2_fast
{
namespace
{
using json = nlohmann::json;

constexpr const char* kFilmKeys[] = {"conv_pre_film",        "conv_post_film",       "input_mixin_pre_film",
                                     "input_mixin_post_film", "activation_pre_film", "activation_post_film",
                                     "layer1x1_post_film",   "head1x1_post_film"};

bool absent_or_null(const json& object, const char* key)
{
    const auto it = object.find(key);
    return it == object.end() || it->is_null();
}

// An integer member as the shape test compares it: `fallback` when absent, nothing when it is not a
// number within int (such a file is not of the shape; the general parser refuses it).
std::optional<int> int_member(const json& object, const char* key, const int fallback)
{
    const auto it = object.find(key);
    if (it == object.end())
        return fallback;
    return checked::int_if_in_range(*it);
}

bool all_none_strings(const json& value)
{
    if (!value.is_array())
        return false;
    return std::all_of(value.begin(), value.end(),
                       [](const json& e) { return e.is_string() && e.get_ref<const std::string&>() == "none"; });
}

bool all_null(const json& value)
{
    if (!value.is_array())
        return false;
    return std::all_of(value.begin(), value.end(), [](const json& e) { return e.is_null(); });
}

bool film_inactive(const json& layer_array, const char* key)
{
    const auto it = layer_array.find(key);
    if (it == layer_array.end() || it->is_null())
        return true;
    if (it->is_boolean())
        return !it->get<bool>();
    if (it->is_object())
        return !it->value("active", false);
    return false;
}

bool integers_equal(const json& value, const std::array<int, kLayerCount>& expected)
{
    if (!value.is_array() || value.size() != expected.size())
        return false;
    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        const json& e = value[i];
        if (!e.is_number_integer())
            return false;
        if (e.is_number_unsigned() ? e.get<std::uint64_t>() != static_cast<std::uint64_t>(expected[i])
                                   : e.get<std::int64_t>() != expected[i])
            return false;
    }
    return true;
}

bool all_leaky_relu(const json& value)
{
    if (!value.is_array() || value.size() != static_cast<std::size_t>(kLayerCount))
        return false;
    for (const json& activation : value)
    {
        if (!activation.is_object())
            return false;
        if (activation.value("type", std::string()) != "LeakyReLU")
            return false;
        const float slope = activation.value("negative_slope", 0.0f);
        if (!(std::fabs(slope - 0.01f) <= 1e-7f))
            return false;
    }
    return true;
}

// Smallest power of two (from 1) that is not below `value`.
int power_of_two_at_least(int value)
{
    if (value > (1 << 30))
        throw std::bad_alloc(); // no ring of that many frames can be addressed with int positions
    int p = 1;
    while (p < value)
        p <<= 1;
    return p;
}

using AlignedFloats = std::vector<float, Eigen::aligned_allocator<float>>;

// Reads the flat weight list front to back, refusing to run past its end.
class WeightStream
{
public:
    explicit WeightStream(const std::vector<float>& weights)
    : weights_(weights)
    {
    }

    float next()
    {
        if (position_ >= weights_.size())
            throw std::runtime_error("A2FastModel: weight stream exhausted");
        return weights_[position_++];
    }

    std::size_t remaining() const { return weights_.size() - position_; }

private:
    const std::vector<float>& weights_;
    std::size_t position_ = 0;
};

// Writes n frames of C floats into a ring of `capacity` frames at `pos` (wrapping), keeping the
// mirror behind the ring (frames capacity .. capacity + mirror - 1 copy frames 0 .. mirror - 1) so
// that any run of up to `mirror` frames starting inside the ring can be read contiguously.
template <int C>
void write_ring(float* ring, int capacity, int mirror, int pos, const float* src, int n)
{
    const int first = std::min(n, capacity - pos);
    std::memcpy(ring + static_cast<std::ptrdiff_t>(pos) * C, src, sizeof(float) * C * first);
    if (pos < mirror)
    {
        const int mirrored = std::min(pos + first, mirror) - pos;
        std::memcpy(ring + static_cast<std::ptrdiff_t>(capacity + pos) * C, src, sizeof(float) * C * mirrored);
    }
    if (first < n)
    {
        const float* rest = src + static_cast<std::ptrdiff_t>(first) * C;
        const int count = n - first;
        std::memcpy(ring, rest, sizeof(float) * C * count);
        std::memcpy(ring + static_cast<std::ptrdiff_t>(capacity) * C, rest, sizeof(float) * C * count);
    }
}

// z += w * x for one frame, as a sum of weighted columns in two independent chains so that the
// multiply-adds of one frame overlap.
template <int C>
EIGEN_STRONG_INLINE void multiply_add_(float* z, const Eigen::Matrix<float, C, C>& w, const float* x)
{
    using Vec = Eigen::Matrix<float, C, 1>;
    Vec even = Eigen::Map<const Vec>(z);
    Vec odd = Vec::Zero();
    for (int i = 0; i + 1 < C; i += 2)
    {
        even.noalias() += w.col(i) * x[i];
        odd.noalias() += w.col(i + 1) * x[i + 1];
    }
    if constexpr (C % 2 == 1)
        even.noalias() += w.col(C - 1) * x[C - 1];
    Eigen::Map<Vec> out(z);
    out = even + odd;
}

// z = start + w * x for two consecutive frames, so that four independent chains are in flight.
template <int C>
EIGEN_STRONG_INLINE void multiply_add_pair_(float* z, const Eigen::Matrix<float, C, C>& w, const float* x,
                                            const Eigen::Matrix<float, C, 1>& start0,
                                            const Eigen::Matrix<float, C, 1>& start1)
{
    using Vec = Eigen::Matrix<float, C, 1>;
    Vec even0 = start0;
    Vec even1 = start1;
    Vec odd0 = Vec::Zero();
    Vec odd1 = Vec::Zero();
    for (int i = 0; i + 1 < C; i += 2)
    {
        even0.noalias() += w.col(i) * x[i];
        even1.noalias() += w.col(i) * x[C + i];
        odd0.noalias() += w.col(i + 1) * x[i + 1];
        odd1.noalias() += w.col(i + 1) * x[C + i + 1];
    }
    if constexpr (C % 2 == 1)
    {
        even0.noalias() += w.col(C - 1) * x[C - 1];
        even1.noalias() += w.col(C - 1) * x[2 * C - 1];
    }
    Eigen::Map<Vec> out0(z);
    Eigen::Map<Vec> out1(z + C);
    out0 = even0 + odd0;
    out1 = even1 + odd1;
}

template <int C>
class A2FastModel final : public neural::DSP
{
public:
    using Vec = Eigen::Matrix<float, C, 1>;
    using Mat = Eigen::Matrix<float, C, C>; // column-major: element (output o, input i) at i * C + o
    using VecMap = Eigen::Map<Vec>;
    using ConstVecMap = Eigen::Map<const Vec>;

    struct Layer
    {
        int kernel_size = 0;
        int dilation = 0;
        int receptive_field = 0;
        AlignedFloats conv_weights; // kernel_size matrices of C x C, tap 0 (oldest) first
        Vec conv_bias = Vec::Zero();
        Vec input_mixin = Vec::Zero();
        Mat layer1x1_weights = Mat::Zero();
        Vec layer1x1_bias = Vec::Zero();
        AlignedFloats ring; // (ring_capacity + max_buffer_size) frames
        int ring_capacity = 0;
        int ring_mask = 0;
        int write_pos = 0;
    };

    explicit A2FastModel(double sample_rate)
    : neural::DSP(1, 1, sample_rate)
    {
        for (int l = 0; l < kLayerCount; ++l)
        {
            Layer& layer = layers[l];
            layer.kernel_size = kKernelSizes[l];
            layer.dilation = kDilations[l];
            layer.receptive_field = layer.dilation * (layer.kernel_size - 1);
            layer.conv_weights.assign(static_cast<std::size_t>(C) * C * layer.kernel_size, 0.0f);
        }
    }

    void set_weights_(const std::vector<float>& weights)
    {
        WeightStream stream(weights);
        for (int c = 0; c < C; ++c)
            rechannel_weights(c) = stream.next();
        for (Layer& layer : layers)
        {
            const int k = layer.kernel_size;
            for (int o = 0; o < C; ++o)
                for (int i = 0; i < C; ++i)
                    for (int t = 0; t < k; ++t)
                        layer.conv_weights[static_cast<std::size_t>(t) * C * C + i * C + o] = stream.next();
            for (int c = 0; c < C; ++c)
                layer.conv_bias(c) = stream.next();
            for (int c = 0; c < C; ++c)
                layer.input_mixin(c) = stream.next();
            for (int o = 0; o < C; ++o)
                for (int i = 0; i < C; ++i)
                    layer.layer1x1_weights(o, i) = stream.next();
            for (int c = 0; c < C; ++c)
                layer.layer1x1_bias(c) = stream.next();
        }
        for (int c = 0; c < C; ++c)
            for (int t = 0; t < kHeadKernelSize; ++t)
                head_weights(c, t) = stream.next();
        head_bias = stream.next();
        head_scale = stream.next();
        if (stream.remaining() > 0)
            throw std::runtime_error("A2FastModel: weight stream has " + std::to_string(stream.remaining() * 4)
                                     + " trailing bytes");

        prewarm_samples = kHeadKernelSize - 1;
        for (const Layer& layer : layers)
            prewarm_samples += layer.receptive_field;
    }

    int GetPrewarmSamples() override { return prewarm_samples; }

    void SetMaxBufferSize(int maxBufferSize) override
    {
        neural::DSP::SetMaxBufferSize(maxBufferSize);
        const int m = std::max(maxBufferSize, 0);
        const auto frames = [](int count) { return static_cast<std::size_t>(count) * C; };

        layer_input.assign(frames(m), 0.0f);
        head_input.assign(frames(m), 0.0f);
        conv_output.assign(frames(m), 0.0f);
        input_samples.assign(static_cast<std::size_t>(m), 0.0f);
        output_samples.assign(static_cast<std::size_t>(m), 0.0f);

        for (Layer& layer : layers)
        {
            layer.ring_capacity = power_of_two_at_least(layer.receptive_field + m);
            layer.ring_mask = layer.ring_capacity - 1;
            layer.ring.assign(frames(layer.ring_capacity + m), 0.0f);
            layer.write_pos = layer.receptive_field;
        }
        head_ring_capacity = power_of_two_at_least(m + kHeadKernelSize - 1);
        head_ring_mask = head_ring_capacity - 1;
        head_ring.assign(frames(head_ring_capacity + m), 0.0f);
        head_write_pos = kHeadKernelSize - 1;
    }

    void process(double** input, double** output, int num_frames) override
    {
        if (num_frames <= 0)
            return;
        if (num_frames > max_buffer_size)
            SetMaxBufferSize(num_frames);

        // Long blocks run through the whole network in slices, so that one slice's scratch
        // stays in the first-level cache; the rings carry the history from slice to slice.
        for (int offset = 0; offset < num_frames; offset += kSliceFrames)
            process_slice_(input[0] + offset, output[0] + offset, std::min(kSliceFrames, num_frames - offset));
    }

private:
    static constexpr int kSliceFrames = 128;

    void process_slice_(const double* in, double* out, int n)
    {
        float* residual = layer_input.data();
        for (int j = 0; j < n; ++j)
        {
            const float x = static_cast<float>(in[j]);
            input_samples[j] = x;
            VecMap(residual + j * C) = rechannel_weights * x;
        }
        std::fill_n(head_input.begin(), static_cast<std::size_t>(n) * C, 0.0f);

        for (Layer& layer : layers)
            process_layer_(layer, n);

        process_head_(n);

        for (int j = 0; j < n; ++j)
            out[j] = static_cast<double>(output_samples[j]);
    }

    void process_layer_(Layer& layer, int n)
    {
        write_ring<C>(layer.ring.data(), layer.ring_capacity, max_buffer_size, layer.write_pos, layer_input.data(), n);
        layer.write_pos = (layer.write_pos + n) & layer.ring_mask;

        switch (layer.kernel_size)
        {
        case 6: convolve_<6>(layer, n); break;
        case 15: convolve_<15>(layer, n); break;
        default:
            throw std::runtime_error("A2FastModel: unexpected kernel_size " + std::to_string(layer.kernel_size));
        }

        // Activation, head sum and residual bias in one pass over the block.
        const Mat w1 = layer.layer1x1_weights;
        const Vec b1 = layer.layer1x1_bias;
        float* z = conv_output.data();
        float* head = head_input.data();
        float* residual = layer_input.data();
        for (int j = 0; j < n; ++j)
        {
            VecMap zj(z + j * C);
            const Vec a = zj.cwiseMax(0.01f * zj); // LeakyReLU with slope 0.01
            zj = a;
            VecMap(head + j * C) += a;
            VecMap(residual + j * C) += b1;
        }
        // The residual 1x1 as a second pass, reading the activations back from memory: cheaper
        // broadcasts than taking them apart in registers.
        int j = 0;
        for (; j + 1 < n; j += 2)
            multiply_add_pair_<C>(residual + j * C, w1, z + j * C, ConstVecMap(residual + j * C),
                                  ConstVecMap(residual + (j + 1) * C));
        if (j < n)
            multiply_add_<C>(residual + j * C, w1, z + j * C);
    }

    // Dilated convolution of the block just written, plus bias and input mixin, into conv_output.
    // Tap after tap over the whole block, so that one tap's matrix stays in registers.
    template <int K>
    void convolve_(const Layer& layer, int n)
    {
        float* z = conv_output.data();
        const float* ring = layer.ring.data();
        const auto tap_source = [&](int t) {
            const int start = (layer.write_pos - n + (t - (K - 1)) * layer.dilation) & layer.ring_mask;
            return ring + static_cast<std::ptrdiff_t>(start) * C;
        };
        const auto tap_matrix = [&](int t) {
            return Mat(Eigen::Map<const Mat>(layer.conv_weights.data() + static_cast<std::size_t>(t) * C * C));
        };

        // Tap 0 starts every frame from the bias and the input mixin.
        {
            const Vec bias = layer.conv_bias;
            const Vec mixin = layer.input_mixin;
            const Mat w = tap_matrix(0);
            const float* src = tap_source(0);
            const float* x = input_samples.data();
            int j = 0;
            for (; j + 1 < n; j += 2)
                multiply_add_pair_<C>(z + j * C, w, src + j * C, bias + mixin * x[j], bias + mixin * x[j + 1]);
            if (j < n)
            {
                VecMap(z + j * C) = bias + mixin * x[j];
                multiply_add_<C>(z + j * C, w, src + j * C);
            }
        }
        for (int t = 1; t < K; ++t)
        {
            const Mat w = tap_matrix(t);
            const float* src = tap_source(t);
            int j = 0;
            for (; j + 1 < n; j += 2)
                multiply_add_pair_<C>(z + j * C, w, src + j * C, ConstVecMap(z + j * C), ConstVecMap(z + (j + 1) * C));
            if (j < n)
                multiply_add_<C>(z + j * C, w, src + j * C);
        }
    }

    void process_head_(int n)
    {
        write_ring<C>(head_ring.data(), head_ring_capacity, max_buffer_size, head_write_pos, head_input.data(), n);
        head_write_pos = (head_write_pos + n) & head_ring_mask;

        const float* ring = head_ring.data();
        const int oldest = head_write_pos - n - (kHeadKernelSize - 1);
        for (int j = 0; j < n; ++j)
        {
            Vec acc = Vec::Zero();
            for (int t = 0; t < kHeadKernelSize; ++t)
            {
                const int frame = (oldest + j + t) & head_ring_mask;
                acc += head_weights.col(t).cwiseProduct(ConstVecMap(ring + static_cast<std::ptrdiff_t>(frame) * C));
            }
            output_samples[j] = (head_bias + acc.sum()) * head_scale;
        }
    }

    std::array<Layer, kLayerCount> layers;
    Vec rechannel_weights = Vec::Zero();
    Eigen::Matrix<float, C, kHeadKernelSize> head_weights = Eigen::Matrix<float, C, kHeadKernelSize>::Zero();
    float head_bias = 0.0f;
    float head_scale = 1.0f;
    AlignedFloats head_ring;
    int head_ring_capacity = 0;
    int head_ring_mask = 0;
    int head_write_pos = 0;
    AlignedFloats layer_input;
    AlignedFloats head_input;
    AlignedFloats conv_output;
    std::vector<float> input_samples;
    std::vector<float> output_samples;
    int prewarm_samples = 0;
};

class A2FastConfig final : public neural::ModelConfig
{
public:
    explicit A2FastConfig(int channel_count)
    : channels(channel_count)
    {
    }

    std::unique_ptr<neural::DSP> create(std::vector<float> weights, double sampleRate) override
    {
        switch (channels)
        {
        case 8: return build<8>(weights, sampleRate);
        case 3: return build<3>(weights, sampleRate);
        default: throw std::runtime_error("A2FastConfig: unsupported channel count " + std::to_string(channels));
        }
    }

    int channels;

private:
    template <int C>
    static std::unique_ptr<neural::DSP> build(const std::vector<float>& weights, double sampleRate)
    {
        auto model = std::make_unique<A2FastModel<C>>(sampleRate);
        model->set_weights_(weights);
        return model;
    }
};
} // namespace

bool is_a2_shape(const json& config, int* channels)
{
    if (!config.is_object())
        return false;
    const auto layers = config.find("layers");
    if (layers == config.end() || !layers->is_array() || layers->size() != 1)
        return false;
    const json& L = (*layers)[0];

    if (!absent_or_null(config, "head"))
        return false;
    const auto head_scale = config.find("head_scale");
    if (head_scale == config.end() || !head_scale->is_number())
        return false;
    if (int_member(config, "in_channels", 1) != 1)
        return false;
    // A condition model would be dropped silently by the fast path, which feeds the raw input to
    // every layer: such a network must take the general path.
    if (!absent_or_null(config, "condition_dsp"))
        return false;

    if (!L.is_object())
        return false;
    if (int_member(L, "input_size", 0) != 1)
        return false;
    if (int_member(L, "condition_size", 0) != 1)
        return false;
    const std::optional<int> channel_count = int_member(L, "channels", 0);
    if (channel_count != int_member(L, "bottleneck", 0) || (channel_count != 8 && channel_count != 3))
        return false;

    const auto kernel_sizes = L.find("kernel_sizes");
    if (kernel_sizes == L.end() || !integers_equal(*kernel_sizes, kKernelSizes))
        return false;
    const auto dilations = L.find("dilations");
    if (dilations == L.end() || !integers_equal(*dilations, kDilations))
        return false;
    const auto activation = L.find("activation");
    if (activation == L.end() || !all_leaky_relu(*activation))
        return false;

    if (!absent_or_null(L, "gating_mode"))
    {
        const json& gating = L["gating_mode"];
        if (!all_none_strings(gating) || gating.size() != static_cast<std::size_t>(kLayerCount))
            return false;
    }
    if (!absent_or_null(L, "secondary_activation"))
    {
        const json& secondary = L["secondary_activation"];
        if (!all_null(secondary) || secondary.size() != static_cast<std::size_t>(kLayerCount))
            return false;
    }

    const auto head1x1 = L.find("head1x1");
    if (head1x1 != L.end() && head1x1->is_object() && head1x1->value("active", false))
        return false;

    const auto layer1x1 = L.find("layer1x1");
    if (layer1x1 == L.end() || !layer1x1->is_object() || !layer1x1->value("active", false)
        || int_member(*layer1x1, "groups", 1) != 1)
        return false;

    const auto head = L.find("head");
    if (head == L.end() || !head->is_object() || int_member(*head, "out_channels", 0) != 1
        || int_member(*head, "kernel_size", 0) != kHeadKernelSize || !head->value("bias", false))
        return false;

    for (const char* key : kFilmKeys)
        if (!film_inactive(L, key))
            return false;

    if (int_member(L, "groups_input", 1) != 1 || int_member(L, "groups_input_mixin", 1) != 1)
        return false;
    if (!absent_or_null(L, "slimmable"))
        return false;

    if (channels != nullptr)
        *channels = *channel_count;
    return true;
}

std::unique_ptr<neural::ModelConfig> create_a2_fast_config(const json& config)
{
    int channels = 0;
    if (!is_a2_shape(config, &channels))
        throw std::runtime_error("create_a2_fast_config: config does not match A2 shape");
    return std::make_unique<A2FastConfig>(channels);
}

std::unique_ptr<neural::ModelConfig> create_a2_fast_config_for_channels(int channels)
{
    return std::make_unique<A2FastConfig>(channels);
}
} // namespace neural::wavenet::a2_fast
