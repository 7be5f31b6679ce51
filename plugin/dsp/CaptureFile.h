#pragma once

// How an embedded capture file becomes a model record: shared by the processor's bank loading and
// by the tools and tests that must load a capture exactly the same way.

#include <cstddef>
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

// The same tree as nlohmann::json::parse(text, text + size), faster for capture files: the
// numbers of every "weights" list are read by a dedicated number reader and the JSON library
// parses the rest. A list that holds anything but plain JSON numbers is left to the library, and
// a text the library refuses is parsed again whole, so errors are the library's own.
nlohmann::json readCaptureFile(const char* text, std::size_t size);

// The top-level "version", "architecture", "config" and "weights" of a capture file, its metadata
// left out and the bank's rate as the expected one. Missing keys or wrong types throw the JSON
// library's errors. The second form takes the configuration out of the file instead of copying it.
neural::dspData captureRecord(const nlohmann::json& file);
neural::dspData captureRecord(nlohmann::json&& file);
} // namespace dsp
