/*
 * Turns a WaveNet's JSON into a range-checked WaveNetConfig. parse_config_json loads the optional
 * condition model, has parse_layer_array read each layer array, then reads the model-wide values
 * and finally the post-stack head, which depends on the last array's head size. Within an array
 * the fields are read in a fixed order, then their ranges are checked together, and the
 * LayerArrayParams constructor makes sure that the per-layer lists agree in length.
 * LayerParams::from_array relies on that agreement when it picks one layer's values out of the
 * lists. Failures leave as exceptions, so a caller never gets a half-filled result.
 */
#include "wavenet_params.h"

#include "checked.h"

#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace neural::wavenet
{
namespace
{
using activations::ActivationConfig;
using activations::ActivationType;
using nlohmann::json;

// Sets the type alone; the other fields keep the defaults of ActivationConfig.
ActivationConfig make_activation(const ActivationType type)
{
    ActivationConfig config;
    config.type = type;
    return config;
}

// Non-gated layers carry this secondary; it is never applied.
ActivationConfig default_secondary() { return make_activation(ActivationType::Tanh); }
// The secondary of a gated or blended layer whose configuration names none.
ActivationConfig sigmoid_secondary() { return make_activation(ActivationType::Sigmoid); }

// The match is exact and case-sensitive, so "Gated" is refused.
GatingMode parse_gating_mode(const std::string& text)
{
    if (text == "none")
        return GatingMode::NONE;
    if (text == "gated")
        return GatingMode::GATED;
    if (text == "blended")
        return GatingMode::BLENDED;
    throw std::runtime_error("Invalid gating_mode: " + text);
}

// The suffix brings its own punctuation: index 2 with ": channels" gives "Layer array 2:
// channels". Indices count from zero.
std::string layer_array_error(const std::size_t index, const std::string& suffix)
{
    return "Layer array " + std::to_string(index) + suffix;
}

// "Layer array i: name", the field a message about one of the array's values names.
std::string layer_field(const std::size_t index, const std::string& name)
{
    return layer_array_error(index, ": " + name);
}

// Absent or false: inactive. Any other value must be an object (the JSON library refuses the rest).
_FiLMParams parse_film(const std::size_t index, const json& layer, const char* key)
{
    const auto found = layer.find(key);
    if (found == layer.end() || *found == false)
        return _FiLMParams{false, false, 1};
    // An object switches the modulation on unless it says otherwise: an empty object yields
    // active, with shift, and one group. The group count is only read here; its range is checked
    // later, and only for active entries.
    _FiLMParams film;
    film.active = found->value("active", true);
    film.shift = found->value("shift", true);
    film.groups = checked::value_int(*found, "groups", 1, layer_field(index, std::string(key) + ".groups"));
    return film;
}

// Sizes below 1 would build empty matrices, divide by zero groups or read history that is not there.
// Sizes above checked::kMaxSize could only come with an absurd weight list; refused before any
// arithmetic or allocation is done with them.
void require_positive(const std::size_t index, const char* name, const int value)
{
    // Too small a value is caught first so that it gets this message; the shared size check then
    // deals with the upper limit.
    if (value < 1)
        throw std::runtime_error(layer_array_error(index, std::string(": ") + name + " must be >= 1"));
    checked::require_size(value, layer_field(index, name));
}

void require_positive_entries(const std::size_t index, const char* name, const std::vector<int>& values)
{
    // The lower bound is checked over the whole list before any upper bound, so a list with an
    // oversized first entry and a 0 in second place is refused for the 0.
    for (const int value : values)
        if (value < 1)
            throw std::runtime_error(layer_array_error(index, std::string(": ") + name + " entries must be >= 1"));
    for (std::size_t k = 0; k < values.size(); ++k)
        checked::require_size(values[k], layer_field(index, std::string(name) + " entry " + std::to_string(k)));
}

// A dilation of 0 lets every tap read the current frame; a negative one would read frames not yet
// there. The frames a layer reaches back (dilation x (kernel size - 1)) bound its input history.
void require_dilations(const std::size_t index, const int channels, const std::vector<int>& dilations,
                       const std::vector<int>& kernel_sizes)
{
    // Both lists are indexed with the same k, so they must be equally long. parse_layer_array has
    // compared kernel_sizes with the dilations count by the time this runs.
    for (std::size_t k = 0; k < dilations.size(); ++k)
    {
        const std::string field = layer_field(index, "dilations entry " + std::to_string(k));
        if (dilations[k] < 0)
            throw std::runtime_error(field + " must not be negative, got " + std::to_string(dilations[k]));
        // Each kernel entry must already be known to be at least 1, or the reach would turn
        // negative. For example, dilation 512 with kernel size 3 reaches back 512 x 2 = 1024
        // frames, and 2048 is passed on; with kernel size 1 the reach is 0 whatever the dilation.
        // The product is formed in checked::Count rather than int because a dilation has no upper
        // bound before this point.
        const checked::Count lookback = checked::Count(dilations[k]) * checked::Count(kernel_sizes[k] - 1);
        checked::require_history(channels, 2 * lookback.value(), field);
    }
}

// Runs once all fields of an array have been read. The order of the checks decides which message a
// configuration with several bad sizes gets, and it matters for the arithmetic too: channels and
// kernel_sizes must pass before require_dilations computes with them.
void require_positive_sizes(const std::size_t index, const int input_size, const int condition_size,
                            const int channels, const int bottleneck, const int groups_input,
                            const int groups_input_mixin, const Layer1x1Params& layer1x1,
                            const Head1x1Params& head1x1, const std::vector<int>& kernel_sizes,
                            const std::vector<int>& dilations, const std::vector<_FiLMParams>& films)
{
    require_positive(index, "input_size", input_size);
    require_positive(index, "condition_size", condition_size);
    require_positive(index, "channels", channels);
    // A bottleneck of 0 is the layer's to judge (an empty layer with layer1x1, refused without it or
    // gated); a negative one would be a negative matrix dimension.
    checked::require_size(bottleneck, layer_field(index, "bottleneck"), 0);
    require_positive(index, "groups_input", groups_input);
    require_positive(index, "groups_input_mixin", groups_input_mixin);
    // The group count of an inactive layer1x1 is not checked, so a configuration may switch the
    // block off and leave any integer there. The same holds for head1x1 and the FiLM entries
    // below.
    if (layer1x1.active)
        require_positive(index, "layer1x1.groups", layer1x1.groups);
    if (head1x1.active)
    {
        require_positive(index, "head1x1.out_channels", head1x1.out_channels);
        require_positive(index, "head1x1.groups", head1x1.groups);
    }
    // Must stay ahead of require_dilations, which subtracts 1 from each kernel size.
    require_positive_entries(index, "kernel_sizes", kernel_sizes);
    require_dilations(index, channels, dilations, kernel_sizes);
    // The message names the layer array but not which of the eight entries is at fault.
    for (const auto& film : films)
        if (film.active)
            require_positive(index, "FiLM groups", film.groups);
}

// Takes its own copy of the entry because the non-const operator[] used below inserts a null for a
// missing key. The caller's JSON stays unchanged, and a missing key turns into a null that can be
// refused by type, whereas operator[] on a const object requires the key to exist.
LayerArrayParams parse_layer_array(const std::size_t i, json layer)
{
    // a. A non-object entry fails here with the JSON library's type error.
    const auto field = [i](const std::string& name) { return layer_field(i, name); };
    const int groups_input = checked::value_int(layer, "groups_input", 1, field("groups_input"));
    const int groups_input_mixin = checked::value_int(layer, "groups_input_mixin", 1, field("groups_input_mixin"));
    // b, c.
    const int channels = checked::get_int(layer["channels"], field("channels"));
    // Without its own value the bottleneck is as wide as the layer, so channels must be read
    // first: channels 16 and no "bottleneck" gives 16.
    const int bottleneck =
        layer.contains("bottleneck") ? checked::get_int(layer["bottleneck"], field("bottleneck")) : channels;
    // d.
    Layer1x1Params layer1x1_params{true, 1};
    // Absent, the block is active with one group. Once the key is present it has to be spelled
    // out: a missing "active" reads as null, and get<bool> refuses it rather than falling back to
    // the default.
    if (layer.contains("layer1x1"))
    {
        json& value = layer["layer1x1"];
        layer1x1_params.active = value["active"].get<bool>();
        layer1x1_params.groups = checked::get_int(value["groups"], field("layer1x1.groups"));
    }
    // e.
    const int input_size = checked::get_int(layer["input_size"], field("input_size"));
    const int condition_size = checked::get_int(layer["condition_size"], field("condition_size"));
    // f. The array's head, modern or legacy form.
    int head_size = 0;
    int head_kernel_size = 1;
    bool head_bias = false;
    // An explicit null counts as absent, so such an array has to supply the legacy keys instead.
    if (layer.contains("head") && !layer["head"].is_null())
    {
        const json& head = layer["head"];
        if (!head.is_object())
            throw std::runtime_error(layer_array_error(i, ": 'head' must be a JSON object"));
        // The head is a const reference here, so its keys are read with at(), which throws for a
        // missing key instead of inserting a null.
        head_size = checked::get_int(head.at("out_channels"), field("head.out_channels"));
        head_kernel_size = checked::get_int(head.at("kernel_size"), field("head.kernel_size"));
        head_bias = head.at("bias").get<bool>();
        if (head_kernel_size < 1)
            throw std::runtime_error(layer_array_error(i, ": head.kernel_size must be >= 1"));
        checked::require_size(head_kernel_size, field("head.kernel_size"));
    }
    else
    {
        // The message names both forms, because at this point neither a usable "head" nor the
        // legacy size was found.
        if (!layer.contains("head_size"))
            throw std::runtime_error(layer_array_error(
                i, ": expected 'head' object with out_channels, kernel_size, and bias, or legacy 'head_size' and "
                   "'head_bias'"));
        head_size = checked::get_int(layer["head_size"], field("head_size"));
        head_bias = layer.at("head_bias").get<bool>();
        // The legacy form has no key for the kernel, so its head looks at one frame at a time.
        head_kernel_size = 1;
    }
    // The last array's head size is the model's output count, which the model refuses below 1; any
    // other array's is the next array's channel count, refused there.
    checked::require_size(head_size, field("head_size"), std::numeric_limits<int>::min());
    // g. The number of layers is the size of the "dilations" value itself.
    const std::size_t n = layer.contains("dilations") ? layer["dilations"].size() : 0;
    // h.
    std::vector<int> kernel_sizes;
    // Exactly one of the two spellings must be present. The plural form gives one entry per layer
    // and must match the number of dilations; the singular form is repeated, so kernel_size 3 with
    // four dilations becomes 3, 3, 3, 3.
    const bool has_kernel_size = layer.contains("kernel_size");
    const bool has_kernel_sizes = layer.contains("kernel_sizes");
    if (has_kernel_size && has_kernel_sizes)
        throw std::runtime_error(
            layer_array_error(i, ": only one of kernel_size (int) or kernel_sizes (array) may be provided"));
    if (has_kernel_sizes)
    {
        const json& values = layer["kernel_sizes"];
        if (!values.is_array())
            throw std::runtime_error(layer_array_error(i, ": kernel_sizes must be an array"));
        kernel_sizes = checked::get_int_list(values, field("kernel_sizes"));
        // This equality is what lets later code use one index for a layer's kernel size and its
        // dilation.
        if (kernel_sizes.size() != n)
            throw std::runtime_error(layer_array_error(i, ": kernel_sizes array size (" +
                                                              std::to_string(kernel_sizes.size()) +
                                                              ") must match dilations size (" + std::to_string(n) + ")"));
    }
    else if (has_kernel_size)
        kernel_sizes.assign(n, checked::get_int(layer["kernel_size"], field("kernel_size")));
    else
        throw std::runtime_error(
            layer_array_error(i, ": either kernel_size (int) or kernel_sizes (array) must be provided"));
    // i. A missing "activation" reads as null, which the activation reader refuses.
    std::vector<ActivationConfig> activation_configs;
    const json& activation = layer["activation"];
    if (activation.is_array())
    {
        // Entry k belongs to layer k. The entries are parsed before the list's length is compared,
        // so an unreadable activation is reported ahead of a wrong count.
        for (const auto& entry : activation)
            activation_configs.push_back(ActivationConfig::from_json(entry));
        if (activation_configs.size() != n)
            throw std::runtime_error(layer_array_error(i, ": activation array size (" +
                                                              std::to_string(activation_configs.size()) +
                                                              ") must match dilations size (" + std::to_string(n) + ")"));
    }
    else
        activation_configs.assign(n, ActivationConfig::from_json(activation));
    // j. Gating modes and their secondary activations.
    std::vector<GatingMode> gating_modes;
    // Filled in step with gating_modes on every path below, so the two lists end equally long.
    // "gating_mode" takes precedence: if it is present, the older "gated" flag is not read at all.
    std::vector<ActivationConfig> secondary_activation_configs;
    const bool has_secondary = layer.contains("secondary_activation");
    if (layer.contains("gating_mode"))
    {
        const json& modes = layer["gating_mode"];
        if (modes.is_array())
        {
            // Walks the list by its own length and compares that with the number of layers
            // afterwards, so an unknown mode name is reported before a wrong count.
            for (std::size_t k = 0; k < modes.size(); ++k)
            {
                const GatingMode mode = parse_gating_mode(modes[k].get<std::string>());
                gating_modes.push_back(mode);
                // An ungated layer takes the placeholder even if the configuration lists a
                // secondary for it; that entry is not parsed.
                if (mode == GatingMode::NONE)
                    secondary_activation_configs.push_back(default_secondary());
                else if (!has_secondary)
                    secondary_activation_configs.push_back(sigmoid_secondary());
                else
                {
                    const json& secondary = layer["secondary_activation"];
                    // An array is indexed by layer, not by gated layer. With modes none, gated,
                    // the second layer reads entry 1, so at least two entries are needed. A single
                    // value instead serves every gated or blended layer.
                    if (secondary.is_array())
                    {
                        if (secondary.size() < k + 1)
                            throw std::runtime_error(layer_array_error(
                                i, ": secondary_activation array size must be at least " + std::to_string(k + 1)));
                        secondary_activation_configs.push_back(ActivationConfig::from_json(secondary[k]));
                    }
                    else
                        secondary_activation_configs.push_back(ActivationConfig::from_json(secondary));
                }
            }
            if (gating_modes.size() != n)
                throw std::runtime_error(layer_array_error(i, ": gating_mode array size (" +
                                                                  std::to_string(gating_modes.size()) +
                                                                  ") must match dilations size (" + std::to_string(n) +
                                                                  ")"));
            // The check in the loop only reaches as far as the last layer that needs a secondary.
            // Modes gated, none with a single secondary pass there and are refused here, because 1
            // differs from 2.
            if (has_secondary && layer["secondary_activation"].is_array() && layer["secondary_activation"].size() != n)
                throw std::runtime_error(layer_array_error(i, ": secondary_activation array size (" +
                                                                  std::to_string(layer["secondary_activation"].size()) +
                                                                  ") must match dilations size (" + std::to_string(n) +
                                                                  ")"));
        }
        else
        {
            // One mode for all layers: the mode and its secondary are worked out once and then
            // copied n times.
            const GatingMode mode = parse_gating_mode(modes.get<std::string>());
            ActivationConfig secondary = default_secondary();
            // With mode "none" the secondary in the configuration is not even read, so its
            // contents cannot cause an error.
            if (mode != GatingMode::NONE)
                secondary = has_secondary ? ActivationConfig::from_json(layer["secondary_activation"])
                                          : sigmoid_secondary();
            gating_modes.assign(n, mode);
            secondary_activation_configs.assign(n, secondary);
        }
    }
    else if (layer.contains("gated"))
    {
        // On this older path the secondary depends on the flag alone; a "secondary_activation" key
        // is not consulted.
        const bool gated = layer["gated"].get<bool>();
        gating_modes.assign(n, gated ? GatingMode::GATED : GatingMode::NONE);
        secondary_activation_configs.assign(n, gated ? sigmoid_secondary() : default_secondary());
    }
    else
    {
        gating_modes.assign(n, GatingMode::NONE);
        secondary_activation_configs.assign(n, default_secondary());
    }
    // k.
    Head1x1Params head1x1_params{false, channels, 1};
    if (layer.contains("head1x1"))
    {
        // Without the key the block is inactive, as wide as the layer and with one group. With it,
        // all three values are read even when "active" is false, though their ranges are then not
        // checked.
        json& value = layer["head1x1"];
        head1x1_params.active = value["active"].get<bool>();
        head1x1_params.out_channels = checked::get_int(value["out_channels"], field("head1x1.out_channels"));
        head1x1_params.groups = checked::get_int(value["groups"], field("head1x1.groups"));
    }
    // l.
    const _FiLMParams conv_pre_film = parse_film(i, layer, "conv_pre_film");
    const _FiLMParams conv_post_film = parse_film(i, layer, "conv_post_film");
    const _FiLMParams input_mixin_pre_film = parse_film(i, layer, "input_mixin_pre_film");
    const _FiLMParams input_mixin_post_film = parse_film(i, layer, "input_mixin_post_film");
    const _FiLMParams activation_pre_film = parse_film(i, layer, "activation_pre_film");
    const _FiLMParams activation_post_film = parse_film(i, layer, "activation_post_film");
    const _FiLMParams layer1x1_post_film = parse_film(i, layer, "layer1x1_post_film");
    const _FiLMParams head1x1_post_film = parse_film(i, layer, "head1x1_post_film");
    // m.
    if (layer1x1_post_film.active && !layer1x1_params.active)
        throw std::runtime_error(layer_array_error(i, ": layer1x1_post_film cannot be active when layer1x1.active is false"));
    // n. Anything but an array (a missing key included) is the JSON library's type error.
    std::vector<int> dilations = checked::get_int_list(layer["dilations"], field("dilations"));

    // Comes after all reading and before construction, so out-of-range sizes are reported with the
    // array's index. At this point kernel_sizes and dilations have the same length, which the
    // dilation check needs.
    require_positive_sizes(i, input_size, condition_size, channels, bottleneck, groups_input,
                           groups_input_mixin, layer1x1_params, head1x1_params, kernel_sizes, dilations,
                           {conv_pre_film, conv_post_film, input_mixin_pre_film, input_mixin_post_film,
                            activation_pre_film, activation_post_film, layer1x1_post_film, head1x1_post_film});
    // o.
    return LayerArrayParams(input_size, condition_size, head_size, head_kernel_size, channels, bottleneck,
                            std::move(kernel_sizes), std::move(dilations), std::move(activation_configs),
                            std::move(gating_modes), head_bias, groups_input, groups_input_mixin, layer1x1_params,
                            head1x1_params, std::move(secondary_activation_configs), conv_pre_film, conv_post_film,
                            input_mixin_pre_film, input_mixin_post_film, activation_pre_film, activation_post_film,
                            layer1x1_post_film, head1x1_post_film);
}

std::string sample_rate_mismatch(const double condition_rate, const double wavenet_rate)
{
    // A stream prints a rate compactly: 48000 appears as "48000", where std::to_string would give
    // "48000.000000".
    std::ostringstream message;
    message << "Condition DSP expected sample rate (" << condition_rate
            << ") doesn't match WaveNet expected sample rate (" << wavenet_rate << "!\n";
    return message.str();
}
} // namespace

// Stores the values and then enforces one invariant: there is at least one layer, and the five
// per-layer lists are equally long. It applies to callers that build the parameters directly as
// well as to the JSON path. Sizes such as channels or groups are not checked here, apart from
// head_kernel_size; the JSON path does that in require_positive_sizes.
LayerArrayParams::LayerArrayParams(
    const int input_size, const int condition_size, const int head_size, const int head_kernel_size,
    const int channels, const int bottleneck, std::vector<int> kernel_sizes, std::vector<int> dilations,
    std::vector<activations::ActivationConfig> activation_configs, std::vector<GatingMode> gating_modes,
    const bool head_bias, const int groups_input, const int groups_input_mixin, const Layer1x1Params layer1x1_params,
    const Head1x1Params head1x1_params, std::vector<activations::ActivationConfig> secondary_activation_configs,
    const _FiLMParams conv_pre_film_params, const _FiLMParams conv_post_film_params,
    const _FiLMParams input_mixin_pre_film_params, const _FiLMParams input_mixin_post_film_params,
    const _FiLMParams activation_pre_film_params, const _FiLMParams activation_post_film_params,
    const _FiLMParams layer1x1_post_film_params, const _FiLMParams head1x1_post_film_params)
    : input_size(input_size)
    , condition_size(condition_size)
    , head_size(head_size)
    , head_kernel_size(head_kernel_size)
    , channels(channels)
    , bottleneck(bottleneck)
    , kernel_sizes(std::move(kernel_sizes))
    , dilations(std::move(dilations))
    , activation_configs(std::move(activation_configs))
    , gating_modes(std::move(gating_modes))
    , head_bias(head_bias)
    , groups_input(groups_input)
    , groups_input_mixin(groups_input_mixin)
    , layer1x1_params(layer1x1_params)
    , head1x1_params(head1x1_params)
    , secondary_activation_configs(std::move(secondary_activation_configs))
    , conv_pre_film_params(conv_pre_film_params)
    , conv_post_film_params(conv_post_film_params)
    , input_mixin_pre_film_params(input_mixin_pre_film_params)
    , input_mixin_post_film_params(input_mixin_post_film_params)
    , activation_pre_film_params(activation_pre_film_params)
    , activation_post_film_params(activation_post_film_params)
    , layer1x1_post_film_params(layer1x1_post_film_params)
    , head1x1_post_film_params(head1x1_post_film_params)
{
    // The lists must be read through this->. The unqualified names mean the constructor's
    // parameters, which the initialisers above have already moved from.
    const std::string d = std::to_string(this->dilations.size());
    if (head_kernel_size < 1)
        throw std::invalid_argument("LayerArrayParams: head_kernel_size must be >= 1");
    // An empty "dilations" array combined with a single kernel_size gets as far as this: n is 0,
    // the kernel size is repeated zero times and the range checks have nothing to visit. Together
    // with the next comparison this also rules out an empty dilations list.
    if (this->kernel_sizes.empty())
        throw std::invalid_argument("LayerArrayParams: kernel_sizes must not be empty");
    if (this->kernel_sizes.size() != this->dilations.size())
        throw std::invalid_argument("LayerArrayParams: dilations size (" + d + ") must match kernel_sizes size (" +
                                    std::to_string(this->kernel_sizes.size()) + ")");
    if (this->activation_configs.size() != this->dilations.size())
        throw std::invalid_argument("LayerArrayParams: dilations size (" + d + ") must match activation_configs size (" +
                                    std::to_string(this->activation_configs.size()) + ")");
    if (this->gating_modes.size() != this->dilations.size())
        throw std::invalid_argument("LayerArrayParams: dilations size (" + d + ") must match gating_modes size (" +
                                    std::to_string(this->gating_modes.size()) + ")");
    if (this->secondary_activation_configs.size() != this->dilations.size())
        throw std::invalid_argument("LayerArrayParams: dilations size (" + d +
                                    ") must match secondary_activation_configs size (" +
                                    std::to_string(this->secondary_activation_configs.size()) + ")");
}

// The index must lie between 0 and the number of dilations minus 1, as operator[] on a vector does
// no bounds check. The constructor's equal-length rule makes one valid index good for all five
// lists. With dilations 1, 2, 4, index 2 yields dilation 4 along with the third kernel size,
// activation, mode and secondary. The remaining values are shared by all layers of the array, and
// the array's input size and head settings are not passed down.
LayerParams LayerParams::from_array(const LayerArrayParams& array, const int index)
{
    LayerParams params;
    params.condition_size = array.condition_size;
    params.channels = array.channels;
    params.bottleneck = array.bottleneck;
    params.kernel_size = array.kernel_sizes[index];
    params.dilation = array.dilations[index];
    params.activation_config = array.activation_configs[index];
    params.gating_mode = array.gating_modes[index];
    params.groups_input = array.groups_input;
    params.groups_input_mixin = array.groups_input_mixin;
    params.layer1x1_params = array.layer1x1_params;
    params.head1x1_params = array.head1x1_params;
    params.secondary_activation_config = array.secondary_activation_configs[index];
    params.conv_pre_film_params = array.conv_pre_film_params;
    params.conv_post_film_params = array.conv_post_film_params;
    params.input_mixin_pre_film_params = array.input_mixin_pre_film_params;
    params.input_mixin_post_film_params = array.input_mixin_post_film_params;
    params.activation_pre_film_params = array.activation_pre_film_params;
    params.activation_post_film_params = array.activation_post_film_params;
    params.layer1x1_post_film_params = array.layer1x1_post_film_params;
    params.head1x1_post_film_params = array.head1x1_post_film_params;
    return params;
}

// Steps run in the numbered order, and the first failure ends the parse. The sample rate serves
// only to check the condition model; it is not stored in the result.
WaveNetConfig parse_config_json(const nlohmann::json& config, const double sampleRate)
{
    WaveNetConfig result;

    // 1. The condition model is loaded first and must run at the WaveNet's rate.
    if (config.contains("condition_dsp") && !config.at("condition_dsp").is_null())
    {
        // The condition model is a complete model configuration of its own and goes through the
        // general loader.
        result.condition_dsp = get_dsp(config.at("condition_dsp"));
        const double condition_rate = result.condition_dsp->GetExpectedSampleRate();
        // The comparison is exact, with no tolerance and no exception for an unset rate: 48000
        // against -1 is refused. Two rates of -1 match, and a NaN on either side is refused
        // because it equals nothing.
        if (!(condition_rate == sampleRate))
            throw std::runtime_error(sample_rate_mismatch(condition_rate, sampleRate));
    }

    // 2. Layer arrays.
    if (config.contains("layers"))
    {
        // A null here has size 0, so it yields no arrays and is refused in step 6, just like a
        // missing key.
        const json& layers = config.at("layers");
        for (std::size_t i = 0; i < layers.size(); ++i)
        {
            // Each entry is read from a copy of its own.
            const json& entry = layers[i];
            // Depth is checked before parse_layer_array takes its copy, because copying a JSON
            // value recurses through its nested levels and a deep enough entry could exhaust the
            // stack.
            checked::require_nesting(entry, layer_array_error(i, ""));
            result.layer_array_params.push_back(parse_layer_array(i, entry));
        }
    }

    // 3 to 5.
    result.with_head = config.contains("head") && !config.at("head").is_null();
    // Required: at() throws if it is missing. As it is read before the layer count is tested, a
    // configuration lacking both is refused for the scale.
    result.head_scale = config.at("head_scale").get<float>();
    result.in_channels = checked::value_int(config, "in_channels", 1, "WaveNet config: in_channels");

    // 6.
    if (result.layer_array_params.empty())
        throw std::runtime_error("WaveNet config requires at least one layer array");
    // Below 1 the model refuses it ("Channel counts must be positive").
    checked::require_size(result.in_channels, "WaveNet config: in_channels", std::numeric_limits<int>::min());

    // 7. Post-stack head.
    if (result.with_head)
    {
        const json& head = config.at("head");
        // Safe to take from back() only because step 6 has refused an empty list. The post-stack
        // head consumes the last array's head output, so this is its input width.
        const int last_head_size = result.layer_array_params.back().head_size;
        // The configured input width is optional and serves as a cross-check only. With a last
        // head size of 8, an "in_channels" of 8, null or no key at all gives the same result,
        // while 4 is refused.
        if (head.contains("in_channels") && !head.at("in_channels").is_null())
        {
            const int in_channels = checked::get_int(head.at("in_channels"), "WaveNet config: head.in_channels");
            if (in_channels != last_head_size)
                throw std::runtime_error("WaveNet config: head.in_channels (" + std::to_string(in_channels) +
                                         ") must equal last layer's head_size (" + std::to_string(last_head_size) +
                                         ")");
        }
        HeadParams params;
        params.in_channels = last_head_size;
        // The key must be present even with a single convolution, where its value goes unused;
        // only the range checks below depend on the number of convolutions.
        params.channels = checked::get_int(head.at("channels"), "WaveNet config: head.channels");
        params.out_channels = checked::get_int(head.at("out_channels"), "WaveNet config: head.out_channels");
        params.kernel_sizes = checked::get_int_list(head.at("kernel_sizes"), "WaveNet config: head.kernel_sizes");
        params.activation = activations::ActivationConfig::from_json(head.at("activation"));
        if (params.kernel_sizes.empty())
            throw std::runtime_error("WaveNet config: head.kernel_sizes must be non-empty");
        // With a single convolution "channels" is never used. The output count below 1 and kernel
        // entries below 1 are the model's to refuse, with its own messages.
        if (params.kernel_sizes.size() > 1 && params.channels < 1)
            throw std::runtime_error("WaveNet config: head.channels must be >= 1");
        if (params.kernel_sizes.size() > 1)
            checked::require_size(params.channels, "WaveNet config: head.channels");
        // With the lowest int as its lower bound, this call leaves zero and negative counts to the
        // model and tests the upper limit alone.
        checked::require_size(params.out_channels, "WaveNet config: head.out_channels",
                              std::numeric_limits<int>::min());
        for (std::size_t k = 0; k < params.kernel_sizes.size(); ++k)
            checked::require_size(params.kernel_sizes[k],
                                  "WaveNet config: head.kernel_sizes entry " + std::to_string(k),
                                  std::numeric_limits<int>::min());
        // Set only together with with_head, so code that reads this field should test that flag
        // first.
        result.post_stack_head = std::move(params);
    }
    return result;
}
} // namespace neural::wavenet
