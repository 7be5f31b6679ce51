#pragma once

// How an embedded capture file becomes a model record: shared by the processor's bank loading and
// by the tools and tests that must load a capture exactly the same way.

#include <string>

#include <nlohmann/json.hpp>

#include "get_dsp.h"

namespace dsp
{
// The bank's captures all run at this rate; the processor resamples around them.
inline constexpr double captureSampleRate = 48000.0;

// Resource identifier of a capture: "Amp" + amplifier + gain with one decimal, "." as "_", "_json"
// ((1, 1.0) gives "Amp11_0_json", (2, 9.5) gives "Amp29_5_json").
std::string captureResourceId(int amp, double gain);

// The top-level "version", "architecture", "config" and "weights" of a capture file, its metadata
// left out and the bank's rate as the expected one. Missing keys or wrong types throw the JSON
// library's errors.
neural::dspData captureRecord(const nlohmann::json& file);
} // namespace dsp
