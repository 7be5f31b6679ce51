#pragma once

// Turning a model file (JSON already in memory) into a model object: version check, architecture
// registry, configuration parsing and construction.

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "dsp.h"

namespace neural
{
// One parsed model file.
struct dspData
{
    std::string version;
    std::string architecture;
    nlohmann::json config;
    nlohmann::json metadata;
    std::vector<float> weights;
    double expected_sample_rate = -1.0;
};

// Passed by value to both loaders; it has no members.
struct DspLoadOptions
{
};

// An architecture's parsed configuration; `create` builds the model from the flat weight list.
class ModelConfig
{
public:
    virtual ~ModelConfig() = default;
    virtual std::unique_ptr<DSP> create(std::vector<float> weights, double sampleRate) = 0;
};

// Reads a model file's "config" and its expected sample rate; never returns null.
using ConfigParserFunction =
    std::function<std::unique_ptr<ModelConfig>(const nlohmann::json& config, double sampleRate)>;

class ConfigParserRegistry
{
public:
    static ConfigParserRegistry& instance();

    // Throws std::runtime_error "Config parser already registered for: <name>" for a known name.
    void registerParser(const std::string& name, ConfigParserFunction parser);
    bool hasParser(const std::string& name) const;

private:
    ConfigParserRegistry() = default;

    std::unordered_map<std::string, ConfigParserFunction> parsers_;

    friend std::unique_ptr<DSP> get_dsp(dspData& data, DspLoadOptions options);
    friend std::unique_ptr<DSP> get_dsp(const nlohmann::json& file, DspLoadOptions options);
};

// Each architecture's unit registers its parser through one static instance:
//     static neural::ConfigParserHelper _register("WaveNet", create_config);
class ConfigParserHelper
{
public:
    ConfigParserHelper(const std::string& name, ConfigParserFunction parser);
};

// Builds the model described by a record; the record's weights are moved out (and left empty) once
// a parser has been found.
std::unique_ptr<DSP> get_dsp(dspData& data, DspLoadOptions options = {});

// Builds the model described by a whole model-file object (used for nested models).
std::unique_ptr<DSP> get_dsp(const nlohmann::json& file, DspLoadOptions options = {});
} // namespace neural
