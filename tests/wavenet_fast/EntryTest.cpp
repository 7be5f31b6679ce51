// The "WaveNet" architecture entry: which of the slimmable WaveNet, the fast path and the generic
// WaveNet a configuration gets, and whole model files loaded through the registry.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "A2ModelFiles.h"
#include "BlockRunner.h"
#include "a2_fast.h"
#include "dsp.h"
#include "get_dsp.h"
#include "slimmable_wavenet.h"
#include "wavenet_entry.h"
#include "wavenet_params.h"

using namespace wfast_test;

namespace
{
// The three classes a configuration can turn out to be. Generic doubles as the return value when
// classify recognises nothing, and then a test failure has already been recorded.
enum class Outcome
{
    Slimmable,
    Fast,
    Generic
};

// Tries the two public classes by cast first and probes with create only when both fail, so a
// slimmable or generic configuration is never asked to build a model here.
Outcome classify(neural::ModelConfig& config)
{
    if (dynamic_cast<neural::slimmable_wavenet::SlimmableWavenetConfig*>(&config) != nullptr)
        return Outcome::Slimmable;
    if (dynamic_cast<neural::wavenet::WaveNetConfig*>(&config) != nullptr)
        return Outcome::Generic;
    // The fast-path configuration is private to its unit; it reveals itself by its weight message.
    try
    {
        // With no weights at all, the fast path's stream runs out at once and its own message
        // comes back. An exception other than a runtime_error is not caught and fails the calling
        // test.
        config.create({}, 48000.0);
    }
    catch (const std::runtime_error& e)
    {
        if (std::string(e.what()) == "A2FastModel: weight stream exhausted")
            return Outcome::Fast;
    }
    // Reached when create succeeded or threw a runtime_error with another message.
    ADD_FAILURE() << "unknown configuration class";
    return Outcome::Generic;
}

// A layer array holding nothing but the slimming method. It would not do as a network, but it is
// enough for the choice of class, which is all the cases here need.
json sliceOnly()
{
    return {{"slimmable", {{"method", "slice_channels_uniform"}}}};
}

// Takes the configuration by value, so the caller's copy stays as it was. The condition model is a
// complete model file of its own, with its architecture and weights nested inside the outer
// configuration.
json withCondition(json config)
{
    config["condition_dsp"] = makeModelFile("WaveNet", makeTinyWaveNetConfig(), randomWeights(tinyWeightCount(), 4));
    return config;
}

// Resets first, so each output starts from a freshly reset model, and announces the same block
// size it then plays.
std::vector<double> play(neural::DSP& model, const std::vector<double>& input, int block)
{
    model.Reset(48000.0, block);
    return morvek::test::runBlocks(model, input, {block});
}
} // namespace

TEST(WaveNetEntry, ChoosesTheConfigurationClass)
{
    struct Case
    {
        const char* name;
        // A function rather than a finished value, so that a case can start from the capture shape
        // and edit it; the loop calls it once per case.
        std::function<json()> config;
        Outcome expected;
    };
    const Case cases[] = {
        {"capture submodel, 8 channels", [] { return makeA2Config(8); }, Outcome::Fast},
        {"capture submodel, 3 channels", [] { return makeA2Config(3); }, Outcome::Fast},
        {"one dilation changed",
         [] {
             json c = makeA2Config(8);
             c["layers"][0]["dilations"][3] = 16;
             return c;
         },
         Outcome::Generic},
        {"capture shape with a condition model", [] { return withCondition(makeA2Config(8)); }, Outcome::Generic},
        {"slimmable object with an empty method",
         [] {
             // An empty method does not count as slimming, yet the key's presence already rules
             // out the fast path, which leaves the generic WaveNet.
             json c = makeA2Config(8);
             c["layers"][0]["slimmable"] = {{"method", ""}};
             return c;
         },
         Outcome::Generic},
        {"slimmable that is not an object",
         [] {
             json c = makeA2Config(8);
             c["layers"][0]["slimmable"] = 5;
             return c;
         },
         Outcome::Generic},
        {"only a slimming method", [] { return json{{"layers", {sliceOnly()}}}; }, Outcome::Slimmable},
        {"empty method first, slicing second",
         [] {
             // The first layer array's empty method must not end the search: the second array's
             // method still makes the whole configuration slimmable.
             json c = makeA2Config(8);
             c["layers"][0]["slimmable"] = {{"method", ""}};
             c["layers"].push_back(sliceOnly());
             return c;
         },
         Outcome::Slimmable},
        {"a layer array that is not an object, then slicing",
         [] { return json{{"layers", {5, sliceOnly()}}}; }, Outcome::Slimmable},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const json config = c.config();
        auto parsed = neural::wavenet::create_config(config, 48000.0);
        // Must stop the test on null, because the next line dereferences the pointer.
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(classify(*parsed), c.expected);
        if (auto* slim = dynamic_cast<neural::slimmable_wavenet::SlimmableWavenetConfig*>(parsed.get()))
        {
            EXPECT_EQ(slim->config, config); // the whole configuration, not just the layer array
        }
    }
}

TEST(WaveNetEntry, ThreeChannelSubmodelGetsTheThreeChannelModel)
{
    auto parsed = neural::wavenet::create_config(makeA2Config(3), 48000.0);
    // The weight list fits 3 channels exactly, 1871 values. An 8-channel model needs 12146 and
    // would throw on running out, so building without an exception shows that the channel count
    // reached the model.
    EXPECT_NO_THROW(parsed->create(randomWeights(a2WeightCount(3), 1), 48000.0));
}

TEST(WaveNetEntry, UnsupportedSlimmingMethodsAreRefused)
{
    struct Case
    {
        const char* name;
        json config;
        // The whole message is compared, including the method name exactly as the configuration
        // spelled it.
        const char* message;
    };
    const Case cases[] = {
        {"letter case differs",
         {{"layers", {{{"slimmable", {{"method", "Slice_Channels_Uniform"}}}}}}},
         "SlimmableWavenet: unsupported slimmable method 'Slice_Channels_Uniform'"},
        {"the first named method decides",
         {{"layers", {{{"slimmable", {{"method", "prune"}}}}, sliceOnly()}}},
         "SlimmableWavenet: unsupported slimmable method 'prune'"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        try
        {
            // The refusal has to come from parsing itself; no model is created and no weights are
            // given.
            neural::wavenet::create_config(c.config, 48000.0);
            ADD_FAILURE() << "expected a refusal";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Kept out of the table because the JSON library's type_error is not a std::runtime_error, so
    // the handler above would not catch it.
    const json numericMethod = {{"layers", {{{"slimmable", {{"method", 5}}}}}}};
    EXPECT_THROW(neural::wavenet::create_config(numericMethod, 48000.0), json::type_error);
}

TEST(WaveNetEntry, ModelFilesLoadThroughTheRegistry)
{
    ASSERT_TRUE(neural::ConfigParserRegistry::instance().hasParser("WaveNet"));
    const auto input = variedSignal(48000);
    // The same weights serve both models below, so the condition model is the only difference
    // between them.
    const auto weights = randomWeights(a2WeightCount(8), 21);

    auto fast = neural::get_dsp(makeModelFile("WaveNet", makeA2Config(8), weights));
    // The fast path's prewarm; the generic WaveNet of the same shape counts one frame more.
    EXPECT_EQ(fast->GetPrewarmSamples(), 6346);
    const auto fastOutput = play(*fast, input, 128);
    double energy = 0.0;
    for (double v : fastOutput)
    {
        // One NaN or infinity would spoil the energy sum, so the test stops at the first such
        // sample.
        ASSERT_TRUE(std::isfinite(v));
        energy += v * v;
    }
    EXPECT_GT(energy, 0.0);

    // With a condition model the layers mix in the condition model's output, not the input; the
    // fast path, which knows nothing of a condition model, would play a different network.
    auto conditioned = neural::get_dsp(makeModelFile("WaveNet", withCondition(makeA2Config(8)), weights));
    // The condition model's one frame, the layers' 6331 and the head's 15.
    EXPECT_EQ(conditioned->GetPrewarmSamples(), 1 + 6331 + 15);
    const auto conditionedOutput = play(*conditioned, input, 128);
    double diff = 0.0;
    for (std::size_t i = 0; i < input.size(); ++i)
        diff += (conditionedOutput[i] - fastOutput[i]) * (conditionedOutput[i] - fastOutput[i]);
    // The two outputs must differ by more than 1% of the fast output's level, root mean square
    // against root mean square. If the condition model were ignored, the difference would be close
    // to zero and this would fail.
    EXPECT_GT(std::sqrt(diff / energy), 1e-2);
}
