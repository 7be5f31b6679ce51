// The committed captures, run by the engine, against what the trainer recorded for them:
// golden vectors (the trainer's own 8-channel network and the reference amplifier on a short
// phrase) and the quality figures in every file's metadata.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CaptureFile.h"
#include "get_dsp.h"

namespace
{
const std::string kSourceDir = MORVEK_SOURCE_DIR;
const std::string kCaptureDir = kSourceDir + "/resources/captures/";
const std::string kGoldenDir = kSourceDir + "/tests/captures/golden/";

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> readFloats(const std::string& path)
{
    const std::string bytes = readText(path);
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float)); // files are little-endian
    return values;
}

// Loads a capture the way the processor does.
std::unique_ptr<neural::DSP> loadCapture(const nlohmann::json& file)
{
    auto data = dsp::captureRecord(file);
    return neural::get_dsp(data, neural::DspLoadOptions{});
}

std::vector<double> runCapture(neural::DSP& model, const std::vector<float>& input, int blockSize)
{
    model.Reset(48000.0, blockSize);
    std::vector<double> in(blockSize), out(blockSize), result;
    result.reserve(input.size());
    for (size_t start = 0; start < input.size(); start += blockSize)
    {
        const int n = static_cast<int>(std::min<size_t>(blockSize, input.size() - start));
        for (int i = 0; i < n; ++i)
            in[i] = input[start + i];
        double* inPtr = in.data();
        double* outPtr = out.data();
        model.process(&inPtr, &outPtr, n);
        result.insert(result.end(), out.begin(), out.begin() + n);
    }
    return result;
}

double errorToSignal(const std::vector<float>& reference, const std::vector<double>& actual)
{
    double error = 0.0, energy = 0.0;
    for (size_t i = 0; i < reference.size(); ++i)
    {
        const double d = reference[i] - actual[i];
        error += d * d;
        energy += double(reference[i]) * reference[i];
    }
    return error / energy;
}

double validationEsr(const nlohmann::json& file, int submodel)
{
    return file.at("metadata").at("training").at("submodels").at(submodel).at("validation_esr").get<double>();
}

struct GoldenCase
{
    nlohmann::json entry;
    int blockSize;
};

bool fileExists(const std::string& path)
{
    return std::ifstream(path).good();
}

// Read while tests are being listed, so a missing manifest must not throw here; the test below
// reports it instead.
std::vector<GoldenCase> goldenCases()
{
    std::vector<GoldenCase> cases;
    if (!fileExists(kGoldenDir + "manifest.json"))
        return cases;
    const auto manifest = nlohmann::json::parse(readText(kGoldenDir + "manifest.json"));
    for (const auto& entry : manifest.at("captures"))
        for (int blockSize : {1, 64, 480, 4096})
            cases.push_back({entry, blockSize});
    return cases;
}

void PrintTo(const GoldenCase& c, std::ostream* os)
{
    *os << c.entry.at("capture").get<std::string>() << ", blocks of " << c.blockSize;
}

class CaptureGolden : public ::testing::TestWithParam<GoldenCase>
{
};

// The engine must reproduce the trainer's network (so the file, the weight order and the engine's
// arithmetic agree), and therefore sound as close to the reference amplifier as training measured.
TEST_P(CaptureGolden, EngineMatchesTrainerAndAmplifier)
{
    const auto& entry = GetParam().entry;
    const auto file = nlohmann::json::parse(readText(kCaptureDir + entry.at("capture").get<std::string>()));
    const auto input = readFloats(kGoldenDir + "input.f32");
    const auto network = readFloats(kGoldenDir + entry.at("network").get<std::string>());
    const auto amplifier = readFloats(kGoldenDir + entry.at("amplifier").get<std::string>());
    ASSERT_EQ(input.size(), network.size());
    ASSERT_EQ(input.size(), amplifier.size());

    auto model = loadCapture(file);
    ASSERT_NE(model, nullptr);
    const auto output = runCapture(*model, input, GetParam().blockSize);

    const double relativeRms = std::sqrt(errorToSignal(network, output));
    std::ostringstream figure;
    figure << std::scientific << relativeRms;
    RecordProperty("relative_rms_to_trainer", figure.str());
    EXPECT_LE(relativeRms, 1e-4) << "relative RMS difference to the trainer";
    // The phrase was chosen so that the trainer's network does at least as well on it as over the
    // whole validation signal; the margin only absorbs float rounding.
    EXPECT_LE(errorToSignal(amplifier, output), 1.1 * validationEsr(file, 1) + 1e-4)
        << "ESR to the reference amplifier";
}

std::string goldenName(const ::testing::TestParamInfo<GoldenCase>& info)
{
    std::string name = info.param.entry.at("capture").get<std::string>();
    name = name.substr(0, name.size() - 5);
    for (char& c : name)
        if (c == '-' || c == '.')
            c = '_';
    return name + "_block" + std::to_string(info.param.blockSize);
}

INSTANTIATE_TEST_SUITE_P(Golden, CaptureGolden, ::testing::ValuesIn(goldenCases()), goldenName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CaptureGolden);

TEST(CaptureGoldenFiles, CoverBothAmplifiers)
{
    ASSERT_TRUE(fileExists(kGoldenDir + "manifest.json"));
    bool amp1 = false, amp2 = false;
    for (const auto& c : goldenCases())
    {
        const auto name = c.entry.at("capture").get<std::string>();
        amp1 = amp1 || name.rfind("Amp1-", 0) == 0;
        amp2 = amp2 || name.rfind("Amp2-", 0) == 0;
    }
    EXPECT_TRUE(amp1 && amp2);
}

std::vector<std::string> captureFileNames()
{
    std::vector<std::string> names;
    for (int amp : {1, 2})
        for (int tenths = 10; tenths <= 100; tenths += 5)
        {
            char name[32];
            std::snprintf(name, sizeof(name), "Amp%d-%d.%d.json", amp, tenths / 10, tenths % 10);
            names.emplace_back(name);
        }
    return names;
}

class CaptureFile : public ::testing::TestWithParam<std::string>
{
};

// Every capture is the container of a 3- and an 8-channel network of the fast-path shape, runs
// through the engine, and was trained to the quality bar.
TEST_P(CaptureFile, LoadsRunsAndMeetsQualityBar)
{
    const auto file = nlohmann::json::parse(readText(kCaptureDir + GetParam()));
    const auto& submodels = file.at("config").at("submodels");
    ASSERT_EQ(submodels.size(), 2u);
    EXPECT_EQ(submodels[0].at("model").at("weights").size(), 1871u);
    EXPECT_EQ(submodels[1].at("model").at("weights").size(), 12146u);
    EXPECT_EQ(file.at("sample_rate").get<double>(), 48000.0);

    auto model = loadCapture(file);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->GetPrewarmSamples(), 6346);

    // Silence in gives (nearly) silence out, and a pluck-like burst gives finite, bounded output.
    std::vector<float> input(4800, 0.0f);
    for (int i = 2400; i < 2600; ++i)
        input[i] = 0.3f * std::sin(0.05f * i) * std::exp(-0.01f * (i - 2400));
    const auto output = runCapture(*model, input, 256);
    for (int i = 0; i < 2400; ++i)
        ASSERT_LT(std::abs(output[i]), 0.01) << "frame " << i;
    for (double v : output)
        ASSERT_TRUE(std::isfinite(v) && std::abs(v) < 2.0);

    EXPECT_LE(validationEsr(file, 1), 0.03);
}

INSTANTIATE_TEST_SUITE_P(All, CaptureFile, ::testing::ValuesIn(captureFileNames()),
                         [](const auto& info) {
                             std::string name = info.param.substr(0, info.param.size() - 5);
                             for (char& c : name)
                                 if (c == '-' || c == '.')
                                     c = '_';
                             return name;
                         });

// Across all 38 files the median 8-channel validation error stays at the bar as well.
TEST(CaptureBank, MedianValidationErrorWithinBar)
{
    std::vector<double> errors;
    for (const auto& name : captureFileNames())
        errors.push_back(validationEsr(nlohmann::json::parse(readText(kCaptureDir + name)), 1));
    std::sort(errors.begin(), errors.end());
    const double median = 0.5 * (errors[18] + errors[19]);
    EXPECT_LE(median, 0.015);
}
} // namespace
