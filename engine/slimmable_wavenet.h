#pragma once

// A WaveNet whose channel widths can be narrowed while it runs. It keeps the full-width parameters
// and weights; a size between 0 and 1 picks one allowed width per layer array, and the control
// thread builds and prepares an ordinary WaveNet of those widths (cutting rows and columns out of
// the full weights) and hands it to the audio thread, which switches at the start of its next block.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "dsp.h"
#include "get_dsp.h"
#include "wavenet_params.h"

namespace neural
{
// Size control shared by the slimmable WaveNet and the container.
class SlimmableModel
{
public:
    virtual ~SlimmableModel() = default;
    virtual void SetSlimmableSize(double size) = 0;
    virtual std::vector<double> GetSlimmableSizeBreakpoints() const = 0;
};
} // namespace neural

namespace neural::slimmable_wavenet
{
class SlimmableWavenetConfig : public ModelConfig
{
public:
    explicit SlimmableWavenetConfig(nlohmann::json config, double sampleRate = -1.0)
        : config(std::move(config)), sample_rate(sampleRate)
    {
    }
    std::unique_ptr<DSP> create(std::vector<float> weights, double sampleRate) override;

    nlohmann::json config;
    double sample_rate;
};

class SlimmableWavenet : public DSP, public SlimmableModel
{
public:
    SlimmableWavenet(std::vector<wavenet::LayerArrayParams> layer_array_params,
                     std::vector<std::vector<int>> per_array_allowed_channels, int in_channels, float head_scale,
                     bool with_head, nlohmann::json condition_dsp_config, std::vector<float> weights,
                     double expected_sample_rate);
    ~SlimmableWavenet() override;

    void prewarm() override;
    void process(double** input, double** output, int num_frames) override;
    int GetPrewarmSamples() override { return 0; }
    void Reset(double sampleRate, int maxBufferSize) override;
    void SetPrewarmOnReset(bool prewarmOnReset) override;

    // Control thread: builds and stages a WaveNet of the widths chosen for `size`, unless the audio
    // thread runs (or will run) those widths already. The last request always wins.
    void SetSlimmableSize(double size) override;
    std::vector<double> GetSlimmableSizeBreakpoints() const override;

    // Widths per layer array of the model that process runs; read it only while process is not running.
    const std::vector<int>& GetActiveChannels() const { return current_channels; }

    // Builds a WaveNet whose layer array i is `channels[i]` wide.
    std::unique_ptr<DSP> _create_wavenet_for_channels(const std::vector<int>& channels);

private:
    struct StagedSlimModel
    {
        std::shared_ptr<DSP> model;
        std::vector<int> channels;
    };

    std::vector<int> channels_for_size_(double size) const;
    void _pending_clear_release();
    void collect_retired_();

    std::vector<wavenet::LayerArrayParams> layer_array_params;
    std::vector<std::vector<int>> per_array_allowed_channels;
    int in_channels;
    float head_scale;
    bool with_head;
    nlohmann::json condition_dsp_config;
    std::vector<float> weights;
    std::shared_ptr<DSP> active_model;
    // Owned hand-offs between the two threads, exchanged as plain atomic pointers so the audio thread
    // never locks or frees: `staged_model` goes to the audio thread, `retired_model` (the model it
    // replaced) comes back to the control thread, which destroys it.
    std::atomic<StagedSlimModel*> staged_model{nullptr};
    std::atomic<StagedSlimModel*> retired_model{nullptr};
    std::vector<int> current_channels; // audio thread's view
    int reset_max_buffer_size = 0;
    double reset_sample_rate = 0.0;
    // Serialises the control thread's operations and guards the two width records below.
    std::mutex swap_mutex;
    std::vector<int> published_channels; // widths of the last model handed to the audio thread
    std::vector<int> settled_channels;   // widths the audio thread runs once nothing is staged
};
} // namespace neural::slimmable_wavenet
