#include "a2_fast.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <Eigen/Dense>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

#include "checked.h"
#include "dsp.h"

namespace neural::wavenet::a2_fast
{
namespace
{
using json = nlohmann::json;

// Optional blocks of the layer array that the model cannot perform; is_a2_shape refuses a
// configuration in which one of them is active.
constexpr const char* kFilmKeys[] = {"conv_pre_film",        "conv_post_film",       "input_mixin_pre_film",
                                     "input_mixin_post_film", "activation_pre_film", "activation_post_film",
                                     "layer1x1_post_film",   "head1x1_post_film"};

bool absent_or_null(const json& object, const char* key)
{
    // On a value that is not an object find returns end(), so such a value counts as lacking the
    // key.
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
    // An empty array passes, since all_of holds for no elements, so the caller also compares the
    // length with kLayerCount.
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

// Missing, null, false, and an object whose "active" is false or missing all count as off. A value
// of another kind, such as a string, counts as on, so an unfamiliar form is refused rather than
// ignored.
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
        // Only JSON integers match: 6 passes where 6.0 is refused.
        if (!e.is_number_integer())
            return false;
        // Comparing in 64 bits with the value's own signedness keeps a large number from being cut
        // down to int, where 4294967302 would pass for 6.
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
        // A missing slope reads as 0 and is refused, because process_layer_ has 0.01 built in. The
        // negated comparison makes NaN fail too.
        const float slope = activation.value("negative_slope", 0.0f);
        if (!(std::fabs(slope - 0.01f) <= 1e-7f))
            return false;
    }
    return true;
}

// a * b + c, rounded once where the vector kernels are built (they use fused multiply-adds), so
// that every frame gets the same result whichever kernel computes it and however a host splits
// its blocks.
inline float multiply_add(float a, float b, float c)
{
#if defined(__AVX2__) && defined(__FMA__)
    return std::fma(a, b, c);
#else
    return a * b + c;
#endif
}

// Smallest power of two (from 1) that is not below `value`.
int power_of_two_at_least(int value)
{
    // Also bounds the loop below, whose next doubling past 2^30 would overflow int. A value of 1
    // or less gives 1, and 1000 gives 1024.
    if (value > (1 << 30))
        throw std::bad_alloc(); // no ring of that many frames can be addressed with int positions
    int p = 1;
    while (p < value)
        p <<= 1;
    return p;
}

// Buffers on whole cache lines: a vector of sixteen floats on a line's start then never spans two.
template <typename T>
struct CacheLineAllocator
{
    using value_type = T;
    static constexpr std::align_val_t kAlignment{64};
    CacheLineAllocator() = default;
    template <typename U>
    CacheLineAllocator(const CacheLineAllocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t count) { return static_cast<T*>(::operator new(count * sizeof(T), kAlignment)); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlignment); }
    template <typename U>
    bool operator==(const CacheLineAllocator<U>&) const noexcept
    {
        return true;
    }
    template <typename U>
    bool operator!=(const CacheLineAllocator<U>&) const noexcept
    {
        return false;
    }
};

using AlignedFloats = std::vector<float, CacheLineAllocator<float>>;

// Reads the flat weight list front to back, refusing to run past its end.
class WeightStream
{
public:
    // Keeps a reference, not a copy, so the list must outlive the stream.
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

// The copies into the rings are a block's length, a few hundred bytes: a library call costs about
// as much as the copy itself.
__attribute__((always_inline)) inline void copy_floats(float* dst, const float* src, int count)
{
    int i = 0;
#if defined(__AVX2__) && defined(__FMA__)
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(dst + i, _mm256_loadu_ps(src + i));
#endif
    for (; i < count; ++i)
        dst[i] = src[i];
}

// Writes n frames of C floats into a ring of `capacity` frames at `pos` (wrapping), keeping the
// mirror behind the ring (frames capacity .. capacity + mirror - 1 copy frames 0 .. mirror - 1) so
// that any run of up to `mirror` frames starting inside the ring can be read contiguously. The
// model's rings hold one plane per channel, each written with C = 1.
template <int C>
__attribute__((always_inline)) inline void write_ring(float* ring, int capacity, int mirror, int pos, const float* src,
                                                      int n)
{
    const int first = std::min(n, capacity - pos);
    copy_floats(ring + static_cast<std::ptrdiff_t>(pos) * C, src, C * first);
    if (pos < mirror)
    {
        const int mirrored = std::min(pos + first, mirror) - pos;
        copy_floats(ring + static_cast<std::ptrdiff_t>(capacity + pos) * C, src, C * mirrored);
    }
    if (first < n)
    {
        const float* rest = src + static_cast<std::ptrdiff_t>(first) * C;
        const int count = n - first;
        copy_floats(ring, rest, C * count);
        copy_floats(ring + static_cast<std::ptrdiff_t>(capacity) * C, rest, C * count);
    }
}

#if defined(__AVX2__) && defined(__FMA__)
// What the head reads and writes: its input's planes (`plane` floats apart, each with the last
// frames of the previous block in front of the current one), its weights (channel c's tap t at
// t * channels + c), bias and scale, and the output.
struct Head
{
    const float* input;
    std::ptrdiff_t plane;
    const float* weights;
    float bias;
    float scale;
    float* output;
};

// The tile helpers are written once, for vectors of either width; each namespace below supplies
// the vector type and its operations and includes them. The sixteen-lane copy is compiled for
// AVX-512 and runs only where the processor has it.
namespace lanes8
{
using Vec = __m256;
constexpr int kLanes = 8;
__attribute__((always_inline)) inline Vec load(const float* p) { return _mm256_loadu_ps(p); }
__attribute__((always_inline)) inline void store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
__attribute__((always_inline)) inline Vec broadcast(const float* p) { return _mm256_broadcast_ss(p); }
__attribute__((always_inline)) inline Vec splat(float x) { return _mm256_set1_ps(x); }
__attribute__((always_inline)) inline Vec multiply_add(Vec a, Vec b, Vec c) { return _mm256_fmadd_ps(a, b, c); }
__attribute__((always_inline)) inline Vec multiply(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
__attribute__((always_inline)) inline Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
__attribute__((always_inline)) inline Vec maximum(Vec a, Vec b) { return _mm256_max_ps(a, b); }
#include "a2_fast_tiles.inc"
} // namespace lanes8

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace lanes16
{
using Vec = __m512;
constexpr int kLanes = 16;
__attribute__((always_inline)) inline Vec load(const float* p) { return _mm512_loadu_ps(p); }
__attribute__((always_inline)) inline void store(float* p, Vec v) { _mm512_storeu_ps(p, v); }
__attribute__((always_inline)) inline Vec broadcast(const float* p) { return _mm512_set1_ps(*p); }
__attribute__((always_inline)) inline Vec splat(float x) { return _mm512_set1_ps(x); }
__attribute__((always_inline)) inline Vec multiply_add(Vec a, Vec b, Vec c) { return _mm512_fmadd_ps(a, b, c); }
__attribute__((always_inline)) inline Vec multiply(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
__attribute__((always_inline)) inline Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
// All lanes kept: the unmasked form leaves GCC 12 warning about its own undefined operand.
__attribute__((always_inline)) inline Vec maximum(Vec a, Vec b) { return _mm512_maskz_max_ps(0xffff, a, b); }
#include "a2_fast_tiles.inc"

// A layer's weights, as the wide tiles read them (each laid out as in the model's layer).
struct Layer
{
    const float* conv;
    const float* conv_bias;
    const float* mixin;
    const float* residual;
    const float* residual_bias;
};

// The kernels for AVX-512: all eight outputs of a run of frames in registers at once, sixteen
// frames to a vector, so each frame vector loaded feeds eight multiply-adds and each broadcast
// weight one per vector of the run, and the residual 1x1 follows in the same call.
// Each lane is one frame, so a frame gets the same multiply-adds in the same order as in the
// 16-register kernels.
//
// Frames j .. j + 16 V - 1 of one layer: the convolution's 8 x V accumulators across every tap,
// the activation into the head input and, when `out` is not null, the residual 1x1 into it (the
// convolution's sums kept in `act` for it, and activated as it reads them).
template <int K, int V>
__attribute__((noinline)) void wide_tile(const float* const* frames, std::ptrdiff_t plane, int j, const Layer& layer,
                                         const float* x, float* head, float* act, std::ptrdiff_t scratch, bool first,
                                         float* out, std::ptrdiff_t out_plane, std::ptrdiff_t mirror)
{
    constexpr int C = 8;
    Vec acc[C][V];
    convolve<K, C, C, V>(acc, frames, j, plane, layer.conv, layer.conv_bias, layer.mixin, x + j);
    if (out == nullptr)
    {
        activate<C, V>(acc, head + j, scratch, first); // nothing reads its activations back
        return;
    }
    // The residual's accumulators for all eight outputs in registers at once, the activations
    // read back from the first-level cache: with the activations kept in registers instead,
    // only the eight accumulators of one frame vector fit beside them, and each chain of eight
    // multiply-adds waits on the one before. The sums are activated and added into the head
    // input as the residual reads them, among its multiply-adds: all 24 at once right after the
    // taps, their loads, stores and arithmetic made the fast path 4 to 5 % slower.
#pragma GCC unroll 8
    for (int o = 0; o < C; ++o)
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v)
            store(act + j + o * scratch + kLanes * v, acc[o][v]);
    residual_tile<C, C, V, true>(frames[K - 1] + j, plane, act + j, scratch, layer.residual, layer.residual_bias, out + j,
                                 out_plane, mirror, head + j, first);
}
// The head of the eight-channel models, which alone have these kernels.
__attribute__((noinline)) void head_block(const Head& head, int n) { head_runs<8>(head, n); }

// The whole network and the head for a block of at most sixteen frames (one vector per channel),
// in one call: the per-layer calls and setup would otherwise come between one layer's last
// multiply-adds and the next one's first, which its eight chains cannot hide. The rings and weights
// are set when the buffers are sized and only the positions before each block; the taps' addresses
// are worked out among the multiply-adds. A frame takes its additions in the order of
// `layer_frame_`, as in `wide_tile`.
//
// A layer's input for this block (the previous layer's residual output, or the input projection)
// stays in registers: the newest tap is that vector itself, and a tap fewer than sixteen frames
// older takes its first lanes from the vector of frames before the block (read once for all such
// taps) and the others from the input. A load overlapping a vector just stored would wait for the
// store to reach the cache. The activations feed the residual 1x1 from registers, and the last layer's sums
// into the head input feed the head the same way.
struct PassLayer
{
    float* ring; // channel 0's plane; the others `plane` floats apart
    std::ptrdiff_t plane;
    int mask;  // ring capacity - 1
    int start; // where the block goes in the ring
    std::ptrdiff_t mirror; // where the block also goes, further on (0: nowhere)
    const float* conv;
    const float* conv_bias;
    const float* mixin;
    const float* residual;
    const float* residual_bias;
};

// Each layer's ring and weights are set once they are allocated, the positions for each block.
// Layer l writes its residual output into layer l + 1's ring at that one's start.
struct Pass
{
    PassLayer layers[kLayerCount];
    const float* x;         // the block's input
    const float* rechannel; // the input projection's weights
    float* head;            // the head input's first frame, channel 0's plane
    std::ptrdiff_t scratch; // its planes' stride
    const float* head_weights; // channel c's tap t at t * 8 + c
    float head_bias;
    float head_scale;
    float* output;
};

// One float from memory into every lane by way of a general register: an integer load and a
// shuffle instead of a broadcast load.
__attribute__((always_inline)) inline Vec broadcast_via_register(const float* p)
{
    int bits;
    std::memcpy(&bits, p, sizeof bits);
    Vec v;
    asm("vpbroadcastd %1, %0" : "=v"(v) : "r"(bits));
    return v;
}

// Weight `o` (0 .. 3) of the four in every quarter of `quad`, in every lane: a permute within each
// quarter, which runs beside the multiply-adds.
template <int o>
__attribute__((always_inline)) inline Vec quad_weight(Vec quad)
{
    return _mm512_shuffle_ps(quad, quad, o * 0x55);
}

// acc[o] += the weight of output o and input i (at weights[o]) times the input's frames f. With
// `Loaded` the frames came from a ring: a window that straddles two cache lines costs two loads,
// and with a broadcast load for each weight the older taps would fill the two vector load ports
// before the multiply-add pipes. There the first four weights come from one load of the four into
// every quarter of a register, and one more through a general register.
template <bool Loaded = false>
__attribute__((always_inline)) inline void add_input(Vec (&acc)[8], const float* weights, Vec f)
{
    if constexpr (Loaded)
    {
        // The full-mask form is the plain instruction; GCC's plain form takes an uninitialised
        // source and warns.
        Vec quad = _mm512_mask_broadcast_f32x4(splat(0.0f), 0xFFFF, _mm_loadu_ps(weights));
        asm("" : "+v"(quad)); // else the compiler turns each permute of it back into a broadcast load
        acc[0] = multiply_add(quad_weight<0>(quad), f, acc[0]);
        acc[1] = multiply_add(quad_weight<1>(quad), f, acc[1]);
        acc[2] = multiply_add(quad_weight<2>(quad), f, acc[2]);
        acc[3] = multiply_add(quad_weight<3>(quad), f, acc[3]);
        acc[4] = multiply_add(broadcast_via_register(weights + 4), f, acc[4]);
#pragma GCC unroll 3
        for (int o = 5; o < 8; ++o)
            acc[o] = multiply_add(broadcast(weights + o), f, acc[o]);
    }
    else
#pragma GCC unroll 8
        for (int o = 0; o < 8; ++o)
            acc[o] = multiply_add(broadcast(weights + o), f, acc[o]);
}

// The frames `back` (1 .. 15) behind those of `current`: the first `back` lanes from the vector of
// frames before it, `before`.
__attribute__((always_inline)) inline Vec behind(Vec before, Vec current, int back)
{
    const __m512i lane = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return _mm512_permutex2var_ps(before, _mm512_add_epi32(lane, _mm512_set1_epi32(kLanes - back)), current);
}

__attribute__((noinline)) void one_vector_pass(const Pass& p)
{
    constexpr int C = 8;
    // Copied out of the pass: after each vector store (through a type that may alias anything)
    // the compiler would read it again.
    const float* const x_at = p.x;
    float* const head = p.head;
    const std::ptrdiff_t scratch = p.scratch;
    const Vec x = load(x_at);
    Vec input[C];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c)
        input[c] = multiply(splat(p.rechannel[c]), x);
    Vec head_in[C]; // the head input of the layers so far
    for (int l = 0; l < kLayerCount; ++l)
    {
        const PassLayer& layer = p.layers[l];
        const float* const ring = layer.ring;
        const std::ptrdiff_t plane = layer.plane;
        const int mask = layer.mask;
        const int start = layer.start;
        const float* const conv = layer.conv;
        Vec acc[C];
#pragma GCC unroll 8
        for (int o = 0; o < C; ++o)
            acc[o] = multiply_add(splat(layer.mixin[o]), x, splat(layer.conv_bias[o]));
        const int k = kKernelSizes[l];
        const int dilation = kDilations[l];
        // The vector of frames before the block, for the taps that reach behind it by less than a
        // vector: contiguous in the ring, or through its mirror when the block starts in its first
        // vector (which the mirror then covers, as it is at least a vector long).
        Vec before[C];
        if (dilation < kLanes)
        {
            const float* frames = ring + ((start - kLanes) & mask);
#pragma GCC unroll 8
            for (int i = 0; i < C; ++i)
                before[i] = load(frames + i * plane);
        }
        else
#pragma GCC unroll 8
            for (int i = 0; i < C; ++i)
                before[i] = splat(0.0f); // unused: every older tap reaches a vector back
        for (int t = 0; t < k; ++t)
        {
            const int back = (k - 1 - t) * dilation;
            const float* weights = conv + t * C * C;
            const float* frames = ring + ((start - back) & mask);
            if (back >= kLanes)
#pragma GCC unroll 8
                for (int i = 0; i < C; ++i)
                    add_input<true>(acc, weights + i * C, load(frames + i * plane));
            else if (back > 0)
#pragma GCC unroll 8
                for (int i = 0; i < C; ++i)
                    add_input(acc, weights + i * C, behind(before[i], input[i], back));
            else
#pragma GCC unroll 8
                for (int i = 0; i < C; ++i)
                    add_input(acc, weights + i * C, input[i]);
        }
        // The activation, added into the head input (written there by the first layer).
#pragma GCC unroll 8
        for (int o = 0; o < C; ++o)
        {
            acc[o] = leaky_relu(acc[o]);
            float* head_at = head + o * scratch;
            head_in[o] = l == 0 ? acc[o] : add(load(head_at), acc[o]);
            store(head_at, head_in[o]);
        }
        if (l + 1 == kLayerCount)
            break;
        // The residual 1x1 from the activations in registers, into the next layer's input.
        const float* residual = layer.residual;
        const float* residual_bias = layer.residual_bias;
        const PassLayer& next = p.layers[l + 1];
        float* const out = next.ring + next.start;
        const std::ptrdiff_t out_plane = next.plane;
        const std::ptrdiff_t mirror = next.mirror;
#pragma GCC unroll 8
        for (int o = 0; o < C; ++o)
            input[o] = add(input[o], splat(residual_bias[o]));
#pragma GCC unroll 8
        for (int i = 0; i < C; ++i)
            add_input(input, residual + i * C, acc[i]);
#pragma GCC unroll 8
        for (int o = 0; o < C; ++o)
        {
            store(out + o * out_plane, input[o]);
            if (mirror != 0)
                store(out + o * out_plane + mirror, input[o]);
        }
    }
    // The head, as `head_frames` adds it, its newest frames from the head input still in
    // registers and the older ones from the history in front of the block.
    constexpr int kPartials = 4;
    Vec partial[kPartials] = {splat(p.head_bias), splat(0.0f), splat(0.0f), splat(0.0f)};
    const float* head_weights = p.head_weights;
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c)
    {
        const Vec history = load(head + c * scratch - kLanes);
#pragma GCC unroll 16
        for (int t = 0; t < kHeadKernelSize; ++t)
        {
            constexpr int newest = kHeadKernelSize - 1;
            const int back = newest - t;
            const Vec frames = back == 0 ? head_in[c] : behind(history, head_in[c], back);
            partial[t % kPartials] = multiply_add(splat(head_weights[t * C + c]), frames, partial[t % kPartials]);
        }
    }
    const Vec sum = add(add(partial[0], partial[1]), add(partial[2], partial[3]));
    store(p.output, multiply(sum, splat(p.head_scale)));
}
} // namespace lanes16
#pragma GCC pop_options
#endif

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
        AlignedFloats ring; // C planes of `plane` frames, one per channel
        int ring_capacity = 0;
        int ring_mask = 0;
        int plane = 0; // floats from one channel's plane to the next (see the buffers' layout below)
        int write_pos = 0;
    };

    A2FastModel(double sample_rate, bool allow_wide_kernels)
    : neural::DSP(1, 1, sample_rate)
    {
#if defined(__AVX2__) && defined(__FMA__)
        wide_kernels = allow_wide_kernels && C == 8 && __builtin_cpu_supports("avx512f");
#else
        (void)allow_wide_kernels;
#endif
        for (int l = 0; l < kLayerCount; ++l)
        {
            Layer& layer = layers[l];
            layer.kernel_size = kKernelSizes[l];
            layer.dilation = kDilations[l];
            layer.receptive_field = layer.dilation * (layer.kernel_size - 1);
            layer.conv_weights.assign(static_cast<std::size_t>(C) * C * layer.kernel_size, 0.0f);
        }
    }
    // The one-vector pass keeps pointers into the model's own buffers.
    A2FastModel(const A2FastModel&) = delete;
    A2FastModel& operator=(const A2FastModel&) = delete;

    // The order of these loops is the format of the weight list; swapping two of them would
    // misplace values without raising an error, because only the total is checked. C = 3 takes
    // 1871 values and C = 8 takes 12146.
    void set_weights_(const std::vector<float>& weights)
    {
        WeightStream stream(weights);
        for (int c = 0; c < C; ++c)
            rechannel_weights(c) = stream.next();
        for (Layer& layer : layers)
        {
            const int k = layer.kernel_size;
            // The tap index runs fastest in the list but slowest in memory, so that each tap
            // becomes one contiguous matrix for convolve_. For C = 3 the second value read is
            // output 0, input 0, tap 1, stored at index 9.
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
        // A surplus is refused just as next() refuses a shortage, so a list of the wrong length
        // does not load silently.
        if (stream.remaining() > 0)
            throw std::runtime_error("A2FastModel: weight stream has " + std::to_string(stream.remaining() * 4)
                                     + " trailing bytes");

        // The layers are chained, so their receptive fields add up, and the head adds 15 frames.
        // The fixed kernels and dilations give 6331 + 15 = 6346.
        prewarm_samples = kHeadKernelSize - 1;
        for (const Layer& layer : layers)
            prewarm_samples += layer.receptive_field;
    }

    int GetPrewarmSamples() override { return prewarm_samples; }

    void SetMaxBufferSize(int maxBufferSize) override
    {
        neural::DSP::SetMaxBufferSize(maxBufferSize);
        // The network runs slices of at most kSliceFrames: the rings, their mirrors and the
        // scratch only ever hold one slice more than the history.
        const int m = std::min(std::max(maxBufferSize, 0), kSliceFrames);
        slice_limit = m;
        const auto frames = [](int count) { return static_cast<std::size_t>(count) * C; };

        // Whole vectors of frames: a block's last vector may run past its end.
        scratch_plane = kHeadHistory + vector_frames(m);
        head_input.assign(frames(scratch_plane), 0.0f);
        // Only the AVX-512 kernels read activations back from memory.
        conv_output.assign(wide_kernels ? frames(scratch_plane) : 0, 0.0f);
        block_output.assign(frames(scratch_plane), 0.0f);
        input_samples.assign(static_cast<std::size_t>(scratch_plane), 0.0f);
        output_samples.assign(static_cast<std::size_t>(scratch_plane), 0.0f);

        for (Layer& layer : layers)
        {
            // Room for several blocks even where the receptive field is short: a block written
            // inside the mirrored front is written twice, one that crosses the wrap has its frames
            // past the end copied, and in a ring of little more than a block's length most do.
            layer.ring_capacity =
                power_of_two_at_least(std::max({layer.receptive_field + m, std::min(8 * m, 512), 4 * m}));
            layer.ring_mask = layer.ring_capacity - 1;
            layer.plane = vector_frames(layer.ring_capacity + 2 * slice_limit + kPadFrames);
            layer.ring.assign(frames(layer.plane), 0.0f);
            // Writing starts on a multiple of 16 frames (a cache line of floats), not right after
            // the history: with blocks of whole vectors, each layer's output is then stored, and
            // read back as the newest tap, in vectors that never straddle two cache lines. The
            // older taps lie multiples of an odd dilation earlier and cannot all be aligned. A ring
            // no longer than that position (for blocks of one or two frames) starts at its front.
            layer.write_pos = ((layer.receptive_field + 15) / 16 * 16) & layer.ring_mask;
        }
        prepare_pass_();
    }

    void process(double** input, double** output, int num_frames) override
    {
        if (num_frames <= 0)
            return;
        // Growing here allocates memory inside the processing call and clears the history; setting
        // a large enough maximum beforehand avoids both.
        if (num_frames > max_buffer_size)
            SetMaxBufferSize(num_frames);

        // Long blocks run through the whole network in slices, so that one slice's scratch
        // stays in the first-level cache; the rings carry the history from slice to slice.
        for (int offset = 0; offset < num_frames; offset += kSliceFrames)
            process_slice_(input[0] + offset, output[0] + offset, std::min(kSliceFrames, num_frames - offset));
    }

private:
    static constexpr int kSliceFrames = 192;
    // The most frames one vector of a kernel holds (sixteen, in the kernels for AVX-512).
    static constexpr int kWidestVector = 16;
    // Frames past the mirror of every ring plane and past the end of every scratch plane: the
    // vector kernels compute whole vectors of frames, and the lanes past a block's end read and
    // write there (and are never used).
    static constexpr int kPadFrames = kWidestVector;
    // The vectors of `lanes` frames that hold n frames.
    static int whole_vectors(int n, int lanes) { return (n + lanes - 1) / lanes; }
    // A block of n frames in the whole vectors of the widest kernel: what the buffers make room for.
    static int vector_frames(int n) { return whole_vectors(n, kWidestVector) * kWidestVector; }
    // The head input's last frames of the previous block, in front of the current one in each of
    // its planes (and as much room in the other scratch planes, which share their layout): the
    // head reads its taps contiguously without a ring. A whole vector, for alignment.
    static constexpr int kHeadHistory = 16;
    static constexpr int kHeadPartials = 4; // the head's partial sums per frame, added pairwise
    static_assert(kHeadHistory >= kHeadKernelSize - 1);
#if defined(__AVX2__) && defined(__FMA__)
    static constexpr bool kVectorKernel = C == 8;
#else
    static constexpr bool kVectorKernel = false;
#endif

    // Every buffer holds one plane per channel (frames of one channel contiguous), so that a vector
    // register takes eight consecutive frames of one channel: each weight, broadcast once, then
    // multiplies several frame vectors, and each frame vector loaded once feeds several outputs.
    // A ring plane is the ring, its mirror of slice_limit frames, as many again and the padding:
    // a block written straight into the ring from a position inside the mirrored front is written
    // to the mirror whole, part of it past the mirror's end. A scratch plane holds scratch_plane
    // frames: the head's history, then the block and the padding. Planes are whole vectors long,
    // so that a frame's place within a vector is the same in every plane.
    static float* block_start(AlignedFloats& scratch) { return scratch.data() + kHeadHistory; }

    // Every tap's first frame of the current block, in channel 0's plane of a layer's ring.
    template <int K>
    struct TapSources
    {
        std::array<const float*, K> frames;
        std::ptrdiff_t plane;
    };

    // Where a layer's residual output goes: straight into the next ring where the lanes past the
    // block land on frames that no read needs any more (they are written again before any read
    // reaches them), and then also into the mirror (`mirror` floats further on) when the block
    // starts inside the mirrored front; elsewhere into block_output, which write_block_ then copies
    // into the ring. A block that crosses the ring's end runs on into the mirror, which is then
    // right for those frames: only they (`overflow` of them) are copied to the ring's front. One
    // that would both start inside the mirrored front and cross the end (the rings are sized so
    // that none does) takes block_output.
    struct ResidualTarget
    {
        float* out;
        std::ptrdiff_t plane;
        std::ptrdiff_t mirror; // 0: no mirror copy
        int overflow;
        bool direct;
    };

    // Writes the C planes of block_output (n frames) into a layer's ring at its write position.
    void write_block_(Layer& layer, int n)
    {
        const std::ptrdiff_t plane = layer.plane;
        for (int c = 0; c < C; ++c)
            write_ring<1>(layer.ring.data() + c * plane, layer.ring_capacity, slice_limit, layer.write_pos,
                          block_start(block_output) + static_cast<std::ptrdiff_t>(c) * scratch_plane, n);
    }

    // Completes a block's residual output in `layer`'s ring: copies it there from block_output, or
    // copies the frames that ran past the ring's end to its front.
    void finish_target_(Layer& layer, int n, const ResidualTarget& target)
    {
        if (!target.direct)
        {
            write_block_(layer, n);
            return;
        }
        copy_overflow_(layer, target.overflow);
    }

    // Copies the first `overflow` frames of a layer's mirror, which a block ran on into past the
    // ring's end, to the ring's front.
    void copy_overflow_(Layer& layer, int overflow)
    {
        if (overflow == 0)
            return;
        const std::ptrdiff_t plane = layer.plane;
        for (int c = 0; c < C; ++c)
        {
            float* channel = layer.ring.data() + c * plane;
            copy_floats(channel, channel + layer.ring_capacity, overflow);
        }
    }

    void process_slice_(const double* in, double* out, int n)
    {
        // The input projection goes into the first layer's ring; every layer then writes its
        // residual output into the next one's.
        for (int j = 0; j < n; ++j)
            input_samples[j] = static_cast<float>(in[j]);
        ResidualTarget target{block_start(block_output), scratch_plane, 0, 0, false};
        int frames = n;
#if defined(__AVX2__) && defined(__FMA__)
        if constexpr (kVectorKernel)
        {
            const int lanes = wide_kernels ? lanes16::kLanes : lanes8::kLanes;
            slice_runs = Runs(whole_vectors(n, lanes));
            slice_frames = slice_runs.vectors * lanes;
            target = residual_target_(&layers[0], n);
            frames = slice_frames;
        }
#endif
        for (int c = 0; c < C; ++c)
        {
            const float weight = rechannel_weights(c);
            float* channel = target.out + static_cast<std::ptrdiff_t>(c) * target.plane;
            for (int j = 0; j < frames; ++j)
                channel[j] = weight * input_samples[j];
            if (target.mirror != 0)
                copy_floats(channel + target.mirror, channel, frames);
        }
        finish_target_(layers[0], n, target);

        const bool one_vector = one_vector_pass_(n);
        if (!one_vector)
            for (int l = 0; l < kLayerCount; ++l)
            {
                Layer& layer = layers[l];
                layer.write_pos = (layer.write_pos + n) & layer.ring_mask;
                Layer* next = l + 1 == kLayerCount ? nullptr : &layers[l + 1];
                switch (layer.kernel_size)
                {
                case 6: process_layer_<6>(layer, next, n, l == 0); break;
                case 15: process_layer_<15>(layer, next, n, l == 0); break;
                default:
                    throw std::runtime_error("A2FastModel: unexpected kernel_size "
                                             + std::to_string(layer.kernel_size));
                }
            }

        process_head_(n, one_vector);

        for (int j = 0; j < n; ++j)
            out[j] = static_cast<double>(output_samples[j]);
    }

    // The whole network and the head at once for a block of one vector per channel, where every
    // layer's residual output goes straight into the next ring and each ring's mirror is at least a
    // vector long, as decided when the buffers are sized (otherwise nothing is changed and false
    // returned). Deciding it there spares each block a pass over every layer's ring before it.
    bool one_vector_pass_(int n)
    {
#if defined(__AVX2__) && defined(__FMA__)
        if constexpr (C == 8)
        {
            if (!pass_direct || n > lanes16::kLanes)
                return false;
            lanes16::Pass& p = pass;
            p.head_bias = head_bias;
            p.head_scale = head_scale;
            // Each layer's output placed as residual_target_ places it; the layers whose block runs
            // past the ring's end, marked.
            std::uint32_t crossing = 0;
            for (int l = 0; l < kLayerCount; ++l)
            {
                Layer& layer = layers[l];
                lanes16::PassLayer& d = p.layers[l];
                const int start = layer.write_pos;
                d.start = start;
                d.mirror = l > 0 ? mirror_for_(layer, start) : 0;
                if (l > 0 && overflow_for_(layer, start, n) > 0)
                    crossing |= std::uint32_t{1} << l;
                layer.write_pos = (start + n) & layer.ring_mask;
            }
            lanes16::one_vector_pass(p);
            // The frames that ran past a ring's end are copied to its front only now: within the
            // block every tap reads them where they were written.
            for (; crossing != 0; crossing &= crossing - 1)
            {
                const int l = std::countr_zero(crossing);
                copy_overflow_(layers[l], overflow_for_(layers[l], p.layers[l].start, n));
            }
            return true;
        }
#endif
        (void)n;
        return false;
    }

    // What the one-vector pass reads that stays until the buffers are sized again.
    void prepare_pass_()
    {
#if defined(__AVX2__) && defined(__FMA__)
        if constexpr (C == 8)
        {
            for (int l = 0; l < kLayerCount; ++l)
            {
                Layer& layer = layers[l];
                lanes16::PassLayer& d = pass.layers[l];
                d.ring = layer.ring.data();
                d.plane = layer.plane;
                d.mask = layer.ring_mask;
                d.conv = layer.conv_weights.data();
                d.conv_bias = layer.conv_bias.data();
                d.mixin = layer.input_mixin.data();
                d.residual = layer.layer1x1_weights.data();
                d.residual_bias = layer.layer1x1_bias.data();
            }
            // Whether every block of up to a vector goes straight into each ring, wherever it
            // starts, as residual_target_ decides it block by block: room for the block past the
            // receptive field, and no start both inside the mirrored front and a vector from the end.
            pass_direct = wide_kernels && slice_limit >= lanes16::kLanes;
            for (int l = 1; l < kLayerCount; ++l)
            {
                const Layer& layer = layers[l];
                pass_direct = pass_direct
                              && holds_block_(layer, lanes16::kLanes)
                              && layer.ring_capacity >= slice_limit + lanes16::kLanes;
            }
            pass.x = input_samples.data();
            pass.rechannel = rechannel_weights.data();
            pass.head = block_start(head_input);
            pass.scratch = scratch_plane;
            pass.head_weights = head_weights.data();
            pass.output = output_samples.data();
        }
#endif
    }

    // One layer over the block: dilated convolution with bias and input mixin, activation, the sum
    // into the head input, and the residual 1x1 into the next layer's ring, straight or through
    // block_output (the last layer's residual feeds nothing and is skipped).
    template <int K>
    void process_layer_(const Layer& layer, Layer* next, int n, bool first)
    {
        TapSources<K> sources;
        sources.plane = layer.plane;
        const float* ring = layer.ring.data();
        for (int t = 0; t < K; ++t)
        {
            // Tap K - 1 reads the block just written, tap t the frames (K - 1 - t) * dilation earlier.
            const int start = (layer.write_pos - n + (t - (K - 1)) * layer.dilation) & layer.ring_mask;
            sources.frames[t] = ring + start;
        }
#if defined(__AVX2__) && defined(__FMA__)
        if constexpr (kVectorKernel)
        {
            // Every frame takes the same additions in whichever run it lies.
            ResidualTarget target{nullptr, 0, 0, 0, true};
            if (next != nullptr)
                target = residual_target_(next, n);
            if (wide_kernels)
            {
                const lanes16::Layer weights{layer.conv_weights.data(), layer.conv_bias.data(),
                                             layer.input_mixin.data(), layer.layer1x1_weights.data(),
                                             layer.layer1x1_bias.data()};
                for_each_run_(slice_runs, lanes16::kLanes, [&](auto v, int j) {
                    lanes16::wide_tile<K, decltype(v)::value>(sources.frames.data(), sources.plane, j, weights,
                                                              input_samples.data(), block_start(head_input),
                                                              block_start(conv_output), scratch_plane, first,
                                                              target.out, target.plane, target.mirror);
                });
            }
            else
                layer_runs_avx2_<K>(layer, sources, slice_runs, first, target);
            if (next != nullptr)
                finish_target_(*next, n, target);
            return;
        }
#endif
        for (int j = 0; j < n; ++j)
            layer_frame_(layer, next != nullptr, sources, j, first);
        if (next != nullptr)
            write_block_(*next, n);
    }

    // One frame. Where the vector kernels are built it takes their order of additions channel by
    // channel, so a frame's result never depends on which kernel computed it; elsewhere it is the
    // only kernel and works on whole columns.
    template <int K>
    void layer_frame_(const Layer& layer, bool residual_needed, const TapSources<K>& sources, int j, bool first)
    {
        const std::ptrdiff_t scratch = scratch_plane;
        const float* weights = layer.conv_weights.data();
        float* head_in = block_start(head_input);
        float* residual_out = block_start(block_output);
        Vec a;
        if constexpr (kVectorKernel)
        {
            for (int o = 0; o < C; ++o)
            {
                float z = multiply_add(layer.input_mixin(o), input_samples[j], layer.conv_bias(o));
                for (int t = 0; t < K; ++t)
                    for (int i = 0; i < C; ++i)
                        z = multiply_add(weights[(t * C + i) * C + o], sources.frames[t][i * sources.plane + j], z);
                a(o) = std::max(z, 0.01f * z); // LeakyReLU with slope 0.01
            }
        }
        else
        {
            Vec z = layer.conv_bias + layer.input_mixin * input_samples[j];
            for (int t = 0; t < K; ++t)
            {
                const Eigen::Map<const Mat> w(weights + static_cast<std::size_t>(t) * C * C);
                for (int i = 0; i < C; ++i)
                    z.noalias() += w.col(i) * sources.frames[t][i * sources.plane + j];
            }
            a = z.cwiseMax(0.01f * z); // LeakyReLU with slope 0.01
        }
        for (int o = 0; o < C; ++o)
        {
            float& head = head_in[o * scratch + j];
            head = first ? a(o) : head + a(o);
        }
        if (!residual_needed)
            return;
        Vec residual;
        for (int o = 0; o < C; ++o)
            residual(o) = sources.frames[K - 1][o * sources.plane + j] + layer.layer1x1_bias(o);
        if constexpr (kVectorKernel)
        {
            for (int o = 0; o < C; ++o)
                for (int i = 0; i < C; ++i)
                    residual(o) = multiply_add(layer.layer1x1_weights(o, i), a(i), residual(o));
        }
        else
            for (int i = 0; i < C; ++i)
                residual.noalias() += layer.layer1x1_weights.col(i) * a(i);
        for (int o = 0; o < C; ++o)
            residual_out[o * scratch + j] = residual(o);
    }

#if defined(__AVX2__) && defined(__FMA__)
    // How a block's whole vectors (the last one running past the block's end when the block is not
    // a whole number of them) are cut into runs of three, two and one: runs of three and, for the
    // rest, of two (a run of one only when nothing else fits). The longer the run, the more
    // multiply-adds share each broadcast weight.
    struct Runs
    {
        explicit Runs(int vector_count)
        : vectors(vector_count)
        , of16(vectors % 3 == 0 ? 0 : vectors % 3 == 1 ? (vectors >= 4 ? 2 : 0) : 1)
        , of24((vectors - 2 * of16) / 3)
        , of8(vectors - 3 * of24 - 2 * of16)
        {
        }
        int vectors;
        int of16; // runs of two vectors
        int of24; // runs of three
        int of8;  // runs of one
    };

    // Where a block written straight into a ring from `start` goes as well (0: nowhere): one that
    // starts in the front the slices read through the mirror goes into the mirror too.
    std::ptrdiff_t mirror_for_(const Layer& layer, int start) const
    {
        return start < slice_limit ? layer.ring_capacity : 0;
    }

    // Whether a block of n frames can go straight into a layer's ring: the frames its lanes past the
    // block overwrite lie beyond the receptive field of every tap still to read.
    static bool holds_block_(const Layer& layer, int n) { return layer.ring_capacity - kPadFrames >= n + layer.receptive_field; }

    // How many of a block's n frames from `start` run past the ring's end into its mirror.
    static int overflow_for_(const Layer& layer, int start, int n) { return std::max(0, start + n - layer.ring_capacity); }

    // Where the slice's n frames of residual output go in `next` (slice_frames is the slice's).
    ResidualTarget residual_target_(Layer* next, int n)
    {
        const int start = next->write_pos;
        const int capacity = next->ring_capacity;
        const std::ptrdiff_t mirror = mirror_for_(*next, start);
        const bool crosses = start + slice_frames > capacity;
        if (holds_block_(*next, n) && !(mirror != 0 && crosses))
            return {next->ring.data() + start, next->plane, mirror, overflow_for_(*next, start, n), true};
        return {block_start(block_output), scratch_plane, 0, 0, false};
    }

    // Calls run(std::integral_constant<int, V>{}, j) for each run of V vectors of `lanes` frames
    // from frame j, in the block's order.
    template <typename Run>
    static void for_each_run_(const Runs& runs, int lanes, Run&& run)
    {
        int j = 0;
        for (int r = 0; r < runs.of24; ++r, j += 3 * lanes)
            run(std::integral_constant<int, 3>{}, j);
        for (int r = 0; r < runs.of16; ++r, j += 2 * lanes)
            run(std::integral_constant<int, 2>{}, j);
        for (int r = 0; r < runs.of8; ++r, j += lanes)
            run(std::integral_constant<int, 1>{}, j);
    }

    // The 16-register kernels run each run of 8 x V frames in passes over O output channels: per
    // pass O x V accumulators stay in registers across every tap, each broadcast weight multiplies V
    // frame vectors and each frame vector feeds O outputs. Each pass then adds its O activations'
    // share of the residual 1x1 to all eight outputs straight from those registers: the first pass
    // starts from the layer's input and bias, the second from what the first wrote into the
    // target. Runs of one vector take all eight outputs in one pass. What a pass reads and writes
    // is set up once for the layer's whole block, so that a run's call passes only its frame.
    template <int K>
    void layer_runs_avx2_(const Layer& layer, const TapSources<K>& sources, const Runs& runs, bool first,
                          const ResidualTarget& target)
    {
        const auto pass = [&](int o0, int outputs) {
            const bool first_pass = o0 == 0;
            const bool last_pass = o0 + outputs == C;
            Pass p;
            p.taps = sources.frames.data();
            p.plane = sources.plane;
            p.weights = layer.conv_weights.data() + o0;
            p.bias = layer.conv_bias.data() + o0;
            p.mixin = layer.input_mixin.data() + o0;
            p.x = input_samples.data();
            p.scratch = scratch_plane;
            p.head = block_start(head_input) + o0 * p.scratch;
            p.first = first;
            p.residual = {first_pass ? sources.frames[K - 1] : target.out,
                          first_pass ? sources.plane : target.plane,
                          layer.layer1x1_weights.data() + o0 * C,
                          first_pass ? layer.layer1x1_bias.data() : nullptr,
                          target.out,
                          target.plane,
                          last_pass ? target.mirror : 0};
            return p;
        };
        int j = 0;
        if (runs.of24 + runs.of16 > 0)
        {
            const Pass lower = pass(0, 4);
            const Pass upper = pass(4, 4);
            for (int r = 0; r < runs.of24; ++r, j += 24)
            {
                conv_tile_<K, 4, 3>(lower, j);
                conv_tile_<K, 4, 3>(upper, j);
            }
            for (int r = 0; r < runs.of16; ++r, j += 16)
            {
                conv_tile_<K, 4, 2>(lower, j);
                conv_tile_<K, 4, 2>(upper, j);
            }
        }
        if (runs.of8 > 0)
        {
            const Pass whole = pass(0, C);
            for (int r = 0; r < runs.of8; ++r, j += 8)
                conv_tile_<K, C, 1>(whole, j);
        }
    }

    // A pass's share of the residual 1x1: `out` (planes `out_plane` floats apart) gets `in` (planes
    // `in_plane` apart), plus the bias where `bias` is not null, plus the pass's activations times
    // their columns of the weights (input i's column at weights + i * C); unless `mirror` is 0, as
    // much further on too. No output where `out` is null. `in` and `out` point at the block's first
    // frame.
    struct Residual
    {
        const float* in;
        std::ptrdiff_t in_plane;
        const float* weights;
        const float* bias;
        float* out;
        std::ptrdiff_t out_plane;
        std::ptrdiff_t mirror;
    };

    // One pass over a layer's block: its taps (tap t's first frame of the block in channel 0's plane,
    // the planes `plane` floats apart), its outputs' weights, biases and input mixins (from its first
    // output on), the input, its first output's plane of the head input, and its share of the
    // residual.
    struct Pass
    {
        const float* const* taps;
        std::ptrdiff_t plane;
        const float* weights;
        const float* bias;
        const float* mixin;
        const float* x;
        float* head;
        std::ptrdiff_t scratch;
        bool first;
        Residual residual;
    };

    // Frames j .. j + 8 V - 1 of a pass's share of the residual, from the activations in `act`.
    template <int O, int V, bool WithBias, bool Mirrored>
    static __attribute__((always_inline)) inline void residual_share_(const __m256 (&act)[O][V], const Residual& r,
                                                                      int j)
    {
        const float* in = r.in + j;
        float* out = r.out + j;
        const std::ptrdiff_t in_plane = r.in_plane;
        const std::ptrdiff_t out_plane = r.out_plane;
        const std::ptrdiff_t mirror = r.mirror;
        const float* weights = r.weights;
        const float* bias = r.bias;
#pragma GCC unroll 8
        for (int o = 0; o < C; ++o)
        {
            __m256 acc[V];
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v)
            {
                acc[v] = _mm256_loadu_ps(in + 8 * v);
                if constexpr (WithBias)
                    acc[v] = _mm256_add_ps(acc[v], _mm256_set1_ps(bias[o]));
            }
#pragma GCC unroll 8
            for (int i = 0; i < O; ++i)
            {
                const __m256 weight = _mm256_broadcast_ss(weights + i * C + o);
#pragma GCC unroll 4
                for (int v = 0; v < V; ++v)
                    acc[v] = _mm256_fmadd_ps(weight, act[i][v], acc[v]);
            }
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v)
            {
                _mm256_storeu_ps(out + 8 * v, acc[v]);
                if constexpr (Mirrored)
                    _mm256_storeu_ps(out + mirror + 8 * v, acc[v]);
            }
            in += in_plane;
            out += out_plane;
            asm("" : "+r"(in), "+r"(out));
        }
    }

    // Frames j .. j + 8 V - 1 of one pass.
    template <int K, int O, int V>
    __attribute__((noinline)) static void conv_tile_(const Pass& p, int j)
    {
        __m256 acc[O][V];
        lanes8::convolve<K, C, O, V>(acc, p.taps, j, p.plane, p.weights, p.bias, p.mixin, p.x + j);
        lanes8::activate<O, V>(acc, p.head + j, p.scratch, p.first);
        const Residual& residual = p.residual;
        if (residual.out == nullptr)
            return;
        if (residual.bias != nullptr)
        {
            if (residual.mirror != 0)
                residual_share_<O, V, true, true>(acc, residual, j);
            else
                residual_share_<O, V, true, false>(acc, residual, j);
        }
        else if (residual.mirror != 0)
            residual_share_<O, V, false, true>(acc, residual, j);
        else
            residual_share_<O, V, false, false>(acc, residual, j);
    }

#endif

    // The head over the block, unless the one-vector pass has `computed` it: tap t of frame j reads
    // head input frame j - 15 + t, the first taps of the block's first frames from the history in
    // front of it. Then the history for the next block.
    void process_head_(int n, bool computed)
    {
        const std::ptrdiff_t plane = scratch_plane;
        float* input = block_start(head_input);
        constexpr int oldest = -(kHeadKernelSize - 1);
        int j = 0;
#if defined(__AVX2__) && defined(__FMA__)
        // Up to three vectors of frames at once, the last reaching past the block into the padding.
        const Head head{input, plane, head_weights.data(), head_bias, head_scale, output_samples.data()};
        if (!computed)
        {
            if (wide_kernels)
                lanes16::head_block(head, n);
            else
                lanes8::head_runs<C>(head, n);
        }
        j = n;
#else
        (void)computed;
#endif
        for (; j < n; ++j)
        {
            // Four partial sums over the taps, as the vector kernel adds them.
            static_assert(kHeadPartials == 4);
            float partial[kHeadPartials] = {head_bias, 0.0f, 0.0f, 0.0f};
            for (int c = 0; c < C; ++c)
                for (int t = 0; t < kHeadKernelSize; ++t)
                    partial[t % kHeadPartials] = multiply_add(head_weights(c, t), input[c * plane + oldest + j + t],
                                                              partial[t % kHeadPartials]);
            output_samples[j] = ((partial[0] + partial[1]) + (partial[2] + partial[3])) * head_scale;
        }
        // The block's last frames become the next block's history: whole vectors from a block at
        // least as long as the history, otherwise a forward copy, which moves the frames within
        // the plane correctly.
        for (int c = 0; c < C; ++c)
        {
            float* channel = input + c * plane;
            if (n >= kHeadHistory)
                copy_floats(channel - kHeadHistory, channel + n - kHeadHistory, kHeadHistory);
            else
                for (int f = oldest; f < 0; ++f)
                    channel[f] = channel[n + f];
        }
    }

    std::array<Layer, kLayerCount> layers;
    Vec rechannel_weights = Vec::Zero();
    Eigen::Matrix<float, C, kHeadKernelSize> head_weights = Eigen::Matrix<float, C, kHeadKernelSize>::Zero();
    float head_bias = 0.0f;
    float head_scale = 1.0f;
    bool wide_kernels = false; // the kernels for AVX-512, where the processor has it
#if defined(__AVX2__) && defined(__FMA__)
    lanes16::Pass pass{}; // what the one-vector pass reads: pointers into this model's buffers
    // The current slice's whole vectors, the same for every layer: how they are cut into runs,
    // and the frames they hold.
    Runs slice_runs{0};
    int slice_frames = 0;
    bool pass_direct = false; // blocks of up to a vector take the one-vector pass
#endif
    int slice_limit = 0; // the longest slice: max_buffer_size, at most kSliceFrames
    int scratch_plane = 0;
    AlignedFloats head_input;
    AlignedFloats conv_output; // the activations, where the AVX-512 kernels' residual reads them back
    AlignedFloats block_output; // the input projection, then each layer's residual output
    std::vector<float> input_samples;
    std::vector<float> output_samples;
    int prewarm_samples = 0;
};

class A2FastConfig final : public neural::ModelConfig
{
public:
    A2FastConfig(int channel_count, bool allow_wide)
    : channels(channel_count)
    , allow_wide_kernels(allow_wide)
    {
    }

    std::unique_ptr<neural::DSP> create(std::vector<float> weights, double sampleRate) override
    {
        switch (channels)
        {
        case 8: return build<8>(weights, sampleRate, allow_wide_kernels);
        case 3: return build<3>(weights, sampleRate, allow_wide_kernels);
        default: throw std::runtime_error("A2FastConfig: unsupported channel count " + std::to_string(channels));
        }
    }

    int channels;
    bool allow_wide_kernels;

private:
    template <int C>
    static std::unique_ptr<neural::DSP> build(const std::vector<float>& weights, double sampleRate, bool allow_wide)
    {
        auto model = std::make_unique<A2FastModel<C>>(sampleRate, allow_wide);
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
    return std::make_unique<A2FastConfig>(channels, true);
}

std::unique_ptr<neural::ModelConfig> create_a2_fast_config_for_channels(int channels, bool allow_wide_kernels)
{
    return std::make_unique<A2FastConfig>(channels, allow_wide_kernels);
}
} // namespace neural::wavenet::a2_fast
