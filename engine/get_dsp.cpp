/*
 * Builds a model from either an in-memory record or a parsed JSON file, using a registry that maps
 * architecture names to parser functions. Architectures add themselves through static helper
 * objects, so this code names none of them. Both loaders end in one shared routine that checks the
 * version, reads the optional metadata, lets the parser turn the configuration into a ModelConfig,
 * and has that object create the model from the weights. Failures are reported by exceptions.
 */
#include "get_dsp.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "version.h"

namespace neural
{
// A function-local static is built on first use, so helpers in other source files can register
// during static initialisation in whatever order they run.
ConfigParserRegistry& ConfigParserRegistry::instance()
{
    static ConfigParserRegistry inst;
    return inst;
}

void ConfigParserRegistry::registerParser(const std::string& name, ConfigParserFunction parser)
{
    // Without this test emplace would silently keep the first parser and drop the second.
    if (parsers_.find(name) != parsers_.end())
        throw std::runtime_error("Config parser already registered for: " + name);
    parsers_.emplace(name, std::move(parser));
}

bool ConfigParserRegistry::hasParser(const std::string& name) const
{
    return parsers_.find(name) != parsers_.end();
}

ConfigParserHelper::ConfigParserHelper(const std::string& name, ConfigParserFunction parser)
{
    ConfigParserRegistry::instance().registerParser(name, std::move(parser));
}

namespace
{
// The JSON library converts booleans to numbers silently; a model file must hold real numbers.
double json_number(const nlohmann::json& value)
{
    if (!value.is_number())
        throw nlohmann::json::type_error::create(
            302, std::string("type must be number, but is ") + value.type_name(), &value);
    return value.get<double>();
}

// Checks for an array explicitly, since iterating over a JSON object would quietly walk its
// values. Each element is narrowed from double to float, and list order is kept because the models
// read their weights by position.
std::vector<float> json_weights(const nlohmann::json& value)
{
    if (!value.is_array())
        throw nlohmann::json::type_error::create(
            302, std::string("type must be array, but is ") + value.type_name(), &value);
    std::vector<float> weights;
    weights.reserve(value.size());
    for (const auto& element : value)
        weights.push_back(static_cast<float>(json_number(element)));
    return weights;
}

// Metadata that is not an object, a missing key and an explicit null all mean "not given". A value
// that is present but not a number still throws.
std::optional<double> optional_metadata_number(const nlohmann::json& metadata, const char* key)
{
    if (!metadata.is_object())
        return std::nullopt;
    const auto found = metadata.find(key);
    if (found == metadata.end() || found->is_null())
        return std::nullopt;
    return json_number(*found);
}

// Both loaders, on the parts of a record wherever they are: the file road reads them from the file
// itself rather than copying its configuration (the JSON library's copy recurses once per level).
using Parsers = std::unordered_map<std::string, ConfigParserFunction>;

std::unique_ptr<DSP> build(const Parsers& parsers, const std::string& version, const std::string& architecture,
                           const nlohmann::json& config, const nlohmann::json& metadata, std::vector<float>& weights,
                           const double expected_sample_rate)
{
    verify_config_version(version);

    // Read before the model is built, so a malformed entry fails without the cost of construction.
    std::optional<double> loudness, inputLevel, outputLevel;
    if (!metadata.is_null())
    {
        loudness = optional_metadata_number(metadata, "loudness");
        inputLevel = optional_metadata_number(metadata, "input_level_dbu");
        outputLevel = optional_metadata_number(metadata, "output_level_dbu");
    }

    const auto parser = parsers.find(architecture);
    if (parser == parsers.end())
        throw std::runtime_error("No config parser registered for architecture: " + architecture);

    // A parser that throws leaves the caller's weights untouched; once create is called, the list
    // has been handed over.
    std::unique_ptr<ModelConfig> parsed = parser->second(config, expected_sample_rate);
    std::unique_ptr<DSP> model = parsed->create(std::move(weights), expected_sample_rate);
    // A moved-from vector is only valid-but-unspecified; the record promises an empty list.
    weights.clear();

    if (model)
    {
        // Tests whether a value was given, not what it is, so a loudness of 0 is still recorded.
        // Without one the model's has_loudness stays false.
        if (loudness)
            model->SetLoudness(*loudness);
        if (inputLevel)
            model->SetInputLevel(*inputLevel);
        if (outputLevel)
            model->SetOutputLevel(*outputLevel);
    }
    return model;
}
} // namespace

// Consumes data.weights, which is empty after a successful load, so loading the same record again
// needs the list refilled. The other fields are only read.
std::unique_ptr<DSP> get_dsp(dspData& data, DspLoadOptions)
{
    return build(ConfigParserRegistry::instance().parsers_, data.version, data.architecture, data.config,
                 data.metadata, data.weights, data.expected_sample_rate);
}

std::unique_ptr<DSP> get_dsp(const nlohmann::json& file, DspLoadOptions)
{
    // Checked ahead of the other keys, so an unsupported version is reported as such and not as
    // some missing entry.
    verify_config_version(file.at("version").get<std::string>());

    const nlohmann::json& config = file.at("config");

    if (!file.contains("weights"))
        throw std::runtime_error("Corrupted model file is missing weights.");
    std::vector<float> weights = json_weights(file.at("weights"));

    const std::string version = file.at("version").get<std::string>();
    const std::string architecture = file.at("architecture").get<std::string>();
    // A default-constructed value is null, which build treats as no metadata. It is static so that
    // the reference below can bind to a lasting object; a temporary in that expression would force
    // a copy of the file's metadata.
    static const nlohmann::json no_metadata;
    const nlohmann::json& metadata = file.contains("metadata") ? file.at("metadata") : no_metadata;
    // The fallback of -1.0 matches the initial value of expected_sample_rate in DSP.
    const double expected_sample_rate = file.contains("sample_rate") ? json_number(file.at("sample_rate")) : -1.0;

    return build(ConfigParserRegistry::instance().parsers_, version, architecture, config, metadata, weights,
                 expected_sample_rate);
}
} // namespace neural
