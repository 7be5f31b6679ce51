/*
 * Chooses which configuration type a "WaveNet" JSON becomes and hands that choice to the engine's
 * parser registration through a static object.
 */
#include "wavenet_entry.h"

#include <stdexcept>
#include <string>

#include "a2_fast.h"
#include "checked.h"
#include "slimmable_wavenet.h"
#include "wavenet_params.h"

namespace neural::wavenet
{
namespace
{
constexpr const char* kSliceChannelsUniform = "slice_channels_uniform";

// The first layer array that names a slimming method decides; one without a method does not count.
bool asks_for_slimming(const nlohmann::json& config)
{
    // Malformed structure counts as no request for slimming here, so the parser chosen later
    // reports it.
    if (!config.is_object())
        return false;
    const auto layers = config.find("layers");
    if (layers == config.end() || !layers->is_array())
        return false;
    for (const nlohmann::json& layer_array : *layers)
    {
        if (!layer_array.is_object())
            continue;
        const auto slimmable = layer_array.find("slimmable");
        if (slimmable == layer_array.end() || !slimmable->is_object())
            continue;
        // An absent method reads as empty and the scan moves on; a method that is not a string
        // throws the JSON library's type error.
        const std::string method = slimmable->value("method", std::string());
        if (method.empty())
            continue;
        if (method != kSliceChannelsUniform)
            throw std::runtime_error("SlimmableWavenet: unsupported slimmable method '" + method + "'");
        return true;
    }
    return false;
}
} // namespace

std::unique_ptr<neural::ModelConfig> create_config(const nlohmann::json& config, double sampleRate)
{
    // Slimming is tested before the fast path, so a configuration that asks for it gets the
    // slimmable type even if its shape would also fit the fast one.
    if (asks_for_slimming(config))
    {
        checked::require_nesting(config, "SlimmableWavenet");
        return std::make_unique<neural::slimmable_wavenet::SlimmableWavenetConfig>(config, sampleRate);
    }
    if (a2_fast::is_a2_shape(config, nullptr))
        return a2_fast::create_a2_fast_config(config);
    return std::make_unique<WaveNetConfig>(parse_config_json(config, sampleRate));
}

namespace
{
// Constructed during static initialisation, so no explicit call is needed.
const neural::ConfigParserHelper register_wavenet("WaveNet", create_config);
} // namespace
} // namespace neural::wavenet
