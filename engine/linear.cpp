/*
 * Parses a Linear model's configuration, checks it against the weight list and filters audio with
 * the resulting taps. Construction stores the taps once, newest sample's tap first, then prepares
 * either a plain dot product over the input history or a split scheme: a direct head plus FFT
 * partitions for the remaining taps. SetMaxBufferSize repeats that preparation, so either path
 * starts from silence. In process, the history must be updated before a path runs and the offset
 * advanced after it, because both paths index their windows from the offset of the call's first
 * frame.
 */
#include "linear.h"

#include "checked.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace neural
{
namespace
{
const char* const kSizeMismatch = "Params vector does not match expected size based on architecture parameters";

// Receptive fields above this are convolved by partitions when the file leaves the choice to us.
constexpr int kLargestAutoDirect = 256;
} // namespace

Linear::Linear(const linear::LinearConfig& config, const std::vector<float>& weights, const double expected_sample_rate)
    : Buffer(config.in_channels, config.out_channels, config.receptive_field, expected_sample_rate)
    , requested_implementation(config.implementation)
{
    // The flat list holds the taps followed by the bias when there is one: receptive_field 3 with
    // a bias needs 4 values, the last being the bias. The test is for equality, so a longer list
    // is refused too.
    const std::size_t expected = static_cast<std::size_t>(config.receptive_field) + (config.bias ? 1 : 0);
    if (weights.size() != expected)
        throw std::runtime_error(kSizeMismatch);

    taps.assign(weights.begin(), weights.begin() + config.receptive_field);
    // Reversed so that a dot product with a window running from oldest to newest is the
    // convolution: taps a, b, c become c, b, a, and a meets the current sample.
    reversed_weight.resize(config.receptive_field);
    for (int i = 0; i < config.receptive_field; ++i)
        reversed_weight(i) = taps[static_cast<std::size_t>(config.receptive_field - 1 - i)];
    bias = config.bias ? weights[static_cast<std::size_t>(config.receptive_field)] : 0.0f;
    choose_implementation_();
}

Linear::~Linear() = default;

void Linear::choose_implementation_()
{
    // An explicit request wins over the length. With AUTO, 256 taps stay direct and 257 go to the
    // FFT.
    const bool useFft = requested_implementation == LinearImplementation::FFT ||
                        (requested_implementation == LinearImplementation::AUTO && receptive_field > kLargestAutoDirect);
    if (useFft)
    {
        active_implementation = LinearImplementation::FFT;
        _configure_fft_state();
    }
    else
    {
        active_implementation = LinearImplementation::DIRECT;
        fft_state.reset();
    }
}

void Linear::SetMaxBufferSize(const int maxBufferSize)
{
    _prepare_buffers_(maxBufferSize, num_input_channels, "Linear");
    DSP::SetMaxBufferSize(maxBufferSize);
    // The history starts silent again, like the FFT state rebuilt below: otherwise the taps would
    // reach into the audio played before the host prepared again (all of them directly, only the
    // head's through the FFT).
    for (auto& history : input_buffers)
        std::fill(history.begin(), history.end(), 0.0f);
    // Leaves room for a full window behind the first frame: with 3 taps the offset is 3 and frame
    // 0 reads history elements 1 to 3.
    input_buffer_offset = receptive_field;
    choose_implementation_();
}

void Linear::_configure_fft_state()
{
    const int R = receptive_field;
    auto state = std::make_unique<LinearFFTState>();
    // Longer responses get larger blocks, which limits the spectra multiplied per block: 2048 taps
    // give 7 partitions of 256, 8192 taps give 15 of 512.
    const int B = R <= 2048 ? 256 : (R <= 8192 ? 512 : 1024);
    const int N = 2 * B;
    const int H = std::min(B, R);
    // Rounds up the taps left after the head. For R = 1000, B is 256 and P is (744 + 255) / 256 =
    // 3, covering 256, 256 and 232 taps. When R is at most B the head holds every tap and no
    // transform is needed.
    const int P = R > B ? (R - B + B - 1) / B : 0;
    state->block_size = B;
    state->fft_size = N;
    state->head_length = H;
    state->num_partitions = P;
    state->output_ring_size = 4 * B;
    state->sample_counter = 0;

    head_weight.resize(H);
    for (int k = 0; k < H; ++k)
        head_weight(k) = taps[static_cast<std::size_t>(H - 1 - k)];

    std::vector<float> padded(static_cast<std::size_t>(N));
    state->partition_spectra.resize(static_cast<std::size_t>(P));
    for (int p = 0; p < P; ++p)
    {
        // The buffer is reused, so taps of the previous partition must go, notably before a
        // shorter last one. The zero upper half also matters: B taps against B samples yield 2B -
        // 1 values, which fit in N without wrapping round.
        std::fill(padded.begin(), padded.end(), 0.0f);
        const int first = H + p * B;
        const int count = std::min(B, R - first);
        std::copy(taps.begin() + first, taps.begin() + first + count, padded.begin());
        state->fft.fwd(state->partition_spectra[static_cast<std::size_t>(p)], padded);
    }

    const int channelCount = std::min(num_input_channels, num_output_channels);
    state->channels.resize(static_cast<std::size_t>(channelCount));
    for (auto& channel : state->channels)
    {
        channel.input_block.assign(static_cast<std::size_t>(N), 0.0f);
        channel.input_spectra.assign(static_cast<std::size_t>(P), std::vector<std::complex<float>>(static_cast<std::size_t>(N)));
        channel.output_ring.assign(static_cast<std::size_t>(4 * B), 0.0f);
        channel.block_pos = 0;
        channel.spectrum_index = 0;
    }
    state->accumulator.assign(static_cast<std::size_t>(N), {0.0f, 0.0f});
    state->time_buffer.assign(static_cast<std::size_t>(N), 0.0f);

    if (P > 0)
    {
        // Builds every plan, twiddle table and scratch buffer of the transforms now, off the audio path.
        std::vector<std::complex<float>> spectrum(static_cast<std::size_t>(N));
        std::fill(padded.begin(), padded.end(), 0.0f);
        state->fft.fwd(spectrum, padded);
        state->fft.inv(state->time_buffer, spectrum);
        std::fill(state->time_buffer.begin(), state->time_buffer.end(), 0.0f);
    }
    // Installed only once complete, so an exception while building leaves the previous state in
    // place.
    fft_state = std::move(state);
}

void Linear::process(double** input, double** output, const int num_frames)
{
    if (num_frames <= 0)
        return;
    // Must come first: both paths read the current frames from the history, and the direct one is
    // not even given the input.
    _update_buffers_(input, num_frames);
    const int channelCount = std::min(num_input_channels, num_output_channels);

    if (active_implementation == LinearImplementation::FFT && fft_state)
        process_fft_(input, output, num_frames, channelCount);
    else
        process_direct_(output, num_frames, channelCount);

    // Channels are filtered one to one, so outputs without a matching input are silent and do not
    // receive the bias.
    for (int c = channelCount; c < num_output_channels; ++c)
        std::fill(output[c], output[c] + num_frames, 0.0);
    input_buffer_offset += num_frames;
}

void Linear::process_direct_(double** output, const int num_frames, const int channel_count)
{
    const long R = receptive_field;
    for (int c = 0; c < channel_count; ++c)
    {
        const float* history = input_buffers[static_cast<std::size_t>(c)].data();
        for (int t = 0; t < num_frames; ++t)
        {
            // The window ends at the current frame and reaches back R - 1 samples.
            const Eigen::Map<const Eigen::VectorXf> window(history + input_buffer_offset + t - R + 1, R);
            output[c][t] = static_cast<double>(bias + reversed_weight.dot(window));
        }
    }
}

void Linear::process_fft_(double** input, double** output, const int num_frames, const int channel_count)
{
    LinearFFTState& state = *fft_state;
    const int B = state.block_size;
    const int N = state.fft_size;
    const int H = state.head_length;
    const int P = state.num_partitions;
    const std::int64_t ringSize = state.output_ring_size;
    // The inverse transform of a real signal reads only bins 0 .. N/2, so only those are accumulated.
    const std::size_t usedBins = static_cast<std::size_t>(N / 2 + 1);

    for (int t = 0; t < num_frames; ++t)
    {
        for (int c = 0; c < channel_count; ++c)
        {
            auto& channel = state.channels[static_cast<std::size_t>(c)];
            // Takes what earlier blocks left for this frame and clears the slot, which is reused
            // 4B frames later and accumulates with +=.
            float& pending = channel.output_ring[static_cast<std::size_t>(state.sample_counter % ringSize)];
            const float u = pending;
            pending = 0.0f;

            const float* history = input_buffers[static_cast<std::size_t>(c)].data();
            const Eigen::Map<const Eigen::VectorXf> window(history + input_buffer_offset + t - H + 1, H);
            // The head covers the newest H samples, the current one included, so the output never
            // waits for a block to fill.
            output[c][t] = static_cast<double>(u + (bias + head_weight.dot(window)));

            if (P == 0)
                continue;
            // Blocks fill across calls, whatever num_frames is; the transforms run only on the
            // frame that completes one. Just the first B elements are written, keeping the upper
            // half as zero padding.
            channel.input_block[static_cast<std::size_t>(channel.block_pos++)] = static_cast<float>(input[c][t]);
            if (channel.block_pos < B)
                continue;

            auto& newest = channel.input_spectra[static_cast<std::size_t>(channel.spectrum_index)];
            state.fft.fwd(newest, channel.input_block);
            std::fill(state.accumulator.begin(), state.accumulator.end(), std::complex<float>(0.0f, 0.0f));
            for (int p = 0; p < P; ++p)
            {
                // Partition p pairs with the block p steps back. With P = 3 and spectrum_index 1,
                // the slots are 1, 0 and 2; adding P keeps the index from going negative.
                const auto& x = channel.input_spectra[static_cast<std::size_t>((channel.spectrum_index - p + P) % P)];
                const auto& h = state.partition_spectra[static_cast<std::size_t>(p)];
                for (std::size_t k = 0; k < usedBins; ++k)
                    state.accumulator[k] += x[k] * h[k];
            }
            state.fft.inv(state.time_buffer, state.accumulator);
            // Partition 0 starts at tap B, so the result belongs from the next frame on. With B =
            // 256, the block ending at frame 255 fills frames 256 to 766: sample 0 times tap 256
            // lands on frame 256. The ring of 4B slots holds these N - 1 values without overlap.
            for (std::int64_t k = 0; k < N - 1; ++k)
                channel.output_ring[static_cast<std::size_t>((state.sample_counter + 1 + k) % ringSize)] +=
                    state.time_buffer[static_cast<std::size_t>(k)];
            std::fill(channel.input_block.begin(), channel.input_block.begin() + B, 0.0f);
            channel.block_pos = 0;
            // Moves to the slot with the oldest spectrum, which the next block overwrites.
            channel.spectrum_index = (channel.spectrum_index + 1) % P;
        }
        // Shared by all channels, so it advances only after each of them has handled the frame.
        ++state.sample_counter;
    }
}

namespace linear
{
std::unique_ptr<DSP> LinearConfig::create(std::vector<float> weights, const double sampleRate)
{
    // Checked before the history (32 x receptive_field per channel) is allocated.
    if (weights.size() != static_cast<std::size_t>(receptive_field) + (bias ? 1 : 0))
        throw std::runtime_error(kSizeMismatch);
    // Every input channel keeps a history of 32 receptive fields.
    checked::require_history(in_channels, 32 * std::int64_t{receptive_field}, "Linear: receptive_field");
    return std::make_unique<Linear>(*this, weights, sampleRate);
}

std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double /*sampleRate*/)
{
    auto parsed = std::make_unique<LinearConfig>();
    // The tap count and the bias flag are mandatory, since at() throws on a missing key; the
    // channel counts fall back to 1.
    parsed->receptive_field = checked::get_int(config.at("receptive_field"), "Linear: receptive_field");
    parsed->bias = config.at("bias").get<bool>();
    parsed->in_channels = checked::value_int(config, "in_channels", 1, "Linear: in_channels");
    parsed->out_channels = checked::value_int(config, "out_channels", 1, "Linear: out_channels");

    const std::string name = config.contains("implementation") ? config.at("implementation").get<std::string>() : "auto";
    // Only the copy is lowered, and only A to Z, so matching ignores case while the error below
    // quotes the name as written.
    std::string lowered = name;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; });
    if (lowered == "auto")
        parsed->implementation = LinearImplementation::AUTO;
    else if (lowered == "direct" || lowered == "legacy" || lowered == "old")
        parsed->implementation = LinearImplementation::DIRECT;
    else if (lowered == "fft" || lowered == "partitioned_fft" || lowered == "partitioned-fft")
        parsed->implementation = LinearImplementation::FFT;
    else
        throw std::runtime_error("Unsupported Linear implementation: " + name);

    // A window of no taps outputs the bias; a negative one would read before its history.
    if (parsed->receptive_field < 0)
        throw std::invalid_argument("Linear: receptive_field must not be negative, got " +
                                    std::to_string(parsed->receptive_field));
    // Below 1 the model refuses them ("Channel counts must be positive").
    checked::require_size(parsed->in_channels, "Linear: in_channels", std::numeric_limits<int>::min());
    checked::require_size(parsed->out_channels, "Linear: out_channels", std::numeric_limits<int>::min());
    return parsed;
}
} // namespace linear

namespace
{
// Registers the parser during static initialisation, as a side effect of constructing this
// otherwise unused object.
const ConfigParserHelper _register_linear("Linear", linear::create_config);
}
} // namespace neural
