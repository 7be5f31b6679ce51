#include "dsp.h"

#include "checked.h"

#include <algorithm>
#include <stdexcept>

namespace neural
{
DSP::DSP(const int in_channels, const int out_channels, const double expected_sample_rate)
    : expected_sample_rate(expected_sample_rate)
    , num_input_channels(in_channels)
    , num_output_channels(out_channels)
{
    if (in_channels <= 0 || out_channels <= 0)
        throw std::runtime_error("Channel counts must be positive");
}

DSP::~DSP() = default;

void DSP::prewarm()
{
    // The run below needs a block size, so a model that was never given one is set up for 4096
    // frames.
    if (max_buffer_size == 0)
        SetMaxBufferSize(4096);
    const int prewarmSamples = GetPrewarmSamples();
    if (prewarmSamples == 0)
        return;

    // Only whole blocks are run, so the silence can overshoot: 10000 samples at 4096 frames take
    // three calls, 12288 frames. The fallback of 1 keeps the loop advancing when the stored size
    // is not positive.
    const int blockSize = max_buffer_size >= 2 ? max_buffer_size : 1;
    std::vector<std::vector<double>> inputBlocks(num_input_channels, std::vector<double>(blockSize, 0.0));
    std::vector<std::vector<double>> outputBlocks(num_output_channels, std::vector<double>(blockSize, 0.0));
    std::vector<double*> inputs, outputs;
    for (auto& block : inputBlocks)
        inputs.push_back(block.data());
    for (auto& block : outputBlocks)
        outputs.push_back(block.data());

    for (long done = 0; done < prewarmSamples; done += blockSize)
        process(inputs.data(), outputs.data(), blockSize);
}

void DSP::process(double** input, double** output, const int num_frames)
{
    if (num_frames <= 0)
        return;
    const int copied = std::min(num_input_channels, num_output_channels);
    for (int c = 0; c < copied; ++c)
        std::copy(input[c], input[c] + num_frames, output[c]);
    for (int c = num_input_channels; c < num_output_channels; ++c)
        std::fill(output[c], output[c] + num_frames, 0.0);
}

int DSP::GetPrewarmSamples() { return 0; }

void DSP::Reset(const double sampleRate, const int maxBufferSize)
{
    external_sample_rate = sampleRate;
    have_external_sample_rate = true;
    // Sizing comes before prewarming, because prewarm takes its block length from the stored size.
    SetMaxBufferSize(maxBufferSize);
    if (prewarm_on_reset)
        prewarm();
}

void DSP::SetPrewarmOnReset(const bool prewarmOnReset) { prewarm_on_reset = prewarmOnReset; }

void DSP::SetMaxBufferSize(const int maxBufferSize) { max_buffer_size = maxBufferSize; }

void DSP::SetLoudness(const double value)
{
    loudness = value;
    has_loudness = true;
}

void DSP::SetInputLevel(const double value)
{
    input_level_dbu = static_cast<float>(value);
    has_input_level = true;
}

void DSP::SetOutputLevel(const double value)
{
    output_level_dbu = static_cast<float>(value);
    has_output_level = true;
}

Buffer::Buffer(const int in_channels, const int out_channels, const int receptive_field,
               const double expected_sample_rate)
    : DSP(in_channels, out_channels, expected_sample_rate)
    , receptive_field(receptive_field)
{
    // A negative window would make the rewind copy from before the start of the history.
    if (receptive_field < 0)
        throw std::invalid_argument("Receptive field must not be negative");
    input_buffers.assign(in_channels, std::vector<float>(32 * static_cast<std::size_t>(receptive_field), 0.0f));
    output_buffers.assign(out_channels, std::vector<float>());
    // Starting at receptive_field leaves that many zeros in front of the first block, so even the
    // first output has a full window of past input.
    input_buffer_offset = receptive_field;
}

Buffer::~Buffer() = default;

namespace
{
// Frames a history needs for blocks of num_frames: 32 such blocks after the receptive field.
std::int64_t needed_history(const int num_frames, const int receptive_field)
{
    return 32 * static_cast<std::int64_t>(num_frames) + receptive_field;
}

// The smallest power of two (from 2) of at least `minimum` frames.
std::int64_t grown_history(const std::int64_t minimum)
{
    std::int64_t length = 2;
    while (length < minimum)
        length *= 2;
    return length;
}

// A history too short for a block grows to grown_history. The samples already written keep their
// places (the offset does not move), so a longer block never drops the window that the next
// outputs still depend on.
void grow_histories(std::vector<std::vector<float>>& histories, const int num_frames, const int receptive_field)
{
    const std::int64_t minimum = needed_history(num_frames, receptive_field);
    for (auto& history : histories)
        if (static_cast<std::int64_t>(history.size()) < minimum)
            history.resize(static_cast<std::size_t>(grown_history(minimum)), 0.0f);
}
} // namespace

void Buffer::_prepare_buffers_(const int maxBufferSize, const std::int64_t history_rows, const std::string& owner)
{
    // The block size comes from the host, the channel count from the model file: together they must
    // not size histories past the limit that loading applies to the receptive field.
    const std::int64_t minimum = needed_history(maxBufferSize, receptive_field);
    if (static_cast<std::int64_t>(input_buffers.front().size()) < minimum)
        checked::require_history(history_rows, grown_history(minimum),
                                 owner + ": blocks of " + std::to_string(maxBufferSize) + " frames");
    grow_histories(input_buffers, maxBufferSize, receptive_field);
    for (auto& scratch : output_buffers)
        scratch.reserve(static_cast<std::size_t>(std::max(maxBufferSize, 0)));
}

void Buffer::_update_buffers_(double** input, const int num_frames)
{
    grow_histories(input_buffers, num_frames, receptive_field);

    // The histories start equal and grow by the same rule, so checking the first one is enough. A
    // block that ends exactly at the end still fits without a rewind.
    if (input_buffer_offset + num_frames > static_cast<std::int64_t>(input_buffers[0].size()))
        _rewind_buffers_();

    for (std::size_t c = 0; c < input_buffers.size(); ++c)
    {
        float* destination = input_buffers[c].data() + input_buffer_offset;
        for (int j = 0; j < num_frames; ++j)
            destination[j] = static_cast<float>(input[c][j]);
    }

    for (auto& scratch : output_buffers)
        scratch.assign(static_cast<std::size_t>(std::max(num_frames, 0)), 0.0f);
}

// With a receptive field of 100 and an offset of 32500, samples 32400 to 32499 move to 0 to 99 and
// the next block starts at 100.
void Buffer::_rewind_buffers_()
{
    if (receptive_field > 0)
    {
        for (auto& history : input_buffers)
        {
            // Source lies at or after the destination, so a forward copy is safe.
            std::copy(history.begin() + (input_buffer_offset - receptive_field),
                      history.begin() + input_buffer_offset, history.begin());
        }
    }
    input_buffer_offset = receptive_field;
}
} // namespace neural
