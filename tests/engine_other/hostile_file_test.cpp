// LSTM, ConvNet and Linear files with absurd sizes are refused naming the field, before anything is
// allocated from them; the sizes the format defines (no layers, no hidden state, no taps, a
// dilation of 0) are built and behave as the format says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ThrownMessage.h"
#include "model_file.h"

using engine_test::load;
using engine_test::run;
using nlohmann::json;

namespace
{
std::string failure(const char* architecture, const json& config, const std::vector<float>& weights)
{
    return morvek::test::thrownMessage([&] { load(architecture, config, weights); });
}

json with(json config, const char* key, json value)
{
    config[key] = std::move(value);
    return config;
}

const std::string outsideInt = " must be an integer from -2147483648 to 2147483647, got ";
} // namespace

TEST(HostileModelFile, RefusesAbsurdSizesNamingTheField)
{
    const json lstm = {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 2}};
    const json convnet = {{"channels", 2}, {"dilations", {1, 2}}, {"batchnorm", false}, {"activation", "Tanh"}};
    const json linear = {{"receptive_field", 4}, {"bias", false}};
    struct Case
    {
        const char* architecture;
        json config;
        std::vector<float> weights;
        std::string message;
    };
    const std::vector<float> few(50, 0.1f);
    const std::vector<Case> cases = {
        {"LSTM", with(lstm, "num_layers", 1e10), few, "LSTM: num_layers" + outsideInt + "10000000000.0"},
        {"LSTM", with(lstm, "hidden_size", json::parse("55555555555555555555")), few,
         "LSTM: hidden_size" + outsideInt + "5.555555555555556e+19"},
        {"LSTM", with(lstm, "hidden_size", 70000), few, "LSTM: hidden_size must be at most 65536, got 70000"},
        {"LSTM", with(with(lstm, "num_layers", 2000000000), "hidden_size", 0), few,
         "LSTM: num_layers must be at most 65536, got 2000000000"},
        {"LSTM", with(lstm, "in_channels", 3e9), few, "LSTM: in_channels" + outsideInt + "3000000000.0"},
        {"ConvNet", with(convnet, "channels", 1e10), few, "ConvNet: channels" + outsideInt + "10000000000.0"},
        {"ConvNet", with(convnet, "channels", 70000), few, "ConvNet: channels must be at most 65536, got 70000"},
        {"ConvNet", with(convnet, "dilations", {1, 1e10}), few, "ConvNet: dilations entry 1" + outsideInt + "10000000000.0"},
        {"ConvNet", with(convnet, "dilations", {1, 1 << 22}), few,
         "ConvNet: dilations needs 134217728 frames of history for 2 channels, more than the limit of 67108864 values"},
        {"ConvNet", with(convnet, "groups", 70000), few, "ConvNet: groups must be at most 65536, got 70000"},
        {"ConvNet", with(convnet, "out_channels", 70000), few, "ConvNet: out_channels must be at most 65536, got 70000"},
        // At the limit: counted without wrapping, refused as too short rather than allocated.
        {"ConvNet", with(convnet, "channels", 65536), few,
         "ConvNet: weight list too short: the configuration needs 8590262273 values, got 50"},
        // Grouped: the block reads 2 x 8192 x 2 weights but would store two dense 8192 x 8192 taps.
        {"ConvNet",
         {{"channels", 8192}, {"dilations", {1}}, {"batchnorm", false}, {"activation", "Tanh"}, {"groups", 4096},
          {"in_channels", 8192}},
         std::vector<float>(2 * 8192 * 2 + 8192 + 8192 + 1, 0.0f),
         "ConvNet: grouped matrices would hold 134184960 values beyond their weights, more than the limit of "
         "67108864"},
        {"Linear", with(linear, "receptive_field", 1e20), few, "Linear: receptive_field" + outsideInt + "1e+20"},
        {"Linear", with(linear, "in_channels", 70000), std::vector<float>(4, 0.0f),
         "Linear: in_channels must be at most 65536, got 70000"},
        {"Linear", with(with(linear, "in_channels", 30000), "receptive_field", 100), std::vector<float>(100, 0.0f),
         "Linear: receptive_field needs 3200 frames of history for 30000 channels, more than the limit of 67108864 "
         "values"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(c.architecture, c.config, c.weights), c.message) << c.architecture << " " << c.config;
}

// Every history of a receptive-field model holds 32 blocks: the host's block size and the file's
// channel count together must not let Reset allocate without bound (65536 inputs and no taps need
// no weights; at 4096 frames the first case would ask for 32 GiB).
TEST(HostileModelFile, ResetRefusesHistoriesBeyondTheLimit)
{
    struct Case
    {
        const char* name;
        const char* architecture;
        json config;
        std::size_t weights;
        std::string message;
    };
    const json block = {{"dilations", {1}}, {"batchnorm", false}, {"activation", "Tanh"}};
    const std::string limit = " channels, more than the limit of 67108864 values";
    const std::vector<Case> cases = {
        {"Linear inputs", "Linear", {{"receptive_field", 0}, {"bias", false}, {"in_channels", 65536}}, 0,
         "Linear: blocks of 64 frames needs 2048 frames of history for 65536" + limit},
        {"ConvNet inputs", "ConvNet", with(with(block, "channels", 1), "in_channels", 65536), 2 * 65536 + 3,
         "ConvNet: blocks of 64 frames needs 4096 frames of history for 65536" + limit},
        {"ConvNet block history", "ConvNet", with(block, "channels", 65536), 4 * 65536 + 1,
         "ConvNet: blocks of 64 frames needs 4096 frames of history for 65536" + limit},
    };
    for (const auto& c : cases)
    {
        auto model = load(c.architecture, c.config, std::vector<float>(c.weights, 0.0f));
        EXPECT_EQ(morvek::test::thrownMessage([&] { model->Reset(48000.0, 64); }), c.message) << c.name;
    }
}

TEST(HostileModelFile, BuildsTheSizesTheFormatDefines)
{
    const std::vector<double> signal = {0.5, -0.25, 0.125, 1.0, 0.0, -1.0, 0.75, 0.3};
    // An LSTM of no layers passes the shared channels through (hidden size 0: one head bias).
    {
        auto model = load("LSTM", {{"num_layers", 0}, {"input_size", 0}, {"hidden_size", 0}}, {0.7f});
        const auto y = run(*model, {signal}, 1, {3});
        for (std::size_t t = 0; t < signal.size(); ++t)
            EXPECT_FLOAT_EQ(static_cast<float>(y[0][t]), static_cast<float>(signal[t])) << t;
    }
    // One layer without hidden state: the output is the head bias.
    {
        auto model = load("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 0}}, {0.7f});
        const auto y = run(*model, {signal}, 1, {3});
        for (std::size_t t = 0; t < signal.size(); ++t)
            EXPECT_FLOAT_EQ(static_cast<float>(y[0][t]), 0.7f) << t;
    }
    // A Linear of no taps outputs its bias, by either implementation.
    for (const char* implementation : {"direct", "fft"})
    {
        auto model = load("Linear", {{"receptive_field", 0}, {"bias", true}, {"implementation", implementation}}, {0.25f});
        model->Reset(48000.0, 4);
        const auto y = run(*model, {signal}, 1, {4});
        for (std::size_t t = 0; t < signal.size(); ++t)
            EXPECT_FLOAT_EQ(static_cast<float>(y[0][t]), 0.25f) << implementation << " " << t;
    }
    // A ConvNet block of dilation 0 weighs the current frame with both taps: one channel, taps 0.25
    // and 0.5, bias 0, a Hardtanh that stays linear below 1, head weight 1: y = 0.75 x.
    {
        auto model = load("ConvNet",
                          {{"channels", 1}, {"dilations", {0}}, {"batchnorm", false}, {"activation", "Hardtanh"}},
                          {0.25f, 0.5f, 0.0f, 1.0f, 0.0f});
        model->Reset(48000.0, 8);
        EXPECT_EQ(model->GetPrewarmSamples(), 1);
        const auto y = run(*model, {signal}, 1, {5});
        for (std::size_t t = 0; t < signal.size(); ++t)
            EXPECT_NEAR(y[0][t], 0.75 * signal[t], 1e-6) << t;
    }
}
