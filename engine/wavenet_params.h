#pragma once

// Parameter records of a WaveNet and the reader of a "WaveNet" model file's "config" object.
// A WaveNet is a chain of layer arrays; each array rechannels its input, runs one dilated layer per
// entry of "dilations" and sums the layers' contributions into a head convolution. An optional
// post-stack head and an optional condition model (a nested model file) complete it.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "activations.h"
#include "dsp.h"
#include "get_dsp.h"

namespace neural::wavenet
{
enum class GatingMode : std::int32_t
{
    NONE = 0,
    GATED = 1,
    BLENDED = 2,
};

// One feature-wise modulation point of a layer.
struct _FiLMParams
{
    bool active = false;
    bool shift = false;
    int groups = 1;
};

// The residual pointwise convolution of each layer.
struct Layer1x1Params
{
    bool active = true;
    int groups = 1;
};

// The pointwise convolution into the head path of each layer.
struct Head1x1Params
{
    bool active = false;
    int out_channels = 0;
    int groups = 1;
};

// The post-stack head that may follow the last layer array.
struct HeadParams
{
    int in_channels = 0; // always the last layer array's head_size
    int channels = 0;
    int out_channels = 0;
    std::vector<int> kernel_sizes; // one convolution per entry; never empty
    activations::ActivationConfig activation;
};

// One layer array. The per-layer lists all hold one entry per layer.
struct LayerArrayParams
{
    // Copies everything, then validates the list lengths (std::invalid_argument "LayerArrayParams: ...").
    LayerArrayParams(int input_size, int condition_size, int head_size, int head_kernel_size, int channels,
                     int bottleneck, std::vector<int> kernel_sizes, std::vector<int> dilations,
                     std::vector<activations::ActivationConfig> activation_configs,
                     std::vector<GatingMode> gating_modes, bool head_bias, int groups_input,
                     int groups_input_mixin, Layer1x1Params layer1x1_params, Head1x1Params head1x1_params,
                     std::vector<activations::ActivationConfig> secondary_activation_configs,
                     _FiLMParams conv_pre_film_params, _FiLMParams conv_post_film_params,
                     _FiLMParams input_mixin_pre_film_params, _FiLMParams input_mixin_post_film_params,
                     _FiLMParams activation_pre_film_params, _FiLMParams activation_post_film_params,
                     _FiLMParams layer1x1_post_film_params, _FiLMParams head1x1_post_film_params);

    int input_size;
    int condition_size;
    int head_size;
    int head_kernel_size;
    int channels;
    int bottleneck;
    std::vector<int> kernel_sizes;
    std::vector<int> dilations;
    std::vector<activations::ActivationConfig> activation_configs;
    std::vector<GatingMode> gating_modes;
    bool head_bias;
    int groups_input;
    int groups_input_mixin;
    Layer1x1Params layer1x1_params;
    Head1x1Params head1x1_params;
    std::vector<activations::ActivationConfig> secondary_activation_configs;
    _FiLMParams conv_pre_film_params;
    _FiLMParams conv_post_film_params;
    _FiLMParams input_mixin_pre_film_params;
    _FiLMParams input_mixin_post_film_params;
    _FiLMParams activation_pre_film_params;
    _FiLMParams activation_post_film_params;
    _FiLMParams layer1x1_post_film_params;
    _FiLMParams head1x1_post_film_params;

    // Number of layers (entries of `dilations`).
    int num_layers() const { return static_cast<int>(dilations.size()); }
};

// One layer, cut out of its array's parameters for the layer's index.
struct LayerParams
{
    int condition_size = 0;
    int channels = 0;
    int bottleneck = 0;
    int kernel_size = 0;
    int dilation = 1;
    activations::ActivationConfig activation_config;
    GatingMode gating_mode = GatingMode::NONE;
    int groups_input = 1;
    int groups_input_mixin = 1;
    Layer1x1Params layer1x1_params;
    Head1x1Params head1x1_params;
    activations::ActivationConfig secondary_activation_config;
    _FiLMParams conv_pre_film_params;
    _FiLMParams conv_post_film_params;
    _FiLMParams input_mixin_pre_film_params;
    _FiLMParams input_mixin_post_film_params;
    _FiLMParams activation_pre_film_params;
    _FiLMParams activation_post_film_params;
    _FiLMParams layer1x1_post_film_params;
    _FiLMParams head1x1_post_film_params;

    // The parameters of layer `index` of `array`.
    static LayerParams from_array(const LayerArrayParams& array, int index);
};

// A parsed "WaveNet" configuration; `create` (engine/model.cpp) builds the generic WaveNet from it.
// The head parameters and the condition model are moved into the model, so one configuration
// builds one model.
class WaveNetConfig : public ModelConfig
{
public:
    WaveNetConfig() = default;
    WaveNetConfig(WaveNetConfig&&) = default;
    WaveNetConfig& operator=(WaveNetConfig&&) = default;
    ~WaveNetConfig() override = default;

    std::unique_ptr<DSP> create(std::vector<float> weights, double sampleRate) override;

    int in_channels = 1;
    std::vector<LayerArrayParams> layer_array_params;
    float head_scale = 1.0f;
    bool with_head = false;
    std::optional<HeadParams> post_stack_head;
    std::unique_ptr<DSP> condition_dsp;
};

// Reads a "WaveNet" config object. `sampleRate` is the WaveNet's own expected rate (-1 when its file
// gives none); it is only compared with the condition model's. Throws std::runtime_error,
// std::invalid_argument or the JSON library's errors; nothing is caught.
WaveNetConfig parse_config_json(const nlohmann::json& config, double sampleRate);
} // namespace neural::wavenet
