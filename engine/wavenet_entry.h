#pragma once

// The parser of the architecture "WaveNet": it chooses between the slimmable WaveNet, the
// fixed-shape fast path and the generic WaveNet for a configuration.

#include <memory>

#include <nlohmann/json.hpp>

#include "get_dsp.h"

namespace neural::wavenet
{
// Never returns null: one of the three configurations, or an exception.
std::unique_ptr<neural::ModelConfig> create_config(const nlohmann::json& config, double sampleRate);
} // namespace neural::wavenet
