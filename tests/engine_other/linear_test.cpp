// The Linear architecture: direct and partitioned-FFT convolution against a naive one, the
// implementation choice, partitioning, refused configurations and real time.
#include "linear.h"

#include "model_file.h"

#include "RealtimeGuard.h"

#include <gtest/gtest.h>

#include "ThrownMessage.h"

#include <cmath>
#include <random>
#include <stdexcept>

using engine_test::load;
using nlohmann::json;

namespace
{
// Writes every key, including those with defaults; the tests of defaults and missing keys build
// their JSON by hand instead.
json linearConfig(int receptiveField, bool bias, const char* implementation = "auto", int in = 1, int out = 1)
{
    return {{"receptive_field", receptiveField}, {"bias", bias}, {"implementation", implementation},
            {"in_channels", in}, {"out_channels", out}};
}

// Exposes the implementation choice and the partitioning of a directly constructed model.
class LinearProbe : public neural::Linear
{
public:
    using neural::Linear::Linear;
    using neural::Linear::active_implementation;
    using neural::Linear::fft_state;
};

// Builds the model without the JSON loader. The taps are all zero because only the choice of
// implementation and the partition layout are examined, and these depend on the length.
LinearProbe makeProbe(int receptiveField, neural::LinearImplementation implementation)
{
    neural::linear::LinearConfig config;
    config.receptive_field = receptiveField;
    // Without a bias the expected list length equals the receptive field, which is how many zeros
    // are passed below.
    config.bias = false;
    config.implementation = implementation;
    return LinearProbe(config, std::vector<float>(static_cast<std::size_t>(receptiveField), 0.0f), 48000.0);
}

// Gives the text of the error, so that tests can tell apart refusals that share an exception type.
std::string failure_of(const json& config, const std::vector<float>& weights)
{
    return morvek::test::thrownMessage([&] { load("Linear", config, weights); });
}
} // namespace

TEST(LinearArchitecture, DirectAndFftMatchANaiveConvolution)
{
    std::mt19937 rng(9);
    std::normal_distribution<float> gauss;
    // The pairs 256/257, 2048/2049 and 8192/8193 lie on both sides of the lengths where the
    // automatic choice or the partition size changes; see ChoosesAndPartitionsByLength.
    for (int R : {1, 256, 257, 2048, 2049, 8192, 8193})
    {
        // One value per tap, then the bias as the last element.
        std::vector<float> w(static_cast<std::size_t>(R) + 1);
        // Dividing by the root of the length keeps the output level about the same for 1 tap and
        // for 8193, so a single tolerance fits all lengths.
        for (auto& v : w)
            v = gauss(rng) / std::sqrt(static_cast<float>(R));
        const double bias = w.back();
        // The input runs 3000 frames past the filter length, so the output is also checked where
        // every tap has a real sample behind it.
        const std::size_t length = static_cast<std::size_t>(R) + 3000;
        std::vector<std::vector<double>> x(1, std::vector<double>(length));
        for (auto& v : x[0])
            v = static_cast<float>(gauss(rng)); // exactly representable in float, like the history

        std::vector<double> naive(length);
        for (std::size_t t = 0; t < length; ++t)
        {
            double sum = bias;
            // w[0] weighs the current frame and w[d] the frame d back. Stopping at d == t treats
            // earlier input as silence and keeps the unsigned t - d from wrapping.
            for (std::size_t d = 0; d < static_cast<std::size_t>(R) && d <= t; ++d)
                sum += static_cast<double>(w[d]) * x[0][t - d];
            naive[t] = sum;
        }

        // Both are requested by name, since the automatic choice would test only one of them at
        // each length.
        for (const char* implementation : {"direct", "fft"})
        {
            auto model = load("Linear", linearConfig(R, true, implementation), w);
            model->Reset(48000.0, 512);
            // The sizes stay within the 512 announced to Reset and are mostly not multiples of the
            // partition size, so calls end in the middle of a partition.
            const auto y = engine_test::run(*model, x, 1, {512, 1, 300, 77, 511});
            EXPECT_LT(engine_test::maxDifference(y[0], naive), 2e-4) << implementation << " R " << R;
        }
    }
}

TEST(LinearArchitecture, ChoosesAndPartitionsByLength)
{
    using neural::LinearImplementation;
    // B, H and P are compared with block_size, head_length and num_partitions. They are 0 and not
    // checked in the rows that expect the direct form.
    struct Case
    {
        int R;
        LinearImplementation requested;
        LinearImplementation active;
        int B, H, P;
    };
    // The head covers the first H taps, and partitions of B taps cover the rest, rounded up. For
    // 2049 taps, (2049 - 512) / 512 is just over 3, giving 4; for 8192, 7680 / 512 is exactly 15.
    // With 100 taps the head takes everything and no partition remains.
    const std::vector<Case> cases = {
        {256, LinearImplementation::AUTO, LinearImplementation::DIRECT, 0, 0, 0},
        {257, LinearImplementation::AUTO, LinearImplementation::FFT, 256, 256, 1},
        {2048, LinearImplementation::AUTO, LinearImplementation::FFT, 256, 256, 7},
        {2049, LinearImplementation::AUTO, LinearImplementation::FFT, 512, 512, 4},
        {8192, LinearImplementation::AUTO, LinearImplementation::FFT, 512, 512, 15},
        {8193, LinearImplementation::AUTO, LinearImplementation::FFT, 1024, 1024, 8},
        {100, LinearImplementation::FFT, LinearImplementation::FFT, 256, 100, 0},
        {9000, LinearImplementation::DIRECT, LinearImplementation::DIRECT, 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        auto probe = makeProbe(c.R, c.requested);
        EXPECT_EQ(probe.active_implementation, c.active) << c.R;
        if (c.active == LinearImplementation::FFT)
        {
            // An assertion rather than an expectation, because the lines below dereference the
            // pointer.
            ASSERT_NE(probe.fft_state, nullptr) << c.R;
            EXPECT_EQ(probe.fft_state->block_size, c.B) << c.R;
            // The transform is twice the partition length, the room needed for a block of B frames
            // convolved with B taps without wrap-around.
            EXPECT_EQ(probe.fft_state->fft_size, 2 * c.B) << c.R;
            EXPECT_EQ(probe.fft_state->head_length, c.H) << c.R;
            EXPECT_EQ(probe.fft_state->num_partitions, c.P) << c.R;
        }
        else
            EXPECT_EQ(probe.fft_state, nullptr) << c.R;
    }
}

TEST(LinearArchitecture, ImpulseGivesTapsThenBias)
{
    for (const char* implementation : {"direct", "fft"})
    {
        // Three taps, then the bias 0.5. The bias is added to every frame, so it remains once the
        // impulse has passed the last tap.
        auto model = load("Linear", linearConfig(3, true, implementation), {1, 2, 3, 0.5f});
        // The second block starts at frame 2, so its 3.5 depends on the impulse having been kept
        // from the first block.
        const auto y = engine_test::run(*model, {{1, 0, 0, 0, 0}}, 1, {2, 3});
        EXPECT_EQ(y[0], (std::vector<double>{1.5, 2.5, 3.5, 0.5, 0.5})) << implementation;
    }
}

TEST(LinearArchitecture, ChannelsAreFilteredIndependently)
{
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // 1000 values serve both channels: the list holds one filter, not one per channel.
    std::vector<float> w(1000);
    for (auto& v : w)
        v = dist(rng) * 0.03f;
    std::vector<std::vector<double>> x(2, std::vector<double>(2500));
    for (auto& v : x[0])
        v = dist(rng);
    // Channel 1: channel 0 delayed by 300 frames, so its output must be channel 0's, delayed.
    for (std::size_t t = 300; t < 2500; ++t)
        x[1][t] = x[0][t - 300];

    for (const char* implementation : {"direct", "fft"})
    {
        auto model = load("Linear", linearConfig(1000, false, implementation, 2, 2), w);
        model->Reset(48000.0, 128);
        const auto y = engine_test::run(*model, x, 2, {128, 5});
        double worst = 0.0;
        // Starts at 300, the first frame for which channel 0 has a counterpart; a smaller t would
        // wrap the index.
        for (std::size_t t = 300; t < 2500; ++t)
            worst = std::max(worst, std::abs(y[1][t] - y[0][t - 300]));
        EXPECT_LT(worst, 1e-5) << implementation;
        // Two silent outputs would also agree with each other, so this makes sure that something
        // was computed.
        EXPECT_GT(std::abs(y[0][1500]), 1e-3) << implementation;
    }
}

TEST(LinearArchitecture, ExtraOutputChannelsAreSilent)
{
    for (const char* implementation : {"direct", "fft"})
    {
        auto model = load("Linear", linearConfig(300, false, implementation, 1, 2), std::vector<float>(300, 0.1f));
        model->Reset(48000.0, 64);
        const auto y = engine_test::run(*model, {std::vector<double>(200, 1.0)}, 2, {64});
        // At frame 199 only 200 of the 300 taps have input behind them: 200 * 0.1 * 1.0 = 20.
        EXPECT_NEAR(y[0][199], 20.0, 1e-4) << implementation;
        // The second output has no input channel to filter and must be exactly zero, not merely
        // small.
        EXPECT_EQ(y[1], std::vector<double>(200, 0.0)) << implementation;
    }
}

TEST(LinearArchitecture, ReadsItsConfiguration)
{
    // Case is ignored, and the aliases may use an underscore or a hyphen. The same words separated
    // by a space are refused below.
    for (const char* name : {"FFT", "Direct", "AUTO", "legacy", "Old", "partitioned_fft", "Partitioned-FFT"})
        EXPECT_NO_THROW(load("Linear", linearConfig(4, false, name), std::vector<float>(4, 0.0f))) << name;
    EXPECT_EQ(failure_of(linearConfig(4, false, "partitioned fft"), std::vector<float>(4, 0.0f)),
              "Unsupported Linear implementation: partitioned fft");
    // The message repeats the name as the file wrote it, with its capitals.
    EXPECT_EQ(failure_of(linearConfig(4, false, "Partitioned FFT"), std::vector<float>(4, 0.0f)),
              "Unsupported Linear implementation: Partitioned FFT");

    // Defaults: auto, mono.
    EXPECT_NO_THROW(load("Linear", {{"receptive_field", 2}, {"bias", false}}, {1, 1}));

    const char* sizeMessage = "Params vector does not match expected size based on architecture parameters";
    // Four taps and a bias need 5 values; 4 and 6 are both refused, so here a surplus is an error
    // too.
    EXPECT_EQ(failure_of(linearConfig(4, true), std::vector<float>(4, 0.0f)), sizeMessage);
    EXPECT_EQ(failure_of(linearConfig(4, true), std::vector<float>(6, 0.0f)), sizeMessage);
    EXPECT_EQ(failure_of(linearConfig(4, false), std::vector<float>(3, 0.0f)), sizeMessage);
    // Refused before the history is sized for it.
    EXPECT_EQ(failure_of(linearConfig(2000000000, false), {}), sizeMessage);

    // A number is not converted to a boolean.
    EXPECT_THROW(load("Linear", {{"receptive_field", 2}, {"bias", 1}}, {1, 1}), json::type_error);
    EXPECT_THROW(load("Linear", {{"receptive_field", 2}}, {1, 1}), json::out_of_range);
    EXPECT_THROW(load("Linear", {{"bias", false}}, {1, 1}), json::out_of_range);
    EXPECT_THROW(load("Linear", {{"receptive_field", 2}, {"bias", false}, {"implementation", 2}}, {1, 1}),
                 json::type_error);
    EXPECT_THROW(load("Linear", linearConfig(-5, false), {}), std::invalid_argument);
}

TEST(LinearArchitecture, ProcessingAllocatesNothingOnceReset)
{
    for (const char* implementation : {"direct", "fft"})
    {
        // 3000 taps plus the bias.
        auto model = load("Linear", linearConfig(3000, true, implementation), std::vector<float>(3001, 0.001f));
        model->Reset(48000.0, 512);
        std::vector<double> in(512, 0.5), out(512);
        double* inputs[] = {in.data()};
        double* outputs[] = {out.data()};
        // Starts only after Reset and after the buffers exist, so that only the calls to process
        // are measured.
        morvek::test::RealtimeGuard guard;
        // 40 blocks of 100 and 40 of 512 make 24480 frames, over eight times the filter length.
        for (int i = 0; i < 80; ++i) // passes partitions and rewinds
            model->process(inputs, outputs, i % 2 ? 512 : 100);
        EXPECT_EQ(guard.counts().total(), 0) << implementation << ": " << guard.counts().describe();
    }
}
