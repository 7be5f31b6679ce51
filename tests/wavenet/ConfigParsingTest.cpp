// Reading "WaveNet" configurations: modern and legacy forms, defaults, and every refusal.
#include <gtest/gtest.h>

#include "ThrownMessage.h"

#include <functional>
#include <stdexcept>
#include <string>

#include "WaveNetBuilder.h"
#include "get_dsp.h"
#include "wavenet_params.h"

using namespace wavenet_test;
using neural::activations::ActivationType;
using neural::wavenet::GatingMode;
using neural::wavenet::parse_config_json;

namespace
{
// A plain pass-through model with the channel counts its config asks for; lets the parser load a
// condition model without depending on another architecture.
const neural::ConfigParserHelper registerPassThrough(
    "TestPassThrough", [](const json& config, double) -> std::unique_ptr<neural::ModelConfig> {
        // The weights passed to create are ignored, so a condition model of this kind loads with
        // an empty weight list. The rate goes straight into the DSP, where the condition model
        // test reads it back through GetExpectedSampleRate.
        struct PassThroughConfig : neural::ModelConfig
        {
            int in = 1;
            int out = 1;
            std::unique_ptr<neural::DSP> create(std::vector<float>, double sampleRate) override
            {
                return std::make_unique<neural::DSP>(in, out, sampleRate);
            }
        };
        auto result = std::make_unique<PassThroughConfig>();
        // A key that is absent falls back to 1, so an empty config object gives one channel in and
        // one out.
        result->in = config.value("in", 1);
        result->out = config.value("out", 1);
        return result;
    });

// The starting point for nearly every case here: two layers with dilations {1, 2} and kernel sizes
// {3, 3}, and a head size of 1. Many expected messages quote these figures, such as "dilations
// size (2)" and "head_size (1)", so changing them here breaks those texts.
json baseLayer()
{
    return makeLayerArray(1, 4, 1, {1, 2}, {3, 3});
}

// Each call edits a fresh copy of the base layer before wrapping it as the only layer array, so no
// case can influence another and an error in the edited layer is reported for "Layer array 0".
json configWith(const std::function<void(json&)>& editLayer)
{
    json layer = baseLayer();
    editLayer(layer);
    return makeWaveNet({layer});
}

// Comparing the returned text checks the exception type as well as its wording: an exception that
// is not an Exception comes back as the fixed otherException text, and a config that is accepted
// comes back as noException. The rate is fixed at 48 kHz, so tests of other rates call the parser
// directly.
template <typename Exception>
std::string messageOf(const json& config)
{
    return morvek::test::thrownMessage<Exception>([&] { parse_config_json(config, 48000.0); });
}

// One row of a refusal table. The config is a function, so it is built only when the loop reaches
// its row, and the message must match in full, not as a fragment.
struct RefusalCase
{
    const char* name;
    std::function<json()> config;
    std::string message;
};

// The edit runs on the finished WaveNet object instead of on a layer, which is how cases reach
// keys outside the layer arrays such as "head", "layers" and "condition_dsp".
json withTopLevel(const std::function<void(json&)>& edit)
{
    json config = makeWaveNet({baseLayer()});
    edit(config);
    return config;
}
} // namespace

// Each row breaks a valid config in one respect and leaves the rest intact. A new row should do
// the same, because only the first exception thrown can be observed and a second error could hide
// the intended one.
TEST(WaveNetConfigParsing, RefusesMalformedLayerArraysWithTheirMessages)
{
    const std::vector<RefusalCase> cases = {
        {"both kernel keys, even when they agree",
         [] { return configWith([](json& l) { l["kernel_size"] = 3; }); },
         "Layer array 0: only one of kernel_size (int) or kernel_sizes (array) may be provided"},
        {"no kernel key", [] { return configWith([](json& l) { l.erase("kernel_sizes"); }); },
         "Layer array 0: either kernel_size (int) or kernel_sizes (array) must be provided"},
        {"kernel_sizes not an array", [] { return configWith([](json& l) { l["kernel_sizes"] = 3; }); },
         "Layer array 0: kernel_sizes must be an array"},
        {"kernel_sizes too short", [] { return configWith([](json& l) { l["kernel_sizes"] = {3}; }); },
         "Layer array 0: kernel_sizes array size (1) must match dilations size (2)"},
        {"activation list too long",
         [] { return configWith([](json& l) { l["activation"] = {"Tanh", "Tanh", "ReLU"}; }); },
         "Layer array 0: activation array size (3) must match dilations size (2)"},
        {"unknown gating mode text", [] { return configWith([](json& l) { l["gating_mode"] = "Gated"; }); },
         "Invalid gating_mode: Gated"},
        {"secondary list shorter than a gated entry needs",
         [] {
             // The gated entry sits at index 1 while the secondary list has only index 0, so the
             // list needs at least two entries. The ungated first entry alone would not explain
             // the number in the message.
             return configWith([](json& l) {
                 l["gating_mode"] = {"none", "gated"};
                 l["secondary_activation"] = {nullptr};
             });
         },
         "Layer array 0: secondary_activation array size must be at least 2"},
        {"gating list of the wrong length",
         [] { return configWith([](json& l) { l["gating_mode"] = {"none", "none", "none"}; }); },
         "Layer array 0: gating_mode array size (3) must match dilations size (2)"},
        {"secondary list longer than the layers",
         [] {
             // The opposite mismatch: both layers are gated and have their secondary, but a third
             // entry has no layer to belong to. The sizes in the message are 3 for the list and 2
             // for the dilations.
             return configWith([](json& l) {
                 l["gating_mode"] = {"gated", "gated"};
                 l["secondary_activation"] = {"Sigmoid", "Sigmoid", "Sigmoid"};
             });
         },
         "Layer array 0: secondary_activation array size (3) must match dilations size (2)"},
        {"head not an object", [] { return configWith([](json& l) { l["head"] = 1; }); },
         "Layer array 0: 'head' must be a JSON object"},
        {"head kernel 0", [] { return configWith([](json& l) { l["head"]["kernel_size"] = 0; }); },
         "Layer array 0: head.kernel_size must be >= 1"},
        {"head null without the legacy keys", [] { return configWith([](json& l) { l["head"] = nullptr; }); },
         "Layer array 0: expected 'head' object with out_channels, kernel_size, and bias, or legacy 'head_size' "
         "and 'head_bias'"},
        {"layer1x1 post FiLM without layer1x1",
         [] {
             // An empty object switches a FiLM stage on, as ReadsLegacyHeadFilmAndPostStackHead
             // shows, so this asks for modulation of a 1x1 output that does not exist. The groups
             // key is present because a layer1x1 object without it fails earlier with a JSON
             // error.
             return configWith([](json& l) {
                 l["layer1x1"] = {{"active", false}, {"groups", 1}};
                 l["layer1x1_post_film"] = json::object();
             });
         },
         "Layer array 0: layer1x1_post_film cannot be active when layer1x1.active is false"},
        {"errors of a later array carry its index",
         [] {
             // The first array is valid and the second has both kernel keys, so the reported index
             // has to be 1, counted from zero. The second array takes 4 inputs to match the 4
             // channels of the first.
             json second = makeLayerArray(4, 1, 1, {1}, {2});
             second["kernel_size"] = 2;
             return makeWaveNet({makeLayerArray(1, 4, 1, {1}, {2}), second});
         },
         "Layer array 1: only one of kernel_size (int) or kernel_sizes (array) may be provided"},
        {"no layer arrays", [] { return withTopLevel([](json& c) { c["layers"] = json::array(); }); },
         "WaveNet config requires at least one layer array"},
        {"layers null", [] { return withTopLevel([](json& c) { c["layers"] = nullptr; }); },
         "WaveNet config requires at least one layer array"},
        {"post-stack head reading other channels",
         [] {
             // The post-stack head reads what the last layer array sends to its head, which is 1
             // channel in the base layer. An in_channels of 3 contradicts that, and the message
             // quotes both numbers.
             return withTopLevel([](json& c) {
                 c["head"] = {{"in_channels", 3}, {"channels", 2}, {"out_channels", 1}, {"kernel_sizes", {1}},
                              {"activation", "Tanh"}};
             });
         },
         "WaveNet config: head.in_channels (3) must equal last layer's head_size (1)"},
        {"post-stack head without convolutions",
         [] {
             // No in_channels is given here, so the channel comparison of the previous case cannot
             // be what refuses this config. The empty array leaves the head with no convolution to
             // run.
             return withTopLevel([](json& c) {
                 c["head"] = {{"channels", 2}, {"out_channels", 1}, {"kernel_sizes", json::array()},
                              {"activation", "Tanh"}};
             });
         },
         "WaveNet config: head.kernel_sizes must be non-empty"},
    };
    // EXPECT keeps the loop going after a mismatch, so one run reports each failing row, and the
    // streamed name tells which row it was.
    for (const auto& c : cases)
        EXPECT_EQ(messageOf<std::runtime_error>(c.config()), c.message) << c.name;
}

// Sizes below 1 would build empty matrices, divide by zero groups or index history that is not there.
TEST(WaveNetConfigParsing, RefusesSizesBelowOne)
{
    const std::vector<RefusalCase> cases = {
        {"kernel size 0", [] { return configWith([](json& l) { l["kernel_sizes"] = {0, 3}; }); },
         "Layer array 0: kernel_sizes entries must be >= 1"},
        {"single kernel size -1",
         [] {
             return configWith([](json& l) {
                 l.erase("kernel_sizes");
                 l["kernel_size"] = -1;
             });
         },
         "Layer array 0: kernel_sizes entries must be >= 1"},
        {"channels 0", [] { return configWith([](json& l) { l["channels"] = 0; }); },
         "Layer array 0: channels must be >= 1"},
        // A bottleneck of 0 is the layer's to judge; a negative one is no size at all.
        {"bottleneck -1", [] { return configWith([](json& l) { l["bottleneck"] = -1; }); },
         "Layer array 0: bottleneck must be at least 0, got -1"},
        {"input groups 0", [] { return configWith([](json& l) { l["groups_input"] = 0; }); },
         "Layer array 0: groups_input must be >= 1"},
        {"head1x1 without outputs",
         [] {
             return configWith(
                 [](json& l) { l["head1x1"] = {{"active", true}, {"out_channels", 0}, {"groups", 1}}; });
         },
         "Layer array 0: head1x1.out_channels must be >= 1"},
        {"FiLM with zero groups", [] { return configWith([](json& l) { l["conv_post_film"] = {{"groups", 0}}; }); },
         "Layer array 0: FiLM groups must be >= 1"},
        {"post-stack head channels 0",
         [] {
             return withTopLevel([](json& c) {
                 c["head"] = {{"channels", 0}, {"out_channels", 1}, {"kernel_sizes", {1, 1}}, {"activation", "Tanh"}};
             });
         },
         "WaveNet config: head.channels must be >= 1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(messageOf<std::runtime_error>(c.config()), c.message) << c.name;

    // The groups of an inactive FiLM are never used, so they are not checked.
    EXPECT_NO_THROW(parse_config_json(configWith([](json& l) { l["conv_post_film"] = {{"active", false}, {"groups", 0}}; }),
                                      48000.0));
}

// These configs fail when the JSON library looks up a key or converts a value. Its json::exception
// does not derive from std::runtime_error, so callers that catch only the parser's own error type
// will not see these. Only the type is checked, because the wording belongs to the library.
TEST(WaveNetConfigParsing, LeavesTypeAndMissingKeyErrorsToTheJsonLibrary)
{
    // Unlike RefusalCase, this table holds finished configs, so building them must not throw: that
    // would happen outside EXPECT_THROW. The first two rows mark the limits of the FiLM forms:
    // true and null are refused, while false and an object are accepted in a later test.
    const std::vector<std::pair<const char*, json>> cases = {
        {"FiLM set to true", configWith([](json& l) { l["conv_pre_film"] = true; })},
        {"FiLM set to null", configWith([](json& l) { l["activation_post_film"] = nullptr; })},
        {"layer1x1 without groups", configWith([](json& l) { l["layer1x1"] = {{"active", true}}; })},
        {"layer1x1 active not a boolean", configWith([](json& l) { l["layer1x1"] = {{"active", 1}, {"groups", 1}}; })},
        {"head1x1 without out_channels", configWith([](json& l) { l["head1x1"] = {{"active", false}, {"groups", 1}}; })},
        {"head without bias", configWith([](json& l) { l["head"].erase("bias"); })},
        {"missing dilations", configWith([](json& l) {
             // The kernel list is swapped for a single size so that no list length has to be
             // compared with the absent dilations. The missing key is then the only error left.
             l.erase("dilations");
             l.erase("kernel_sizes");
             l["kernel_size"] = 3;
         })},
        {"channels as text", configWith([](json& l) { l["channels"] = "4"; })},
        {"layer array not an object", makeWaveNet({json(3)})},
        {"no head_scale", [] {
             // The lambda is called on the spot because erase returns a count and not the edited
             // object, so it cannot be written as a single expression.
             json c = makeWaveNet({baseLayer()});
             c.erase("head_scale");
             return c;
         }()},
    };
    for (const auto& [name, config] : cases)
        EXPECT_THROW(parse_config_json(config, 48000.0), json::exception) << name;

    // With no dilations the single kernel size is repeated zero times, giving an empty list. That
    // is refused as std::invalid_argument with a LayerArrayParams message, a different type from
    // the runtime_error the parser's own checks use.
    EXPECT_EQ(messageOf<std::invalid_argument>(configWith([](json& l) {
                  l.erase("kernel_sizes");
                  l["kernel_size"] = 3;
                  l["dilations"] = json::array();
              })),
              "LayerArrayParams: kernel_sizes must not be empty");
}

TEST(WaveNetConfigParsing, FillsDefaultsAndRepeatsSingleValues)
{
    // Five dilations and one kernel size: the size must be repeated to {3, 3, 3, 3, 3}. The list
    // key is erased first because having both forms is refused. The third argument is the head
    // size, read back as 2 below.
    json layer = makeLayerArray(1, 4, 2, {1, 2, 4, 8, 16}, {});
    layer.erase("kernel_sizes");
    layer["kernel_size"] = 3;
    const auto parsed = parse_config_json(makeWaveNet({layer}, 0.5f), 48000.0);

    // ASSERT stops the test here if the count is wrong, since the next line takes a reference to
    // element 0.
    ASSERT_EQ(parsed.layer_array_params.size(), 1u);
    const auto& p = parsed.layer_array_params[0];
    EXPECT_EQ(parsed.in_channels, 1);
    EXPECT_FLOAT_EQ(parsed.head_scale, 0.5f);
    EXPECT_FALSE(parsed.with_head);
    EXPECT_FALSE(parsed.post_stack_head.has_value());
    EXPECT_EQ(parsed.condition_dsp, nullptr);
    EXPECT_EQ(p.kernel_sizes, std::vector<int>(5, 3));
    // The bottleneck, and below it the head1x1 output count, both come out equal to the layer's 4
    // channels.
    EXPECT_EQ(p.bottleneck, 4);
    EXPECT_EQ(p.head_size, 2);
    EXPECT_TRUE(p.layer1x1_params.active);
    EXPECT_EQ(p.layer1x1_params.groups, 1);
    EXPECT_FALSE(p.head1x1_params.active);
    EXPECT_EQ(p.head1x1_params.out_channels, 4);
    EXPECT_EQ(p.groups_input, 1);
    EXPECT_EQ(p.groups_input_mixin, 1);
    ASSERT_EQ(p.activation_configs.size(), 5u);
    for (const auto& activation : p.activation_configs)
        EXPECT_EQ(activation.type, ActivationType::Tanh);
    // Ungated layers still get an entry in each per-layer list: mode NONE and, in the loop below,
    // a Tanh secondary activation.
    EXPECT_EQ(p.gating_modes, std::vector<GatingMode>(5, GatingMode::NONE));
    for (const auto& secondary : p.secondary_activation_configs)
        EXPECT_EQ(secondary.type, ActivationType::Tanh);
    EXPECT_FALSE(p.conv_pre_film_params.active);
    EXPECT_FALSE(p.head1x1_post_film_params.active);
}

// Gating can be written as one text, a list per layer or the legacy boolean, and each form has to
// end up as one mode and one secondary activation per layer. Where no secondary is named, a gated
// layer gets Sigmoid and an ungated one Tanh.
TEST(WaveNetConfigParsing, ReadsGatingForms)
{
    // The edit is applied to the two-layer base, so both expected lists need exactly two entries,
    // in layer order.
    struct Case
    {
        const char* name;
        std::function<void(json&)> edit;
        std::vector<GatingMode> modes;
        std::vector<ActivationType> secondaries;
    };
    const auto G = GatingMode::GATED, N = GatingMode::NONE, B = GatingMode::BLENDED;
    const auto S = ActivationType::Sigmoid, T = ActivationType::Tanh, R = ActivationType::ReLU;
    const std::vector<Case> cases = {
        {"one gated mode, no secondary", [](json& l) { l["gating_mode"] = "gated"; }, {G, G}, {S, S}},
        {"legacy gated true", [](json& l) { l["gated"] = true; }, {G, G}, {S, S}},
        {"legacy gated false", [](json& l) { l["gated"] = false; }, {N, N}, {T, T}},
        {"gating_mode wins over gated",
         [](json& l) {
             // The two keys contradict each other on purpose. The result is {NONE, NONE}, so the
             // legacy key has no effect when gating_mode is present.
             l["gating_mode"] = "none";
             l["gated"] = true;
         },
         {N, N},
         {T, T}},
        {"embedded captures' form: none with null secondaries",
         [](json& l) {
             l["gating_mode"] = {"none", "none"};
             l["secondary_activation"] = {nullptr, nullptr};
         },
         {N, N},
         {T, T}},
        {"per-layer modes with a per-layer secondary",
         [](json& l) {
             // A null entry means that no secondary is named for that layer. Layer 0 is blended
             // and takes ReLU; layer 1 is ungated and falls back to Tanh.
             l["gating_mode"] = {"blended", "none"};
             l["secondary_activation"] = {"ReLU", nullptr};
         },
         {B, N},
         {R, T}},
        {"one secondary for every gated layer",
         [](json& l) {
             // A single text is repeated over the layers whatever their gating kind, so both the
             // gated and the blended layer get ReLU instead of the Sigmoid default.
             l["gating_mode"] = {"gated", "blended"};
             l["secondary_activation"] = "ReLU";
         },
         {G, B},
         {R, R}},
    };
    for (const auto& c : cases)
    {
        const auto parsed = parse_config_json(configWith(c.edit), 48000.0);
        const auto& p = parsed.layer_array_params[0];
        EXPECT_EQ(p.gating_modes, c.modes) << c.name;
        // The loop below indexes both lists by the expected size, so a shorter parsed list has to
        // stop the test before it is read past its end.
        ASSERT_EQ(p.secondary_activation_configs.size(), c.secondaries.size()) << c.name;
        for (std::size_t k = 0; k < c.secondaries.size(); ++k)
            EXPECT_EQ(p.secondary_activation_configs[k].type, c.secondaries[k]) << c.name << ", layer " << k;
    }
}

TEST(WaveNetConfigParsing, ReadsLegacyHeadFilmAndPostStackHead)
{
    const auto legacy = parse_config_json(configWith([](json& l) {
                                              // A null head counts as absent, which lets the
                                              // legacy keys take over. Without those keys the same
                                              // null is refused, as the malformed array table
                                              // shows.
                                              l["head"] = nullptr;
                                              l["head_size"] = 3;
                                              l["head_bias"] = false;
                                          }),
                                          48000.0);
    EXPECT_EQ(legacy.layer_array_params[0].head_size, 3);
    // The legacy form has no key for a kernel size, so the head convolution gets size 1.
    EXPECT_EQ(legacy.layer_array_params[0].head_kernel_size, 1);
    EXPECT_FALSE(legacy.layer_array_params[0].head_bias);

    const auto films = parse_config_json(configWith([](json& l) {
                                             // Three ways to write a FiLM stage: false turns it
                                             // off, an empty object turns it on with shift and one
                                             // group, and an object with keys overrides those
                                             // values.
                                             l["conv_pre_film"] = false;
                                             l["conv_post_film"] = json::object();
                                             l["activation_post_film"] = {{"shift", false}, {"groups", 2}};
                                         }),
                                         48000.0);
    const auto& p = films.layer_array_params[0];
    EXPECT_FALSE(p.conv_pre_film_params.active);
    EXPECT_TRUE(p.conv_post_film_params.active);
    EXPECT_TRUE(p.conv_post_film_params.shift);
    EXPECT_EQ(p.conv_post_film_params.groups, 1);
    EXPECT_TRUE(p.activation_post_film_params.active);
    EXPECT_FALSE(p.activation_post_film_params.shift);
    EXPECT_EQ(p.activation_post_film_params.groups, 2);

    // An explicit in_channels of 1 and a null one must give the same result: null takes the last
    // layer's head size, which is 1 in the base layer.
    for (const json& in_channels : {json(1), json(nullptr)})
    {
        const auto head = parse_config_json(withTopLevel([&](json& c) {
                                                c["head"] = {{"in_channels", in_channels}, {"channels", 5},
                                                             {"out_channels", 2}, {"kernel_sizes", {3, 1}},
                                                             {"activation", "ReLU"}};
                                            }),
                                            48000.0);
        ASSERT_TRUE(head.with_head);
        // The lines below dereference the optional, which is undefined behaviour when it is empty,
        // so the test must stop here in that case.
        ASSERT_TRUE(head.post_stack_head.has_value());
        EXPECT_EQ(head.post_stack_head->in_channels, 1);
        EXPECT_EQ(head.post_stack_head->channels, 5);
        EXPECT_EQ(head.post_stack_head->out_channels, 2);
        EXPECT_EQ(head.post_stack_head->kernel_sizes, (std::vector<int>{3, 1}));
        EXPECT_EQ(head.post_stack_head->activation.type, ActivationType::ReLU);
    }
}

TEST(WaveNetConfigParsing, ConditionModelMustRunAtTheWaveNetsRate)
{
    // A complete model of its own, with its own architecture, weights and sample rate, nested
    // under one key of the WaveNet config. It uses the pass-through registered above.
    json file = {{"version", "0.7.0"}, {"architecture", "TestPassThrough"}, {"config", json::object()},
                 {"weights", json::array()}, {"sample_rate", 48000}};
    json config = withTopLevel([&](json& c) { c["condition_dsp"] = file; });

    const auto parsed = parse_config_json(config, 48000.0);
    ASSERT_NE(parsed.condition_dsp, nullptr);
    EXPECT_EQ(parsed.condition_dsp->GetExpectedSampleRate(), 48000.0);

    // Written out because messageOf always parses at 48 kHz and this case needs 44.1 kHz. FAIL is
    // reached only if the parser returns, and an exception of another type leaves the try block
    // and fails the test.
    try
    {
        parse_config_json(config, 44100.0);
        FAIL() << "a 48 kHz condition model inside a 44.1 kHz WaveNet was accepted";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_EQ(std::string(error.what()),
                  "Condition DSP expected sample rate (48000) doesn't match WaveNet expected sample rate (44100!\n");
    }

    // A condition model without a rate counts as -1. That is compared like any other rate, so it
    // is refused inside a 48 kHz WaveNet.
    config["condition_dsp"].erase("sample_rate");
    EXPECT_EQ(messageOf<std::runtime_error>(config),
              "Condition DSP expected sample rate (-1) doesn't match WaveNet expected sample rate (48000!\n");
    // When the WaveNet's own rate is also -1 the two are equal, and the same config is accepted.
    EXPECT_NO_THROW(parse_config_json(config, -1.0));
}
