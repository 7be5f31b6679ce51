#pragma once

// The WaveNet fast path: one hand-tuned network for the single fixed shape that every embedded
// capture uses (one layer array of 23 dilated layers, 3 or 8 channels, LeakyReLU, head kernel 16).
// Other units reach it only through the shape test and the factory below; the model classes live
// in the source unit.

#include <array>
#include <memory>

#include <nlohmann/json.hpp>

#include "get_dsp.h"

namespace neural::wavenet::a2_fast
{
inline constexpr int kLayerCount = 23;
inline constexpr int kHeadKernelSize = 16;

inline constexpr std::array<int, kLayerCount> kKernelSizes = {
    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 15, 15, 6, 6, 6, 6, 6, 6, 6};
inline constexpr std::array<int, kLayerCount> kDilations = {
    1, 3, 7, 17, 41, 101, 239, 1, 3, 7, 17, 41, 101, 239, 1, 13, 1, 3, 7, 17, 41, 101, 239};

// True when a "WaveNet" configuration has exactly the fast-path shape; the channel count (3 or 8)
// is then stored through `channels` when it is not null, which is left untouched otherwise.
// Values of the wrong JSON kind raise the JSON library's type error.
bool is_a2_shape(const nlohmann::json& config, int* channels);

// The configuration that builds the fast-path model for `config`. Throws std::runtime_error when
// the configuration does not have the fast-path shape.
std::unique_ptr<neural::ModelConfig> create_a2_fast_config(const nlohmann::json& config);

// The configuration for an explicit channel count; `create` refuses counts other than 3 and 8.
// With `allow_wide_kernels` false the models keep to the kernels for AVX2 even where the processor
// has AVX-512 (whose kernels compute the same result), so that both can be compared.
std::unique_ptr<neural::ModelConfig> create_a2_fast_config_for_channels(int channels, bool allow_wide_kernels = true);
} // namespace neural::wavenet::a2_fast
