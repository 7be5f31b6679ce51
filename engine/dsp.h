#pragma once

// The model object every architecture derives from, and the input history of the receptive-field
// models. Samples cross this interface as double, one pointer per channel.

#include <cstdint>
#include <string>
#include <vector>

namespace neural
{
class DSP
{
public:
    DSP(int in_channels, int out_channels, double expected_sample_rate);
    virtual ~DSP();

    // Runs the model on silence until it has settled.
    virtual void prewarm();
    // Base behaviour: copies input channels to output channels, zero-fills the extra outputs.
    virtual void process(double** input, double** output, int num_frames);
    // Frames of silence that bring the model to a settled state.
    virtual int GetPrewarmSamples();
    // Records the host rate, announces the block size and (unless disabled) prewarms.
    virtual void Reset(double sampleRate, int maxBufferSize);
    virtual void SetPrewarmOnReset(bool prewarmOnReset);
    // Overrides store the value first, then size their own buffers.
    virtual void SetMaxBufferSize(int maxBufferSize);

    void SetLoudness(double loudness);
    void SetInputLevel(double inputLevel);
    void SetOutputLevel(double outputLevel);
    double GetExpectedSampleRate() const { return expected_sample_rate; }

protected:
    bool has_loudness = false;
    double loudness = 0.0;
    double expected_sample_rate = -1.0;
    bool have_external_sample_rate = false;
    double external_sample_rate = -1.0;
    int max_buffer_size = 0;
    bool prewarm_on_reset = true;
    int num_input_channels = 0;
    int num_output_channels = 0;
    bool has_input_level = false;
    float input_level_dbu = 0.0f;
    bool has_output_level = false;
    float output_level_dbu = 0.0f;
};

// Base of the models whose output depends on a fixed window of past input (Linear, ConvNet).
// Each input channel keeps a single-precision history with 32-fold headroom; a block is appended
// at `input_buffer_offset` and the history is rewound to the front when it runs full.
class Buffer : public DSP
{
public:
    Buffer(int in_channels, int out_channels, int receptive_field, double expected_sample_rate);
    ~Buffer() override;

protected:
    int receptive_field = 0;
    std::int64_t input_buffer_offset = 0;
    std::vector<std::vector<float>> input_buffers;
    std::vector<std::vector<float>> output_buffers;

    // Appends one block of input to every history (growing or rewinding first when needed) and
    // zeroes the output scratch vectors to num_frames samples.
    virtual void _update_buffers_(double** input, int num_frames);
    // Moves the last receptive_field samples before the offset to the front.
    virtual void _rewind_buffers_();

    // Grows the histories (same rule as _update_buffers_) and the output scratch for blocks of up to
    // maxBufferSize frames, so that later blocks of that size allocate nothing. Subclasses call it
    // first in their SetMaxBufferSize, with the rows they keep per history frame (the input
    // channels, or more when they keep histories of their own beside them): a size that would pass
    // checked::kMaxHistoryFloats is refused with std::runtime_error naming `owner`, before anything
    // is allocated.
    void _prepare_buffers_(int maxBufferSize, std::int64_t history_rows, const std::string& owner);
};
} // namespace neural
