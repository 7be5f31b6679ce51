/*
 * Builds a capture's resource identifier and turns its parsed JSON into the record a model is made
 * from.
 */
#include "CaptureFile.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace dsp
{
std::string captureResourceId(const int amp, const double gain)
{
    char gainText[32];
    std::snprintf(gainText, sizeof(gainText), "%.1f", gain);
    std::string identifier = "Amp" + std::to_string(amp) + gainText + "_json";
    // Whole gains keep their decimal: (1, 10.0) arrives as "Amp110.0_json" and leaves as
    // "Amp110_0_json".
    std::replace(identifier.begin(), identifier.end(), '.', '_');
    return identifier;
}

neural::dspData captureRecord(const nlohmann::json& file)
{
    neural::dspData data;
    data.version = file.at("version").get<std::string>();
    data.architecture = file.at("architecture").get<std::string>();
    data.config = file.at("config");
    data.weights = file.at("weights").get<std::vector<float>>();
    // Fixed by the constant; a rate given in the file is ignored.
    data.expected_sample_rate = captureSampleRate;
    return data;
}
} // namespace dsp
