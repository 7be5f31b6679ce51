// Which "WaveNet" configurations the fast path accepts: the captures' shape with 3 or 8 channels and
// nothing else, since any other value would be played wrongly by the fixed network.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "A2ModelFiles.h"
#include "a2_fast.h"
#include "wavenet_entry.h"

namespace a2 = neural::wavenet::a2_fast;
using namespace wfast_test;

namespace
{
// Returns a reference into the given configuration, so assigning or erasing through it edits the
// case's own copy in place. It reaches the first layer array only, and needs "layers" to be an
// array already.
json& layerOf(json& config)
{
    return config["layers"][0];
}

// One row of the table below. Some rows come in pairs that mark a limit: a slope of 0.01000005 is
// 5e-8 off and accepted, while 0.0100002 is 2e-7 off and refused, so the tolerance lies between
// the two. Others separate optional keys from required ones: gating_mode may be missing, layer1x1
// may not.
struct ShapeCase
{
    const char* name;
    // Receives a full 8-channel capture configuration and changes it in place. The first row
    // changes nothing, which proves the starting point is accepted and that a refusal elsewhere
    // comes from the row's own edit.
    std::function<void(json&)> mutate;
    // The verdict for the fast path only. A refused configuration may still be a valid one for the
    // generic WaveNet.
    bool expected;
};

// Each case changes one thing in an 8-channel capture configuration.
const ShapeCase kShapeCases[] = {
    {"the captures' configuration", [](json&) {}, true},
    {"two layer arrays", [](json& c) { c["layers"].push_back(c["layers"][0]); }, false},
    {"no layer array", [](json& c) { c["layers"] = json::array(); }, false},
    {"layers missing", [](json& c) { c.erase("layers"); }, false},
    {"a post-stack head", [](json& c) { c["head"] = json::object(); }, false},
    {"head_scale missing", [](json& c) { c.erase("head_scale"); }, false},
    {"head_scale a string", [](json& c) { c["head_scale"] = "0.02"; }, false},
    {"two input channels", [](json& c) { c["in_channels"] = 2; }, false},
    {"a condition model", [](json& c) { c["condition_dsp"] = makeModelFile("WaveNet", makeA2Config(3), {}); }, false},
    {"condition model null", [](json& c) { c["condition_dsp"] = nullptr; }, true},
    {"input_size 2", [](json& c) { layerOf(c)["input_size"] = 2; }, false},
    {"condition_size missing", [](json& c) { layerOf(c).erase("condition_size"); }, false},
    {"channels 8, bottleneck 3", [](json& c) { layerOf(c)["bottleneck"] = 3; }, false},
    {"channels and bottleneck 4",
     [](json& c) {
         // Both fields change together, so they agree with each other and the refusal must come
         // from the count 4 itself. The row before covers two counts that disagree.
         layerOf(c)["channels"] = 4;
         layerOf(c)["bottleneck"] = 4;
     },
     false},
    {"a kernel size written 6.0", [](json& c) { layerOf(c)["kernel_sizes"][0] = 6.0; }, false},
    {"singular kernel_size",
     [](json& c) {
         // The list is removed as well, so the singular key stands alone; it is refused even
         // though the key is a plausible way to give a kernel size.
         layerOf(c).erase("kernel_sizes");
         layerOf(c)["kernel_size"] = 6;
     },
     false},
    {"one dilation changed", [](json& c) { layerOf(c)["dilations"][5] = 100; }, false},
    {"22 dilations", [](json& c) { layerOf(c)["dilations"].erase(22); }, false},
    {"activation as a string", [](json& c) { layerOf(c)["activation"][0] = "LeakyReLU"; }, false},
    {"slope 0.01000005", [](json& c) { layerOf(c)["activation"][3]["negative_slope"] = 0.01000005; }, true},
    {"slope 0.0100002", [](json& c) { layerOf(c)["activation"][3]["negative_slope"] = 0.0100002; }, false},
    {"slope missing", [](json& c) { layerOf(c)["activation"][3].erase("negative_slope"); }, false},
    {"a ReLU layer", [](json& c) { layerOf(c)["activation"][22]["type"] = "ReLU"; }, false},
    {"gating_mode missing", [](json& c) { layerOf(c).erase("gating_mode"); }, true},
    {"gating_mode null", [](json& c) { layerOf(c)["gating_mode"] = nullptr; }, true},
    {"22 gating modes", [](json& c) { layerOf(c)["gating_mode"].erase(0); }, false},
    {"one gated layer", [](json& c) { layerOf(c)["gating_mode"][7] = "gated"; }, false},
    {"secondary_activation null", [](json& c) { layerOf(c)["secondary_activation"] = nullptr; }, true},
    {"22 secondary activations", [](json& c) { layerOf(c)["secondary_activation"].erase(0); }, false},
    {"one Tanh secondary", [](json& c) { layerOf(c)["secondary_activation"][1] = "Tanh"; }, false},
    {"head1x1 active", [](json& c) { layerOf(c)["head1x1"] = {{"active", true}}; }, false},
    {"head1x1 false", [](json& c) { layerOf(c)["head1x1"] = false; }, true},
    {"layer1x1 missing", [](json& c) { layerOf(c).erase("layer1x1"); }, false},
    {"layer1x1 in two groups", [](json& c) { layerOf(c)["layer1x1"]["groups"] = 2; }, false},
    {"head kernel 8", [](json& c) { layerOf(c)["head"]["kernel_size"] = 8; }, false},
    {"head without bias", [](json& c) { layerOf(c)["head"]["bias"] = false; }, false},
    {"FiLM missing", [](json& c) { layerOf(c).erase("conv_pre_film"); }, true},
    {"FiLM null", [](json& c) { layerOf(c)["activation_post_film"] = nullptr; }, true},
    {"FiLM false", [](json& c) { layerOf(c)["layer1x1_post_film"] = false; }, true},
    {"FiLM true", [](json& c) { layerOf(c)["head1x1_post_film"] = true; }, false},
    {"FiLM active", [](json& c) { layerOf(c)["input_mixin_pre_film"] = {{"active", true}}; }, false},
    {"FiLM given as 1", [](json& c) { layerOf(c)["conv_post_film"] = 1; }, false},
    {"input groups 2", [](json& c) { layerOf(c)["groups_input"] = 2; }, false},
    {"mixin groups 2", [](json& c) { layerOf(c)["groups_input_mixin"] = 2; }, false},
    {"slimmable object", [](json& c) { layerOf(c)["slimmable"] = json::object(); }, false},
};
} // namespace

TEST(FastPathShape, AcceptsExactlyTheCapturesShape)
{
    for (const ShapeCase& c : kShapeCases)
    {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so one row's edit cannot leak into the next.
        json config = makeA2Config(8);
        c.mutate(config);
        // A value that is_a2_shape would not report, so an untouched variable can be told from a
        // written one. Starting at 8 would hide a missing write, and starting at 0 could hide a
        // stray reset to zero.
        int channels = -7;
        const bool accepted = a2::is_a2_shape(config, &channels);
        EXPECT_EQ(accepted, c.expected);
        // The count is written only on success.
        EXPECT_EQ(channels, c.expected ? 8 : -7);
        // The channel pointer is optional, and leaving it out must not change the verdict.
        EXPECT_EQ(a2::is_a2_shape(config, nullptr), c.expected);
    }
}

// The table above starts from 8 channels throughout, so the other accepted count is checked here.
TEST(FastPathShape, ReportsThreeChannels)
{
    int channels = 0;
    EXPECT_TRUE(a2::is_a2_shape(makeA2Config(3), &channels));
    EXPECT_EQ(channels, 3);
}

TEST(FastPathShape, NonObjectsAndWrongKindsAreNotTheShapeAndTheParserRaisesTheLibrarysError)
{
    // An array that merely contains the right configuration is refused, and so is a null value on
    // the next line; neither may throw.
    EXPECT_FALSE(a2::is_a2_shape(json::array({makeA2Config(8)}), nullptr));
    EXPECT_FALSE(a2::is_a2_shape(json(), nullptr));

    json textChannels = makeA2Config(8);
    // The right digit in the wrong type: text is not converted to a number.
    layerOf(textChannels)["channels"] = "8";
    json numberLayer = makeA2Config(8);
    numberLayer["layers"][0] = 5;
    // Integers beyond int are not the shape either; the general parser names the field.
    json hugeChannels = makeA2Config(8);
    // Far above 2147483647, the largest value of a 32-bit int.
    layerOf(hugeChannels)["channels"] = 1e20;
    for (const json& config : {textChannels, numberLayer, hugeChannels})
    {
        EXPECT_FALSE(a2::is_a2_shape(config, nullptr)) << config;
        // The shape check answers false without throwing, so create_config goes on to the general
        // parser, and the error comes from there. Any standard exception will do at this point,
        // since the oversized count need not raise the same type as the other two.
        EXPECT_THROW(neural::wavenet::create_config(config, 48000.0), std::exception) << config;
    }
    // For the two wrong kinds the exact type is fixed as well: the JSON library's own type_error
    // has to reach the caller.
    EXPECT_THROW(neural::wavenet::create_config(textChannels, 48000.0), json::type_error);
    EXPECT_THROW(neural::wavenet::create_config(numberLayer, 48000.0), json::type_error);
}

TEST(FastPathShape, FactoryRefusesOtherShapes)
{
    json config = makeA2Config(8);
    // One changed dilation is enough. Given the same kind of change, create_config falls back to
    // the generic WaveNet, whereas this factory has no fallback and must throw.
    layerOf(config)["dilations"][0] = 2;
    try
    {
        // The factory itself must refuse, before create is called or any weights are supplied.
        a2::create_a2_fast_config(config);
        ADD_FAILURE() << "expected the shape to be refused";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "create_a2_fast_config: config does not match A2 shape");
    }
}
