#pragma once

// The architecture "SlimmableContainer": several complete models of one capture, each serving a
// range of a size value from 0 to 1. One submodel, the active one, runs; every model operation is
// forwarded to it. Every embedded capture is a container of two fast-path WaveNets.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "dsp.h"
#include "get_dsp.h"
#include "slimmable_wavenet.h"

namespace neural::container
{
struct Submodel
{
    double max_value = 0.0; // exclusive upper bound of the sizes this submodel serves
    std::unique_ptr<neural::DSP> model;
};

class ContainerConfig : public neural::ModelConfig
{
public:
    ContainerConfig(nlohmann::json config, double sampleRate)
        : config(std::move(config)), sample_rate(sampleRate)
    {
    }
    // Loads every submodel from its own nested model file; `weights` is not read.
    std::unique_ptr<neural::DSP> create(std::vector<float> weights, double sampleRate) override;

    nlohmann::json config;
    double sample_rate;
};

class ContainerModel : public neural::DSP, public neural::SlimmableModel
{
public:
    // Throws std::runtime_error for an empty list, unsorted or too small bounds, a submodel whose
    // sample rate differs from `expected_sample_rate`, or one that is not mono in and mono out.
    ContainerModel(std::vector<Submodel> submodels, double expected_sample_rate);
    ~ContainerModel() override;

    void prewarm() override;
    void process(double** input, double** output, int num_frames) override;
    int GetPrewarmSamples() override;
    void Reset(double sampleRate, int maxBufferSize) override;
    void SetPrewarmOnReset(bool prewarmOnReset) override;

    void SetSlimmableSize(double size) override;
    std::vector<double> GetSlimmableSizeBreakpoints() const override;

private:
    neural::DSP& active_() { return *submodels[active_index.load()].model; }

    std::vector<Submodel> submodels;
    std::atomic<std::size_t> active_index{0};
    std::mutex submodel_mutex;
};

// Parser of "SlimmableContainer": keeps a copy of the configuration; `create` does the checking.
std::unique_ptr<neural::ModelConfig> create_config(const nlohmann::json& config, double sampleRate);
} // namespace neural::container
