// The committed captures, run by the engine, against what the trainer recorded for them:
// golden vectors (the trainer's own 8-channel network and the reference amplifier on a short
// input that climbs from a quiet to a hot playing level) and the quality figures in every
// file's metadata.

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


// What the committed set reaches against its reference amplifiers, rounded up, so that a retrain
// cannot quietly fall behind it (tools/captures/README.md has the figures): the ESR of any golden
// section and any capture's worst validation band, and the median of the worst bands, all tighter
// than the aims of 0.03 and 0.01; and how far an output peak may stray from the amplifier's, the
// aim itself.
constexpr double kSectionEsrLimit = 0.01;
constexpr double kWorstBandEsrLimit = 0.01;
constexpr double kMedianWorstBandEsrLimit = 0.005;
constexpr double kPeakTolerance = 0.10;

double errorToSignal(const std::vector<float>& reference, const std::vector<double>& actual, size_t begin,
                     size_t end)
{
    double error = 0.0, energy = 0.0;
    for (size_t i = begin; i < end; ++i)
    {
        const double d = reference[i] - actual[i];
        error += d * d;
        energy += double(reference[i]) * reference[i];
    }
    return error / energy;
}

double peakRatio(const std::vector<float>& reference, const std::vector<double>& actual, size_t begin,
                 size_t end)
{
    double peakReference = 0.0, peakActual = 0.0;
    for (size_t i = begin; i < end; ++i)
    {
        peakReference = std::max(peakReference, std::abs(double(reference[i])));
        peakActual = std::max(peakActual, std::abs(actual[i]));
    }
    return peakActual / peakReference;
}

const nlohmann::json& submodelFigures(const nlohmann::json& file, int submodel)
{
    return file.at("metadata").at("training").at("submodels").at(submodel);
}

// The 8-channel network's worst validation ESR over the whole signal and every band of input level.
double worstValidationEsr(const nlohmann::json& file)
{
    const auto& figures = submodelFigures(file, 1);
    double worst = figures.at("validation_esr").get<double>();
    for (const auto& band : figures.at("validation_esr_by_input_peak").items())
        worst = std::max(worst, band.value().get<double>());
    return worst;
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
// arithmetic agree), and follow the reference amplifier at every level of the input: quiet, moderate,
// hot and over full scale, with no overshoot where the amplifier saturates.
TEST_P(CaptureGolden, EngineMatchesTrainerAndAmplifierAtEveryLevel)
{
    const auto& entry = GetParam().entry;
    const auto file = nlohmann::json::parse(readText(kCaptureDir + entry.at("capture").get<std::string>()));
    const auto manifest = nlohmann::json::parse(readText(kGoldenDir + "manifest.json"));
    const auto input = readFloats(kGoldenDir + "input.f32");
    const auto network = readFloats(kGoldenDir + entry.at("network").get<std::string>());
    const auto amplifier = readFloats(kGoldenDir + entry.at("amplifier").get<std::string>());
    ASSERT_EQ(input.size(), network.size());
    ASSERT_EQ(input.size(), amplifier.size());

    auto model = loadCapture(file);
    ASSERT_NE(model, nullptr);
    const auto output = runCapture(*model, input, GetParam().blockSize);

    const double relativeRms = std::sqrt(errorToSignal(network, output, 0, input.size()));
    std::ostringstream figure;
    figure << std::scientific << relativeRms;
    RecordProperty("relative_rms_to_trainer", figure.str());
    EXPECT_LE(relativeRms, 1e-4) << "relative RMS difference to the trainer";

    for (const auto& section : manifest.at("sections"))
    {
        const auto begin = section.at("start").get<size_t>();
        const auto end = section.at("end").get<size_t>();
        ASSERT_LE(end, input.size());
        const double peakDb = section.at("peak_dbfs").get<double>();
        EXPECT_LE(errorToSignal(amplifier, output, begin, end), kSectionEsrLimit) << "ESR at " << peakDb << " dBFS";
        EXPECT_NEAR(peakRatio(amplifier, output, begin, end), 1.0, kPeakTolerance)
            << "output peak over the amplifier's at " << peakDb << " dBFS";
    }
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

// The golden input reaches from quiet playing to over full scale, and both amplifiers are tried at
// their low, middle and high gain.
TEST(CaptureGoldenFiles, CoverTheLevelsAndBothAmplifiers)
{
    ASSERT_TRUE(fileExists(kGoldenDir + "manifest.json"));
    const auto manifest = nlohmann::json::parse(readText(kGoldenDir + "manifest.json"));
    double quietest = 0.0, hottest = -100.0;
    for (const auto& section : manifest.at("sections"))
    {
        quietest = std::min(quietest, section.at("peak_dbfs").get<double>());
        hottest = std::max(hottest, section.at("peak_dbfs").get<double>());
    }
    EXPECT_LE(quietest, -20.0);
    EXPECT_GE(hottest, 3.0);
    for (const char* prefix : {"Amp1-", "Amp2-"})
        for (const char* gain : {"1.0.json", "5.5.json", "10.0.json"})
        {
            const std::string name = std::string(prefix) + gain;
            bool found = false;
            for (const auto& entry : manifest.at("captures"))
                found = found || entry.at("capture").get<std::string>() == name;
            EXPECT_TRUE(found) << name;
        }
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
// through the engine, and was trained to the set's figures in every band of input level.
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

    // Silence in gives silence out, as from the amplifiers (within the rounding of the sums: a
    // capture's offset, even at -60 dBFS, steps into the cabinet after every reset and crossfade),
    // and a pluck-like burst gives finite, bounded output.
    std::vector<float> input(4800, 0.0f);
    for (int i = 2400; i < 2600; ++i)
        input[i] = 0.3f * std::sin(0.05f * i) * std::exp(-0.01f * (i - 2400));
    const auto output = runCapture(*model, input, 256);
    for (int i = 0; i < 2400; ++i)
        ASSERT_LT(std::abs(output[i]), 1e-6) << "frame " << i;
    for (double v : output)
        ASSERT_TRUE(std::isfinite(v) && std::abs(v) < 2.0);

    EXPECT_LE(worstValidationEsr(file), kWorstBandEsrLimit);
}

INSTANTIATE_TEST_SUITE_P(All, CaptureFile, ::testing::ValuesIn(captureFileNames()),
                         [](const auto& info) {
                             std::string name = info.param.substr(0, info.param.size() - 5);
                             for (char& c : name)
                                 if (c == '-' || c == '.')
                                     c = '_';
                             return name;
                         });

// Across all 38 files the median of each capture's worst 8-channel validation error stays lower.
TEST(CaptureBank, MedianValidationErrorWithinBar)
{
    std::vector<double> errors;
    for (const auto& name : captureFileNames())
        errors.push_back(worstValidationEsr(nlohmann::json::parse(readText(kCaptureDir + name))));
    std::sort(errors.begin(), errors.end());
    const double median = 0.5 * (errors[18] + errors[19]);
    EXPECT_LE(median, kMedianWorstBandEsrLimit);
}
} // namespace
