// The generic WaveNet: weight list, head scale, post-stack head, chained arrays, receptive field,
// the shape refusals, block-size independence and real-time safety.
#include <gtest/gtest.h>

#include "ThrownMessage.h"

#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include "RealtimeGuard.h"
#include "get_dsp.h"
#include "WaveNetBuilder.h"
#include "model.h"
#include "slimmable_wavenet.h"

using namespace wavenet_test;
using neural::wavenet::HeadParams;
using neural::wavenet::LayerArrayParams;
using neural::wavenet::WaveNet;

namespace
{
// Returns the text of the std::runtime_error that build throws. A build that succeeds compares
// equal to morvek::test::noException, so the helper also serves the configurations that must be
// accepted.
std::string constructionError(const std::function<void()>& build)
{
    return morvek::test::thrownMessage<std::runtime_error>(build);
}

// One scalar array whose head sum is its input: mixin 1, conv 0 and a Hardtanh that stays linear
// below 1. Weights: rechannel, conv tap, conv bias, mixin, head.
json identityArray()
{
    // The two switches below bring the array down to the five weights listed above. With layer1x1
    // inactive the layer also hands its input on unchanged, so the residual path carries just the
    // rechannel output; the chained-array test counts on that.
    json layer = makeLayerArray(1, 1, 1, {1}, {1}, "Hardtanh");
    layer["layer1x1"] = {{"active", false}, {"groups", 1}};
    layer["head"]["bias"] = false;
    return layer;
}

// Pushes one frame through a mono model. The model keeps its state between calls, so successive
// calls form one signal; callers here use kernel size 1, so each result depends on x alone.
double runOne(neural::DSP& model, double x)
{
    double in = x, out = 0.0;
    double* inputs[] = {&in};
    double* outputs[] = {&out};
    model.process(inputs, outputs, 1);
    return out;
}

// Two arrays with every layer kind: plain, gated and blended layers, a narrowed bottleneck with
// head1x1, several FiLM stages, a head kernel above 1 and a post-stack head.
json kitchenSinkConfig()
{
    // The arguments are input size, channels, head size, dilations and kernel sizes. The arrays
    // must chain: the first has 4 channels and head size 4, and the second reads 4 channels and
    // adds its 4-channel layer outputs to that head signal.
    json first = makeLayerArray(1, 4, 4, {1, 2, 4}, {3, 2, 3});
    // A bottleneck of 2 below 4 channels is accepted just because layer1x1 stays active and widens
    // the result back to 4. The head path gets its own width of 3 from head1x1.
    first["bottleneck"] = 2;
    first["activation"] = {"Tanh", "ReLU", {{"type", "LeakyReLU"}, {"negative_slope", 0.1}}};
    // The per-layer lists hold one entry for each of the three dilations. The ungated layer has
    // null as its secondary activation, while the gated and blended layers name the function that
    // controls them.
    first["gating_mode"] = {"none", "gated", "blended"};
    first["secondary_activation"] = {nullptr, "Sigmoid", "Hardtanh"};
    first["head1x1"] = {{"active", true}, {"out_channels", 3}, {"groups", 1}};
    first["head"] = {{"out_channels", 4}, {"kernel_size", 2}, {"bias", true}};
    first["conv_pre_film"] = json::object();
    first["activation_post_film"] = {{"shift", false}};
    first["head1x1_post_film"] = json::object();
    json second = makeLayerArray(4, 4, 2, {1, 8}, {2, 2});
    second["input_mixin_pre_film"] = json::object();
    second["layer1x1_post_film"] = json::object();
    second["head"]["bias"] = false;
    json config = makeWaveNet({first, second}, 1.0f);
    // The post-stack head takes the second array's 2 head channels through 3 channels to one
    // output. Its first kernel of 2 gives this stage history of its own, so block splits are
    // tested there too.
    config["head"] = {{"channels", 3}, {"out_channels", 1}, {"kernel_sizes", {2, 1}}, {"activation", "Tanh"}};
    return config;
}

// Calls the WaveNet constructor directly so that a finished condition model can be handed in; the
// WaveNet takes ownership of it. The condition brings its own weights, so weightCount(config)
// covers the outer network alone. The same config and seed give the same weights, which the tests
// comparing separately built models depend on.
std::unique_ptr<WaveNet> buildWithCondition(const json& config, unsigned seed, std::unique_ptr<neural::DSP> condition)
{
    auto parsed = neural::wavenet::parse_config_json(config, 48000.0);
    return std::make_unique<WaveNet>(parsed.in_channels, parsed.layer_array_params, parsed.head_scale,
                                     parsed.with_head, std::move(parsed.post_stack_head),
                                     randomWeights(weightCount(config), seed), std::move(condition), 48000.0);
}

// A single array with head size 1, so its one output fits the condition size of 1 that the outer
// arrays use. Both the slimmable and the container variants below are made from this shape, so one
// weight list fits them all.
json conditionConfig()
{
    return makeWaveNet({makeLayerArray(1, 3, 1, {1, 3}, {2, 2})});
}

} // namespace

TEST(WaveNetModel, WeightListMustMatchExactly)
{
    const json config = kitchenSinkConfig();
    const long long count = weightCount(config);
    const std::string n = std::to_string(count);

    // A list that is too short gets a message without the required total, while one that is too
    // long gets both counts. The wording is compared in full, so a change to either message must
    // be made here as well.
    EXPECT_EQ(constructionError([&] { buildWaveNet(config, randomWeights(count - 1, 1)); }),
              "Weight mismatch: provided " + std::to_string(count - 1) + " weights, but the model expects more.");
    EXPECT_EQ(constructionError([&] { buildWaveNet(config, randomWeights(count + 1, 1)); }),
              "Weight mismatch: assigned " + n + " weights, but " + std::to_string(count + 1) + " were provided.");
    // The exact count is the control: without it, a wrong weightCount could hide behind the two
    // refusals.
    EXPECT_EQ(constructionError([&] { buildWaveNet(config, randomWeights(count, 1)); }), morvek::test::noException);
}

// A layer's own refusals and its convolutions' come before the weight count: a file with a shape
// fault and a short weight list reports the shape.
TEST(WaveNetModel, LayerShapeErrorsComeBeforeTheWeightCount)
{
    struct Case
    {
        const char* name;
        std::function<void(json& layer)> edit;
        std::string message;
    };
    // The base layer has 4 channels and a condition of size 1, so a group count of 3 divides
    // neither: 4 % 3 and 1 % 3 both leave 1. The other two entries combine options that are
    // refused together, whatever their sizes.
    const std::vector<Case> cases = {
        {"input groups that do not divide the channels", [](json& l) { l["groups_input"] = 3; },
         "in_channels (4) must be divisible by numGroups (3)"},
        {"FiLM groups that do not divide the condition", [](json& l) { l["activation_post_film"] = {{"groups", 3}}; },
         "in_channels (1) must be divisible by numGroups (3)"},
        {"narrow bottleneck without layer1x1",
         [](json& l) {
             l["layer1x1"] = {{"active", false}, {"groups", 1}};
             l["bottleneck"] = 2;
         },
         "When layer1x1.active is false, bottleneck (2) must equal channels (4)"},
        {"head1x1 post FiLM without head1x1", [](json& l) { l["head1x1_post_film"] = json::object(); },
         "Do not use post-head 1x1 FiLM if there is no head 1x1"},
    };
    for (const auto& c : cases)
    {
        // The layer is rebuilt for each case, so that one edit cannot carry over into the next.
        json layer = makeLayerArray(1, 4, 1, {1, 2}, {3, 3});
        c.edit(layer);
        // Ten weights cannot fill this array, since the first convolution alone needs 4 x 4 x 3 =
        // 48. If the count were checked before the shape, the cases would report a weight mismatch
        // instead of the expected text.
        const json file = {{"version", "0.7.0"},        {"architecture", "WaveNet"},
                           {"config", makeWaveNet({layer})}, {"weights", randomWeights(10, 1)},
                           {"sample_rate", 48000}};
        EXPECT_EQ(morvek::test::thrownMessage([&] { neural::get_dsp(file); }), c.message) << c.name;
    }
}

TEST(WaveNetModel, HeadScaleIsTheLastWeightAndPrecedesThePostStackHead)
{
    // The configuration's head_scale (5) plays no part.
    const json plain = makeWaveNet({identityArray()}, 5.0f);
    json withHead = plain;
    // One channel and kernel size 1 make this head a single weight and a bias, so the headed model
    // takes 8 weights where the plain one takes 6.
    withHead["head"] = {{"channels", 1}, {"out_channels", 1}, {"kernel_sizes", {1}}, {"activation", "Tanh"}};

    // The scale of 0.5 is what tells the two orders apart: scaling before the Tanh gives tanh(0.3)
    // = 0.291, scaling after it would give 0.5 * tanh(0.6) = 0.269. At 1.0 both orders agree.
    for (const float scale : {0.5f, 1.0f})
    {
        // Five array weights, then the scale. For scale 0.5 the input 0.6 must come out as 0.3;
        // the configured 5 would turn it into 3.0.
        auto model = buildWaveNet(plain, {1.0f, 0.0f, 0.0f, 1.0f, 1.0f, scale});
        model->Reset(48000.0, 8);
        EXPECT_NEAR(runOne(*model, 0.6), scale * 0.6, 1e-6) << scale;

        // Post-stack head: weight 1, bias 0 after a Tanh; the scale acts on the head's input.
        auto headed = buildWaveNet(withHead, {1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, scale});
        headed->Reset(48000.0, 8);
        EXPECT_NEAR(runOne(*headed, 0.6), std::tanh(scale * 0.6f), 1e-6) << scale;
    }
}

// Each array takes five weights and the scale follows once at the end, eleven in all. The weights
// differ between the arrays, so that the residual path and the head path each leave their own mark
// on the output.
TEST(WaveNetModel, LaterArrayAddsItsLayersToThePreviousHeadOutput)
{
    json second = identityArray();
    const json config = makeWaveNet({identityArray(), second});
    // Array 0: rechannel 0.5, conv 0, mixin 1, head 1 -> head output x, residual 0.5 x.
    // Array 1: rechannel 0.5, conv 1, mixin 0, head 2 -> head input x + 0.25 x. Scale 0.5.
    auto model = buildWaveNet(config, {0.5f, 0.0f, 0.0f, 1.0f, 1.0f, 0.5f, 1.0f, 0.0f, 0.0f, 2.0f, 0.5f});
    model->Reset(48000.0, 8);
    // Both inputs keep each Hardtanh in its linear range. For x = 0.4 the head sum is 0.4 + 0.1 =
    // 0.5, the head weight makes it 1.0 and the scale brings it back to 0.5. A second array that
    // dropped the previous head output would give 0.1.
    for (const double x : {0.4, -0.7})
        EXPECT_NEAR(runOne(*model, x), 0.5 * 2.0 * 1.25 * x, 1e-6) << x;
}

// The expected length is one frame plus dilation * (kernel - 1) for each layer, plus kernel - 1
// for the array's head and for each convolution of the post-stack head.
TEST(WaveNetModel, PrewarmCoversTheReceptiveField)
{
    json headed = makeWaveNet({makeLayerArray(1, 2, 1, {1}, {3})});
    headed["head"] = {{"channels", 2}, {"out_channels", 1}, {"kernel_sizes", {3, 2}}, {"activation", "ReLU"}};
    json wideHead = makeWaveNet({makeLayerArray(1, 2, 1, {2, 4}, {3, 2})});
    wideHead["layers"][0]["head"]["kernel_size"] = 4;

    // The sums are written out term by term and come to 3, 12 and 6. In the second case the
    // dilations 2 and 4 with kernels 3 and 2 give 4 + 4, and the head kernel of 4 adds 3.
    const std::vector<std::pair<json, int>> cases = {
        {makeWaveNet({makeLayerArray(1, 2, 1, {1}, {3})}), 1 + 2},
        {wideHead, 1 + 2 * 2 + 4 * 1 + 3},
        {headed, 1 + 2 + 2 + 1},
    };
    for (const auto& [config, expected] : cases)
        EXPECT_EQ(buildRandomWaveNet(config, 3)->GetPrewarmSamples(), expected) << config.dump();

    // A condition model adds its own prewarm length in place of the one frame.
    auto condition = buildRandomWaveNet(makeWaveNet({makeLayerArray(1, 2, 1, {1}, {10})}), 4);
    // Kernel 10 at dilation 1 reaches back 9 frames, hence 10. The length has to be checked before
    // the model is moved into the WaveNet below, where 10 + 2 = 12 is expected; adding the outer
    // single frame as well would give 13.
    ASSERT_EQ(condition->GetPrewarmSamples(), 10);
    EXPECT_EQ(buildWithCondition(makeWaveNet({makeLayerArray(1, 2, 1, {1}, {3})}), 5, std::move(condition))
                  ->GetPrewarmSamples(),
              12);
}

// Shapes that do not chain would make processing read or write outside the matrices; they are
// refused when the model is built.
TEST(WaveNetModel, RefusesShapesThatDoNotChain)
{
    struct Case
    {
        const char* name;
        // The edit works on the parsed constructor arguments, not on the JSON, so each refusal
        // comes from the WaveNet constructor itself and not from the parser.
        std::function<void(int&, std::vector<LayerArrayParams>&, bool&, std::optional<HeadParams>&)> edit;
        std::string message;
    };
    // Each entry breaks one link of a valid chain. The base is input 1, 4 channels, head size 4,
    // then input 4, 4 channels, head size 1. Setting head1x1 to 3 outputs, for example, changes
    // the head input of array 1 from 4 to 3 while its channels still fit.
    const std::vector<Case> cases = {
        {"first array reads more inputs than the model has",
         [](int&, auto& arrays, bool&, auto&) { arrays[0].input_size = 2; },
         "input_size of layer 0 (2) doesn't match input channels of WaveNet (1)"},
        {"later array reads other than the previous array's channels",
         [](int&, auto& arrays, bool&, auto&) { arrays[1].input_size = 3; },
         "input_size of layer 1 (3) doesn't match channels of preceding layer (4)"},
        {"condition wider than the input without a condition model",
         [](int&, auto& arrays, bool&, auto&) { arrays[0].condition_size = 2; },
         "condition_size of layer 0 (2) doesn't match input channels of WaveNet (1)"},
        {"later array's head input differs from the previous head size",
         [](int&, auto& arrays, bool&, auto&) { arrays[1].head1x1_params = {true, 3, 1}; },
         "head input channels of layer 1 (3) doesn't match head_size of preceding layer (4)"},
        {"later array's channels differ from the previous head size",
         [](int&, auto& arrays, bool&, auto&) { arrays[0].head_size = 2; },
         "channels of layer 1 (4) doesn't match head_size of preceding layer (2!\n"},
        {"no arrays", [](int&, auto& arrays, bool&, auto&) { arrays.clear(); },
         "WaveNet requires at least one layer array"},
        {"head flag without head", [](int&, auto&, bool& withHead, auto&) { withHead = true; },
         "WaveNet: with_head is true but head configuration is missing"},
        {"head without head flag",
         [](int&, auto&, bool&, auto& head) { head = HeadParams{1, 1, 1, {1}, {}}; },
         "WaveNet: head configuration provided but with_head is false"},
        {"head reading other channels",
         [](int&, auto&, bool& withHead, auto& head) {
             withHead = true;
             head = HeadParams{2, 1, 1, {1}, {}};
         },
         "WaveNet head in_channels (2) must match last layer array head_size (1)"},
        {"zero input channels", [](int& in, auto&, bool&, auto&) { in = 0; }, "Channel counts must be positive"},
    };
    const json config = makeWaveNet({makeLayerArray(1, 4, 4, {1}, {2}), makeLayerArray(4, 4, 1, {1}, {2})});
    for (const auto& c : cases)
    {
        // Parsing again for each case restores the valid arguments, because the edit changes them
        // in place.
        auto parsed = neural::wavenet::parse_config_json(config, 48000.0);
        int in = parsed.in_channels;
        bool withHead = false;
        std::optional<HeadParams> head;
        c.edit(in, parsed.layer_array_params, withHead, head);
        // The 2000 weights are far more than these two small arrays take, so running out of
        // weights cannot be the reason for a refusal.
        EXPECT_EQ(constructionError([&] {
                      WaveNet(in, parsed.layer_array_params, 1.0f, withHead, head, randomWeights(2000, 1), nullptr,
                              48000.0);
                  }),
                  c.message)
            << c.name;
    }

    // The condition model's channel counts must fit the WaveNet's input and every array's condition.
    const json single = makeWaveNet({makeLayerArray(1, 2, 1, {1}, {2})});
    // A bare neural::DSP is enough as the condition, because the check concerns its channel
    // counts: two inputs here, two outputs in the next case.
    EXPECT_EQ(constructionError([&] { buildWithCondition(single, 1, std::make_unique<neural::DSP>(2, 1, 48000.0)); }),
              "input channels of WaveNet (1) don't match input channels of condition DSP (2!\n");
    EXPECT_EQ(constructionError([&] { buildWithCondition(single, 1, std::make_unique<neural::DSP>(1, 2, 48000.0)); }),
              "condition_size of layer 0 (1) doesn't match output channels of condition DSP (2!\n");
}

TEST(WaveNetModel, OutputDoesNotDependOnHowTheSignalIsSplitIntoBlocks)
{
    const int frames = 3000;
    const int maxBlock = 3000;
    const auto input = testSignal(frames);
    auto model = buildWithCondition(kitchenSinkConfig(), 21, buildRandomWaveNet(conditionConfig(), 22));

    model->Reset(48000.0, maxBlock);
    // The reference runs the whole signal as one block, so no state has to cross a block border in
    // the outer model.
    const auto reference = runBlocks(*model, input, {frames});
    double energy = 0.0;
    for (const double y : reference)
        energy += y * y;
    // An output near silence would let the comparisons below pass without proving much, so the
    // reference must carry some energy first.
    ASSERT_GT(energy, 1e-3);

    std::mt19937 generator(5);
    // Sizes run from 1 to 375, all within the announced maximum. The fixed seed repeats the same
    // splits on each run, which keeps a failure reproducible.
    std::uniform_int_distribution<int> size(1, maxBlock / 8);
    std::vector<int> randomSizes(200);
    for (auto& s : randomSizes)
        s = size(generator);
    for (const auto& blocks : {std::vector<int>{1, 3}, std::vector<int>{4}, std::vector<int>{64}, randomSizes})
    {
        // Each split starts from the same reset state as the reference. Without this the delay
        // lines would still hold the end of the previous run and the first frames would differ.
        model->Reset(48000.0, maxBlock);
        EXPECT_LT(relativeRms(runBlocks(*model, input, blocks), reference), 1e-5) << blocks.size();
    }
}

TEST(WaveNetModel, BlockAboveTheAnnouncedSizeResizesInsteadOfOverrunning)
{
    const auto input = testSignal(300);
    auto announced = buildWithCondition(kitchenSinkConfig(), 23, buildRandomWaveNet(conditionConfig(), 24));
    // The flag must be cleared before Reset, which would otherwise run the prewarm. The model that
    // is never reset has had no such prewarm, so the reference has to start without one too.
    announced->SetPrewarmOnReset(false);
    announced->Reset(48000.0, 300);
    const auto expected = runBlocks(*announced, input, {300});

    // Never reset, then reset for 16 frames: both run a 300-frame block from silence.
    for (const int announcedSize : {0, 16})
    {
        // The seeds match those of the reference, so the weights are the same and any difference
        // comes from how the buffers were sized.
        auto model = buildWithCondition(kitchenSinkConfig(), 23, buildRandomWaveNet(conditionConfig(), 24));
        if (announcedSize > 0)
        {
            model->SetPrewarmOnReset(false);
            model->Reset(48000.0, announcedSize);
        }
        EXPECT_LT(relativeRms(runBlocks(*model, input, {300}), expected), 1e-6) << announcedSize;
    }
}

// A container or slimmable condition model sizes its inner models only in Reset; the WaveNet must
// prepare it so, or its first block runs on unsized matrices.
TEST(WaveNetModel, PreparesAContainerOrSlimmableConditionModel)
{
    // One weight list feeds the plain, slimmable and contained condition models, so all three must
    // produce the same condition signal.
    const auto conditionWeights = randomWeights(weightCount(conditionConfig()), 31);
    json slimmable = conditionConfig();
    // Width 3 is the full width of the array. No size is ever chosen in this test, so the
    // slimmable model has to run at full width to match the plain one.
    slimmable["layers"][0]["slimmable"] = {{"method", "slice_channels_uniform"},
                                           {"kwargs", {{"allowed_channels", {1, 3}}}}};
    const json submodel = {{"version", "0.7.0"}, {"architecture", "WaveNet"}, {"config", conditionConfig()},
                           {"weights", conditionWeights}, {"sample_rate", 48000}};
    const json container = {{"version", "0.7.0"},
                            {"architecture", "SlimmableContainer"},
                            {"config", {{"submodels", {{{"max_value", 1.0}, {"model", submodel}}}}}},
                            {"weights", json::array()},
                            {"sample_rate", 48000}};

    const json outer = makeWaveNet({makeLayerArray(1, 3, 1, {1, 2}, {2, 2})});
    const auto input = testSignal(1000);
    // The plain condition model gives the reference. The outer network uses seed 32 here and in
    // the loop, so the condition is the one thing that changes.
    auto viaPlain = buildWithCondition(outer, 32, buildWaveNet(conditionConfig(), conditionWeights));
    viaPlain->Reset(48000.0, 100);
    const auto expected = runBlocks(*viaPlain, input, {100});

    std::vector<std::pair<const char*, std::unique_ptr<neural::DSP>>> conditions;
    conditions.emplace_back("slimmable", neural::slimmable_wavenet::SlimmableWavenetConfig(slimmable).create(
                                             conditionWeights, 48000.0));
    conditions.emplace_back("container", neural::get_dsp(container));
    // The entries are taken by non-const reference because each condition is moved out into its
    // WaveNet.
    for (auto& [name, condition] : conditions)
    {
        auto model = buildWithCondition(outer, 32, std::move(condition));
        // Reset is called on the outer model alone; the test never touches the condition, so its
        // preparation has to come from the WaveNet.
        model->Reset(48000.0, 100);
        EXPECT_LT(relativeRms(runBlocks(*model, input, {100}), expected), 1e-7) << name;
    }
}

TEST(WaveNetModel, ProcessNeitherAllocatesNorLocks)
{
    json slimmable = conditionConfig();
    slimmable["layers"][0]["slimmable"] = {{"method", "slice_channels_uniform"}};
    auto condition = neural::slimmable_wavenet::SlimmableWavenetConfig(slimmable).create(
        randomWeights(weightCount(conditionConfig()), 41), 48000.0);
    auto model = buildWithCondition(kitchenSinkConfig(), 42, std::move(condition));

    const int maxBlock = 512;
    // Reset sizes the buffers for 512 frames before the guard exists. The blocks below stay within
    // that size, since a larger one would have to resize and so allocate.
    model->Reset(48000.0, maxBlock);
    std::vector<double> in = testSignal(maxBlock), out(maxBlock);
    double* inputs[] = {in.data()};
    double* outputs[] = {out.data()};
    morvek::test::RealtimeGuard guard;
    // The sizes go from full to a single frame and back up, so shrinking and growing within the
    // announced maximum must both work without an allocation or a lock.
    for (const int n : {maxBlock, 1, 37, 128, maxBlock - 1, maxBlock})
        model->process(inputs, outputs, n);
    EXPECT_EQ(guard.counts().total(), 0) << guard.counts().describe();
}

// A PReLU applies one slope per channel; with a slope list that does not match the bottleneck the
// slope a value gets must still not depend on where the host cuts the blocks.
TEST(WaveNetModel, PReLUSlopesDoNotDependOnTheBlockSplit)
{
    struct Case
    {
        int channels;
        std::vector<float> slopes;
    };
    // Neither list length equals the channel count. If slopes were picked by counting values
    // through a block frame by frame, channel 0 of the second frame would be value 3 of the first
    // case and get 0.9, yet get 0.05 in blocks of one frame. Slopes this far apart make such a
    // mix-up audible in the output.
    const std::vector<Case> cases = {{3, {0.05f, 0.9f}}, {2, {0.05f, 0.3f, 0.6f, 0.9f}}};
    const auto input = testSignal(600);
    for (const Case& c : cases)
    {
        json layer = makeLayerArray(1, c.channels, 1, {1, 2}, {2, 2},
                                    {{"type", "PReLU"}, {"negative_slopes", c.slopes}});
        auto model = buildRandomWaveNet(makeWaveNet({layer}), 51);
        model->Reset(48000.0, 64);
        const auto whole = runBlocks(*model, input, {64});
        // The second run is reset with the same announced size of 64, so the block split is the
        // one difference between the two.
        model->Reset(48000.0, 64);
        const auto single = runBlocks(*model, input, {1});
        EXPECT_LT(relativeRms(single, whole), 1e-6) << c.channels << " channels, " << c.slopes.size() << " slopes";
    }
}
