// Model files as a hostile or damaged file would have them: every absurd size is refused with a
// message that names the field, before anything is allocated from it; what the format defines
// (a dilation of 0, an unused head width of 0) is built.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ThrownMessage.h"
#include "WaveNetBuilder.h"
#include "get_dsp.h"

using namespace wavenet_test;

namespace
{
// The refusal cases start from this valid shape: one input, 4 channels, two layers of kernel 3, a
// head of 1. It reads 162 weights: 4 for the rechannel, 76 per layer (52 convolution, 4 condition,
// 20 layer1x1), 5 for the head with its bias and 1 for the head scale.
json baseLayer() { return makeLayerArray(1, 4, 1, {1, 2}, {3, 3}); }

// Wraps a configuration and its weights in the form get_dsp takes. The json numbers are doubles,
// which hold every float exactly, so a test may compare the output bit for bit with a product of
// the weights it passed in.
json modelFile(const json& config, const std::vector<float>& weights)
{
    return {{"version", "0.7.0"}, {"architecture", "WaveNet"}, {"config", config}, {"weights", weights},
            {"sample_rate", 48000}};
}

// Returns the text of what get_dsp throws, or morvek::test::noException when the model builds. The
// caller evaluates the arguments, so an exception thrown while counting weights for them escapes
// the test instead of being returned.
std::string loadFailure(const json& config, const std::vector<float>& weights)
{
    return morvek::test::thrownMessage([&] { neural::get_dsp(modelFile(config, weights)); });
}

struct Case
{
    const char* name;
    // `layer` refers into `config` (its layers[0]), so an edit through either one reaches the file
    // that is loaded.
    std::function<void(json& config, json& layer)> edit;
    std::string message; // the whole message, or its start when it ends in "..."
};

// Applies each edit to a fresh configuration, so no case influences the next. The weights are not
// recounted after an edit, because weightCount parses the configuration and would throw outside
// loadFailure for a size the parser refuses.
void expectRefusals(const std::vector<Case>& cases)
{
    // Weights for the unedited shape: an edited size must be refused for itself, whatever the list.
    const std::vector<float> weights = randomWeights(weightCount(makeWaveNet({baseLayer()})), 1);
    for (const auto& c : cases)
    {
        json config = makeWaveNet({baseLayer()});
        c.edit(config, config["layers"][0]);
        const std::string failure = loadFailure(config, weights);
        // An expected text ending in "..." is compared without those three characters, against as
        // many leading characters of the failure. For outsideInt this checks everything up to "got
        // " and leaves open how the number is printed.
        const bool prefix = c.message.size() > 3 && c.message.compare(c.message.size() - 3, 3, "...") == 0;
        if (prefix)
            EXPECT_EQ(failure.substr(0, c.message.size() - 3), c.message.substr(0, c.message.size() - 3)) << c.name;
        else
            EXPECT_EQ(failure, c.message) << c.name;
    }
}

const std::string outsideInt = " must be an integer from -2147483648 to 2147483647, got ...";
} // namespace

TEST(WaveNetHostileFile, RefusesIntegersOutsideIntNamingTheField)
{
    // The numbers of 20 and more digits go through json::parse because they exceed 64-bit
    // integers; the json library keeps such a number as a double. The plain literals cover the
    // other forms: 3000000000LL is a 64-bit integer just outside int, while 1e300 and 3e9 are
    // floating point values without a fraction.
    expectRefusals({
        {"channels beyond 64 bits", [](json&, json& l) { l["channels"] = json::parse("66666666666666666800"); },
         "Layer array 0: channels" + outsideInt},
        {"channels of 37 digits",
         [](json&, json& l) { l["channels"] = json::parse("1111111111111111111111111111111111112"); },
         "Layer array 0: channels" + outsideInt},
        {"kernel size entry", [](json&, json& l) { l["kernel_sizes"] = json::parse("[3, 55555555555555555555]"); },
         "Layer array 0: kernel_sizes entry 1" + outsideInt},
        {"single kernel size", [](json&, json& l) { l.erase("kernel_sizes"); l["kernel_size"] = -1e300; },
         "Layer array 0: kernel_size" + outsideInt},
        {"dilation entry", [](json&, json& l) { l["dilations"] = {1, 3000000000LL}; },
         "Layer array 0: dilations entry 1" + outsideInt},
        {"input size", [](json&, json& l) { l["input_size"] = 1e300; }, "Layer array 0: input_size" + outsideInt},
        {"input groups", [](json&, json& l) { l["groups_input"] = 1e15; }, "Layer array 0: groups_input" + outsideInt},
        {"FiLM groups", [](json&, json& l) { l["conv_post_film"] = {{"groups", 3e9}}; },
         "Layer array 0: conv_post_film.groups" + outsideInt},
        {"head1x1 outputs",
         [](json&, json& l) { l["head1x1"] = {{"active", true}, {"out_channels", 1e11}, {"groups", 1}}; },
         "Layer array 0: head1x1.out_channels" + outsideInt},
        {"array head outputs", [](json&, json& l) { l["head"]["out_channels"] = 1e10; },
         "Layer array 0: head.out_channels" + outsideInt},
        {"model inputs", [](json& c, json&) { c["in_channels"] = 1e12; }, "WaveNet config: in_channels" + outsideInt},
        {"post-stack head width",
         [](json& c, json&) {
             c["head"] = {{"channels", 1e11}, {"out_channels", 1}, {"kernel_sizes", {2, 1}}, {"activation", "Tanh"}};
         },
         "WaveNet config: head.channels" + outsideInt},
        {"post-stack head kernel",
         [](json& c, json&) {
             // The inner braces make a list of one element, which the message counts as entry 0.
             c["head"] = {{"channels", 2}, {"out_channels", 1}, {"kernel_sizes", {1e11}}, {"activation", "Tanh"}};
         },
         "WaveNet config: head.kernel_sizes entry 0" + outsideInt},
        {"slimmable width",
         [](json&, json& l) {
             // The file still says "WaveNet"; the slimmable block in its layer brings in the
             // SlimmableWavenet checks, whose message names the entry but not the layer array.
             l["slimmable"] = {{"method", "slice_channels_uniform"}, {"kwargs", {{"allowed_channels", {1e11}}}}};
         },
         "SlimmableWavenet: allowed_channels entry 0" + outsideInt},
    });
}

TEST(WaveNetHostileFile, RefusesSizesNoWeightListCouldFill)
{
    // The result for sizes that are within the limits: they are refused only because the list
    // holds 162 weights. Seeing this message rather than a failed allocation shows that the count
    // is compared before storage for such a shape is taken.
    const std::string tooShort = "Weight mismatch: provided " + std::to_string(weightCount(makeWaveNet({baseLayer()}))) +
                                 " weights, but the model expects more.";
    expectRefusals({
        {"gated bottleneck whose double passes int",
         [](json&, json& l) {
             // 1200000000 fits an int, but gating doubles the convolution's rows to 2400000000,
             // past 2147483647. The limit of 65536 therefore has to be applied before the
             // doubling.
             l["gating_mode"] = "gated";
             l["bottleneck"] = 1200000000;
         },
         "Layer array 0: bottleneck must be at most 65536, got 1200000000"},
        {"gated bottleneck at the limit",
         [](json&, json& l) {
             // The largest bottleneck accepted. Gated it gives 131072 rows, so the first
             // convolution alone reads 131072 x 4 x 3 weights and 131072 biases, 1703936 in all.
             l["gating_mode"] = "gated";
             l["bottleneck"] = 65536;
         },
         tooShort},
        {"shifting FiLM over the widest channels",
         [](json&, json& l) {
             // At this width one layer1x1 matrix has 65536 x 65536 = 4294967296 weights, already
             // past 32 bits. The expected count must be kept in a wider type, or it could wrap
             // round to something a short list satisfies.
             l["channels"] = 65536;
             l["conv_pre_film"] = json::object();
         },
         tooShort},
        {"widest kernel over the widest channels",
         [](json&, json& l) {
             l["channels"] = 65536;
             l["kernel_sizes"] = {65536, 65536};
             // With a dilation of 1, a kernel of 65536 would reach back 65535 frames over 65536
             // channels, far beyond the 67108864 values of history allowed. A dilation of 0 needs
             // no history, which leaves the weight count, 2^48 for one convolution, as the reason
             // for the refusal.
             l["dilations"] = {0, 0};
         },
         tooShort},
        {"channels", [](json&, json& l) { l["channels"] = 70000; }, "Layer array 0: channels must be at most 65536, got 70000"},
        {"condition size", [](json&, json& l) { l["condition_size"] = 70000; },
         "Layer array 0: condition_size must be at most 65536, got 70000"},
        {"head size", [](json&, json& l) { l["head"]["out_channels"] = 70000; },
         "Layer array 0: head_size must be at most 65536, got 70000"},
        {"head kernel", [](json&, json& l) { l["head"]["kernel_size"] = 100000; },
         "Layer array 0: head.kernel_size must be at most 65536, got 100000"},
        {"dilation reaching back a billion frames", [](json&, json& l) { l["dilations"] = {1, 1 << 30}; },
         "Layer array 0: dilations entry 1 needs 4294967296 frames of history for 4 channels, more than the limit of "
         "67108864 values"},
        {"negative dilation", [](json&, json& l) { l["dilations"] = {1, -1}; },
         "Layer array 0: dilations entry 1 must not be negative, got -1"},
    });
}

// A grouped convolution reads out x in / groups weights but stores full out x in matrices: a short
// weight list must not buy matrices of zeros no list pays for. Each file has the weights its shape
// reads (under 200 thousand); its grouped block would be a 16384 x 16384 matrix (1 GiB) per tap.
TEST(WaveNetHostileFile, RefusesGroupedMatricesFarLargerThanTheirWeights)
{
    const std::string refusal = "Layer array 0: grouped matrices would hold ";
    const std::vector<Case> cases = {
        {"grouped layer1x1 behind a depthwise dilated convolution",
         [](json&, json& l) {
             // As many groups as channels make the dilated convolution depthwise, and it adds
             // nothing to the total. The layer1x1 has 8192 groups: 16384 x 16384 = 268435456
             // stored values less 268435456 / 8192 = 32768 weights gives 268402688.
             l["groups_input"] = 16384;
             l["layer1x1"] = {{"active", true}, {"groups", 8192}};
         },
         refusal + "268402688 values beyond their weights, more than the limit of 67108864"},
        {"grouped dilated convolution of three taps",
         [](json&, json& l) {
             // The roles are swapped: now the layer1x1 is depthwise and the dilated convolution
             // stores one matrix per tap, so the excess is 3 x (268435456 - 32768) = 805208064.
             l["kernel_sizes"] = {3};
             l["groups_input"] = 8192;
             l["layer1x1"] = {{"active", true}, {"groups", 16384}};
         },
         refusal + "805208064 values beyond their weights, more than the limit of 67108864"},
    };
    for (const auto& c : cases)
    {
        json config = makeWaveNet({makeLayerArray(1, 16384, 1, {1}, {1})});
        c.edit(config, config["layers"][0]);
        // The weights are counted after the edit, so the list has the length the shape reads and a
        // weight mismatch cannot stand in for the matrix limit.
        EXPECT_EQ(loadFailure(config, randomWeights(weightCount(config), 5)), c.message) << c.name;
    }
}

TEST(WaveNetHostileFile, BuildsWhatTheFormatDefinesAndRefusesWithItsMessages)
{
    struct Defined
    {
        const char* name;
        std::function<void(json& config, json& layer)> edit;
        std::string message; // noException when the model must build
    };
    // These shapes all get through weightCount, which parses them outside loadFailure at the end
    // of the loop; a refusal there would throw out of the test. The expected messages therefore
    // come later, from get_dsp.
    const std::vector<Defined> cases = {
        {"dilations of 0", [](json&, json& l) { l["dilations"] = {0, 0}; }, morvek::test::noException},
        {"unused post-stack head width of 0",
         [](json& c, json&) {
             // With a single kernel entry the head is one convolution straight to out_channels, so
             // the width between convolutions is never used and may be 0.
             c["head"] = {{"channels", 0}, {"out_channels", 1}, {"kernel_sizes", {2}}, {"activation", "Tanh"}};
         },
         morvek::test::noException},
        {"post-stack head kernel entry 0",
         [](json& c, json&) {
             c["head"] = {{"channels", 2}, {"out_channels", 1}, {"kernel_sizes", {0}}, {"activation", "Tanh"}};
         },
         "WaveNet Head: kernel_sizes entries must be >= 1"},
        {"post-stack head without outputs",
         [](json& c, json&) {
             c["head"] = {{"channels", 2}, {"out_channels", 0}, {"kernel_sizes", {1}}, {"activation", "Tanh"}};
         },
         "Channel counts must be positive"},
        {"last head size 0", [](json&, json& l) { l["head"]["out_channels"] = 0; }, "Channel counts must be positive"},
        {"no model inputs",
         [](json& c, json&) { c["in_channels"] = 0; },
         "Channel counts must be positive"},
        // A bottleneck of 0 builds with layer1x1 (BottleneckZeroLeavesOnlyTheHeadBias); without it,
        // gated or blended the layer refuses it.
        {"bottleneck 0 without layer1x1",
         [](json&, json& l) {
             // The layer1x1 is what brings the bottleneck back to the channel count. Without it 0
             // rows would meet a residual of 4 channels.
             l["bottleneck"] = 0;
             l["layer1x1"] = {{"active", false}, {"groups", 1}};
         },
         "When layer1x1.active is false, bottleneck (0) must equal channels (4)"},
        {"gated bottleneck 0",
         [](json&, json& l) {
             l["bottleneck"] = 0;
             l["gating_mode"] = "gated";
         },
         "GatingActivation: number of input channels must be positive"},
        {"blended bottleneck 0",
         [](json&, json& l) {
             l["bottleneck"] = 0;
             l["gating_mode"] = "blended";
         },
         "BlendingActivation: number of input channels must be positive"},
    };
    for (const auto& c : cases)
    {
        json config = makeWaveNet({baseLayer()});
        c.edit(config, config["layers"][0]);
        EXPECT_EQ(loadFailure(config, randomWeights(weightCount(config), 2)), c.message) << c.name;
    }
}

// With a bottleneck of 0 the layers' convolutions have no rows: the residual gains only the layer1x1
// biases and the array's head sees nothing, so the output is the head bias times the head scale.
TEST(WaveNetHostileFile, BottleneckZeroLeavesOnlyTheHeadBias)
{
    json layer = baseLayer();
    layer["bottleneck"] = 0;
    const json config = makeWaveNet({layer});
    const auto weights = randomWeights(weightCount(config), 4);
    auto model = neural::get_dsp(modelFile(config, weights));
    model->Reset(48000.0, 16);
    // The list ends with the head bias and then the head scale. The comparison below is exact
    // because the head has no inputs to sum, so no rounding enters besides this one product.
    const float expected = weights[weights.size() - 1] * weights[weights.size() - 2];
    for (const double y : runBlocks(*model, testSignal(40), {16, 3}))
        EXPECT_EQ(static_cast<float>(y), expected);
}

TEST(WaveNetHostileFile, DilationZeroLooksOnlyAtTheCurrentFrame)
{
    json layer = baseLayer();
    layer["dilations"] = {0, 0};
    const json config = makeWaveNet({layer});
    const auto weights = randomWeights(weightCount(config), 3);
    auto model = neural::get_dsp(modelFile(config, weights));
    // Each layer reaches back (3 - 1) x 0 = 0 frames, which leaves the current frame alone.
    EXPECT_EQ(model->GetPrewarmSamples(), 1);

    // An impulse changes only its own frame: every later output equals the output for silence.
    auto silent = neural::get_dsp(modelFile(config, weights));
    // Two models with equal weights run side by side, since a model that had already run the
    // impulse would not start from the same state for the silence.
    model->Reset(48000.0, 64);
    silent->Reset(48000.0, 64);
    std::vector<double> impulse(64, 0.0);
    impulse[0] = 0.8;
    const auto excited = runBlocks(*model, impulse, {64});
    const auto rest = runBlocks(*silent, std::vector<double>(64, 0.0), {64});
    // Without this check a model that ignores its input would pass the loop below.
    EXPECT_NE(excited[0], rest[0]);
    for (std::size_t t = 1; t < excited.size(); ++t)
        EXPECT_DOUBLE_EQ(excited[t], rest[t]) << t;
}
