#pragma once

// Command line of `morvek-talum-render`: parsed and checked before any file is touched.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvek::render
{
enum class SampleFormat
{
    int24,
    float32
};

struct RenderOptions
{
    std::string inputPath;      // empty: the bundled demo take
    std::string outputPath;     // empty: derived from the input's name, in the current folder
    std::optional<float> amp;   // dial position 0..100
    std::optional<int> amplifier; // 1 or 2
    std::optional<float> inputGainDb;
    std::optional<float> outputGainDb;
    std::string statePath;      // a saved state to load before the options above apply
    std::string saveStatePath;  // where to write the state after the options applied
    std::optional<double> sampleRate; // resample the input to this rate first
    int blockSize = 512;
    SampleFormat format = SampleFormat::int24;
    bool quiet = false;
    bool help = false;
};

// A command line that cannot be used; the message says why.
struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

RenderOptions parseOptions(const std::vector<std::string>& arguments);
std::string usageText();
} // namespace morvek::render
