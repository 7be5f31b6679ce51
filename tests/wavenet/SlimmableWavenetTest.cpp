// The slimmable WaveNet: width choice, the weight cut, refusals, the hand-over to the audio thread
// and its real-time safety.
#include <gtest/gtest.h>

#include "ThrownMessage.h"

#include <atomic>
#include <functional>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "RealtimeGuard.h"
#include "WaveNetBuilder.h"
#include "slimmable_wavenet.h"

using namespace wavenet_test;
using neural::slimmable_wavenet::SlimmableWavenet;
using neural::slimmable_wavenet::SlimmableWavenetConfig;

namespace
{
// The block a layer array carries to be narrowable. The tests rely on `allowed` being ascending,
// without repeats and ending at the array's full channel count; RefusesUnusableWidthLists breaks
// these rules on purpose.
json slimmableMethod(std::vector<int> allowed)
{
    return {{"method", "slice_channels_uniform"}, {"kwargs", {{"allowed_channels", allowed}}}};
}

// Builds with exactly the number of weights the full-width configuration reads. The cast moves
// ownership to the concrete type, so that tests can reach GetActiveChannels and
// _create_wavenet_for_channels.
std::unique_ptr<SlimmableWavenet> buildSlimmable(const json& config, unsigned seed)
{
    auto model = SlimmableWavenetConfig(config).create(randomWeights(weightCount(config), seed), 48000.0);
    return std::unique_ptr<SlimmableWavenet>(dynamic_cast<SlimmableWavenet*>(model.release()));
}

// Two arrays of eight channels, narrowable to [2, 4, 8] and [4, 8].
json twoArrayConfig()
{
    json first = makeLayerArray(1, 8, 8, {1, 2}, {2, 2});
    first["slimmable"] = slimmableMethod({2, 4, 8});
    json second = makeLayerArray(8, 8, 1, {1}, {2});
    second["slimmable"] = slimmableMethod({4, 8});
    return makeWaveNet({first, second});
}

// Runs one block of constant input and drops the output. Tests call it mainly because a requested
// width takes effect inside process, not in SetSlimmableSize; with 0 frames it takes over the
// waiting model without advancing the signal.
void processBlock(neural::DSP& model, int frames = 16, int inputChannels = 1)
{
    std::vector<std::vector<double>> in(inputChannels, std::vector<double>(frames, 0.1));
    std::vector<double> out(frames);
    std::vector<double*> inputs;
    for (auto& channel : in)
        inputs.push_back(channel.data());
    double* outputs[] = {out.data()};
    model.process(inputs.data(), outputs, frames);
}

// Returns the message of a failed creation. `weightDelta` makes the list too long or too short, so
// -1 leaves out the last weight. The weights are counted inside the lambda, so a refusal during
// counting is returned as well.
std::string createError(const json& config, long long weightDelta = 0)
{
    return morvek::test::thrownMessage(
        [&] { SlimmableWavenetConfig(config).create(randomWeights(weightCount(config) + weightDelta, 1), 48000.0); });
}

// Places the weights of a narrow model into the leading rows and columns of each block of the full
// model's weight list, zero elsewhere: the full model then computes exactly what the narrow one does.
struct Block
{
    // Rows are a convolution's outputs and columns its inputs, in the full and the narrow model.
    // The bias, where present, has one value per row.
    int rowsFull, colsFull, rowsSmall, colsSmall, taps;
    bool bias;
};

// Walks the full model's list and takes the next narrow weight whenever the position lies inside
// the narrow block. A block {4, 1, 2, 1, 1, false} turns the narrow weights a, b into a, b, 0, 0.
// The blocks must be listed in the order the model reads them.
std::vector<float> embed(const std::vector<Block>& layout, const std::vector<float>& small)
{
    std::vector<float> full;
    std::size_t position = 0;
    for (const auto& b : layout)
    {
        // The taps of one row and column pair lie next to each other, so the tap loop is
        // innermost. Another nesting would keep the count right but put the weights in the wrong
        // places.
        for (int r = 0; r < b.rowsFull; ++r)
            for (int c = 0; c < b.colsFull; ++c)
                for (int t = 0; t < b.taps; ++t)
                    full.push_back(r < b.rowsSmall && c < b.colsSmall ? small.at(position++) : 0.0f);
        if (b.bias)
            for (int r = 0; r < b.rowsFull; ++r)
                full.push_back(r < b.rowsSmall ? small.at(position++) : 0.0f);
    }
    // Catches a layout that leaves narrow weights over; one that asks for too many already throws
    // in at(). The length of the full list is for the caller to check.
    EXPECT_EQ(position, small.size());
    return full;
}
} // namespace

TEST(SlimmableWavenet, ChoosesOneAllowedWidthPerArray)
{
    auto model = buildSlimmable(twoArrayConfig(), 1);
    // An array with n widths changes width at each multiple of 1/n. The list [2, 4, 8] gives 1/3
    // and 2/3, [4, 8] gives 1/2, and the model reports them merged in ascending order.
    const auto breakpoints = model->GetSlimmableSizeBreakpoints();
    ASSERT_EQ(breakpoints.size(), 3u);
    EXPECT_DOUBLE_EQ(breakpoints[0], 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(breakpoints[1], 1.0 / 2.0);
    EXPECT_DOUBLE_EQ(breakpoints[2], 2.0 / 3.0);
    EXPECT_EQ(model->GetPrewarmSamples(), 0);

    model->Reset(48000.0, 16);
    // The expected widths follow from the whole part of size x n, kept within the list. For 0.4
    // that is 1 of three (4) and 0 of two (4); for 0.5, exactly on a breakpoint, it is 1 of three
    // (4) and 1 of two (8). Negative sizes and NaN give the narrowest widths, huge ones the
    // widest.
    const std::vector<std::pair<double, std::vector<int>>> cases = {
        {0.4, {4, 4}},  {1.0, {8, 8}}, {0.0, {2, 4}}, {0.5, {4, 8}},
        {0.7, {8, 8}},  {-1.0, {2, 4}}, {std::numeric_limits<double>::quiet_NaN(), {2, 4}},
        {1e300, {8, 8}},
    };
    for (const auto& [size, widths] : cases)
    {
        // The request alone does not change the active widths, so a block must run before they are
        // read.
        model->SetSlimmableSize(size);
        processBlock(*model);
        EXPECT_EQ(model->GetActiveChannels(), widths) << size;
    }
}

TEST(SlimmableWavenet, NarrowedModelComputesWhatTheLeadingChannelsCompute)
{
    // Full: array 0 of 4 channels (bottleneck 2), array 1 of 4. At widths 2 and 2 the first array's
    // bottleneck becomes 1 and its head 2, the second array reads 2 channels.
    json fullFirst = makeLayerArray(1, 4, 4, {1, 2}, {2, 2});
    fullFirst["bottleneck"] = 2;
    fullFirst["slimmable"] = slimmableMethod({2, 4});
    json fullSecond = makeLayerArray(4, 4, 1, {1}, {2});
    fullSecond["slimmable"] = slimmableMethod({2, 4});
    const json fullConfig = makeWaveNet({fullFirst, fullSecond});

    json smallFirst = makeLayerArray(1, 2, 2, {1, 2}, {2, 2});
    smallFirst["bottleneck"] = 1;
    const json smallConfig = makeWaveNet({smallFirst, makeLayerArray(2, 2, 1, {1}, {2})});

    // One layer of array 0 in reading order: the dilated convolution (channels to bottleneck, two
    // taps), the condition input without bias, and the layer1x1 (bottleneck to channels).
    const std::vector<Block> layer0 = {{2, 4, 1, 2, 2, true}, {2, 1, 1, 1, 1, false}, {4, 2, 2, 1, 1, true}};
    std::vector<Block> layout = {{4, 1, 2, 1, 1, false}};
    // Inserted twice because array 0 has two layers. Their dilations differ, but a dilation does
    // not change the number of weights.
    layout.insert(layout.end(), layer0.begin(), layer0.end());
    layout.insert(layout.end(), layer0.begin(), layer0.end());
    layout.push_back({4, 2, 2, 1, 1, true}); // head rechannel of array 0
    layout.push_back({4, 4, 2, 2, 1, false}); // rechannel of array 1
    layout.push_back({4, 4, 2, 2, 2, true});
    layout.push_back({4, 1, 2, 1, 1, false});
    layout.push_back({4, 4, 2, 2, 1, true});
    layout.push_back({1, 4, 1, 2, 1, true}); // head rechannel of array 1
    layout.push_back({1, 1, 1, 1, 1, false}); // head scale

    const auto smallWeights = randomWeights(weightCount(smallConfig), 9, 0.6f);
    const auto fullWeights = embed(layout, smallWeights);
    // The 52 narrow weights are spread over the full model's 162. A wrong full-size dimension in
    // the layout would show here, before it could appear as a mere difference in sound.
    ASSERT_EQ(static_cast<long long>(fullWeights.size()), weightCount(fullConfig));

    auto reference = buildWaveNet(smallConfig, smallWeights);
    auto slimmable = SlimmableWavenetConfig(fullConfig).create(fullWeights, 48000.0);
    reference->Reset(48000.0, 64);
    slimmable->Reset(48000.0, 64);
    // Requested before the first block, so the whole run is computed at widths 2 and 2 and can be
    // compared from the first frame on.
    dynamic_cast<neural::SlimmableModel&>(*slimmable).SetSlimmableSize(0.0);

    const auto input = testSignal(640);
    const auto expected = runBlocks(*reference, input, {64});
    const auto narrowed = runBlocks(*slimmable, input, {64});
    // The reference must produce a real signal; two silent outputs would agree without proving
    // anything about the cut.
    ASSERT_GT(std::inner_product(expected.begin(), expected.end(), expected.begin(), 0.0), 1e-3);
    EXPECT_LT(relativeRms(narrowed, expected), 1e-6);
}

TEST(SlimmableWavenet, CutsTheWorkedCaseTo28Weights)
{
    // One array: 4 channels, one ungated layer of kernel 3, layer1x1, head of 1 with bias: 86 weights.
    json layer = makeLayerArray(1, 4, 1, {1}, {3});
    layer["slimmable"] = slimmableMethod({2, 4});
    const json config = makeWaveNet({layer});
    // Full width: rechannel 4, convolution 4 x 4 x 3 + 4 = 52, condition 4, layer1x1 20, head 5,
    // head scale 1. At 2 channels the same parts are 2 + 14 + 2 + 6 + 3 + 1 = 28.
    ASSERT_EQ(weightCount(config), 86);
    EXPECT_EQ(createError(config, -1), "Weight mismatch: provided 85 weights, but the model expects more.");

    auto model = buildSlimmable(config, 2);
    // The narrowed WaveNet refuses any list but its own 28 values.
    EXPECT_NO_THROW(model->_create_wavenet_for_channels({2}));
    // Width 1 is not among the allowed [2, 4], yet this method accepts it: the list governs which
    // widths a size selects, not what can be cut. The model then reads 11 weights.
    EXPECT_NO_THROW(model->_create_wavenet_for_channels({1}));
}

TEST(SlimmableWavenet, RefusesUnusableWidthLists)
{
    // Gives each of two arrays its own slimmable value. A null marks an array that is not
    // narrowed, while an empty object counts as a block whose method is ''.
    const auto withLists = [](const json& first, const json& second) {
        json a = makeLayerArray(1, 8, 8, {1}, {2});
        json b = makeLayerArray(8, 8, 1, {1}, {2});
        a["slimmable"] = first;
        b["slimmable"] = second;
        return makeWaveNet({a, b});
    };
    // The width list itself is valid here, so the post-stack head is the only reason left to
    // refuse.
    json headed = withLists(slimmableMethod({4, 8}), nullptr);
    headed["head"] = {{"channels", 1}, {"out_channels", 1}, {"kernel_sizes", {1}}, {"activation", "Tanh"}};

    const std::vector<std::pair<json, std::string>> cases = {
        {withLists(slimmableMethod({2, 4, 4, 8}), nullptr), "SlimmableWavenet: allowed_channels must be sorted ascending"},
        {withLists(slimmableMethod({2, 4}), nullptr),
         "SlimmableWavenet: last allowed_channels entry must equal the full channel count for that array"},
        {withLists(nullptr, nullptr), "SlimmableWavenet: at least one layer array must have allowed_channels"},
        {withLists(json::object(), slimmableMethod({4, 8})), "SlimmableWavenet: unsupported slimmable method ''"},
        {withLists({{"method", "Slice_channels_uniform"}}, nullptr),
         "SlimmableWavenet: unsupported slimmable method 'Slice_channels_uniform'"},
        {headed, "SlimmableWavenet: post-stack head is not supported"},
        {withLists(slimmableMethod({0, 8}), nullptr), "SlimmableWavenet: allowed_channels entries must be >= 1"},
    };
    for (const auto& [config, message] : cases)
        EXPECT_EQ(createError(config), message) << config.dump();

    // A width given as text fails in the json library's own conversion, so the exception type is
    // checked rather than a message. The empty weight list does not matter, since the widths are
    // read first.
    EXPECT_THROW(SlimmableWavenetConfig(withLists({{"method", "slice_channels_uniform"},
                                                   {"kwargs", {{"allowed_channels", {"4", 8}}}}},
                                                  nullptr))
                     .create({}, 48000.0),
                 json::exception);

    // Without kwargs every width from 1 up is allowed.
    auto open = buildSlimmable(withLists({{"method", "slice_channels_uniform"}}, nullptr), 3);
    // Eight widths, 1 to 8, have seven changes between them; the second array has no slimmable
    // block and adds none.
    EXPECT_EQ(open->GetSlimmableSizeBreakpoints().size(), 7u);
}

TEST(SlimmableWavenet, ShapeThatCannotBeNarrowedRunsAtFullWidthUntilAsked)
{
    struct Case
    {
        std::function<void(json&)> edit;
        int inputs;
        std::string message;
    };
    // Each shape is valid at full width, so creation succeeds and the refusal comes only with the
    // first request that needs a cut. SetSlimmableSize throws it to its caller, not into process.
    const std::vector<Case> cases = {
        {[](json& l) { l["head"]["kernel_size"] = 2; }, 1,
         "SlimmableWavenet: head rechannel kernel_size must be 1 (slimming with head kernel_size > 1 is not "
         "implemented)"},
        {[](json& l) { l["groups_input"] = 2; }, 1, "SlimmableWavenet: groups_input > 1 not supported"},
        {[](json& l) { l["layer1x1"] = {{"active", true}, {"groups", 2}}; }, 1,
         "SlimmableWavenet: layer1x1 groups > 1 not supported"},
        // A grouped FiLM keeps its weights group by group; cutting rows would scramble them.
        {[](json& l) {
             // Two FiLM groups need a condition size divisible by 2. The condition is the model's
             // input, so this case also runs with two input channels.
             l["input_size"] = 2;
             l["condition_size"] = 2;
             l["conv_post_film"] = {{"groups", 2}};
         },
         2, "SlimmableWavenet: FiLM groups > 1 not supported"},
    };
    for (const auto& [edit, inputs, message] : cases)
    {
        json layer = makeLayerArray(1, 4, 1, {1}, {2});
        layer["slimmable"] = slimmableMethod({2, 4});
        edit(layer);
        json config = makeWaveNet({layer});
        config["in_channels"] = inputs;
        auto model = buildSlimmable(config, 4);
        model->Reset(48000.0, 16);
        try
        {
            model->SetSlimmableSize(0.0);
            ADD_FAILURE() << message << ": narrowed";
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_EQ(std::string(error.what()), message);
        }
        // A failed request must leave no half-made model waiting: the next block still runs, at
        // the full width of 4.
        processBlock(*model, 16, inputs);
        EXPECT_EQ(model->GetActiveChannels(), std::vector<int>{4}) << message;
    }
}

TEST(SlimmableWavenet, KeepsOrDropsAWaitingModelByTheLatestRequest)
{
    auto model = buildSlimmable(twoArrayConfig(), 5);
    model->Reset(48000.0, 16);

    model->SetSlimmableSize(0.0);
    // Sizes 0.0 and 0.1 both select the first entry of each list, as 0.1 x 3 and 0.1 x 2 stay
    // below 1.
    model->SetSlimmableSize(0.1); // same widths: the waiting model stays
    processBlock(*model);
    EXPECT_EQ(model->GetActiveChannels(), (std::vector<int>{2, 4}));

    model->SetSlimmableSize(0.9); // stages full widths...
    model->SetSlimmableSize(0.0); // ...then asks for the running ones: nothing is left waiting
    processBlock(*model);
    EXPECT_EQ(model->GetActiveChannels(), (std::vector<int>{2, 4}));
}

// Requests made while the audio thread picks up earlier ones: after the last request and two more
// blocks, the audio thread runs the widths of that last request.
TEST(SlimmableWavenet, LastRequestWinsAgainstTheAudioThread)
{
    json layer = makeLayerArray(1, 4, 1, {1}, {2});
    layer["slimmable"] = slimmableMethod({2, 4});
    auto model = buildSlimmable(makeWaveNet({layer}), 6);
    model->Reset(48000.0, 16);

    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    std::atomic<int> runningWidth{4};
    std::thread audio([&] {
        while (!stop.load())
        {
            processBlock(*model);
            // The width is stored before the block is counted, so whoever sees the new count also
            // sees a width at least as recent as that block.
            runningWidth.store(model->GetActiveChannels()[0]);
            blocks.fetch_add(1);
        }
    });

    std::mt19937 generator(8);
    int lost = 0;
    for (int round = 0; round < 2000; ++round)
    {
        // One to three requests in a row, so that some overtake a model the audio thread has not
        // taken yet.
        const int requests = 1 + static_cast<int>(generator() % 3);
        double size = 0.0;
        for (int r = 0; r < requests; ++r)
        {
            size = generator() % 2 == 0 ? 0.0 : 1.0;
            model->SetSlimmableSize(size);
        }
        // Read after the last request. The block that completes the next count may have started
        // before that request; the one after it surely started later, which is why two blocks are
        // awaited.
        const long seen = blocks.load();
        while (blocks.load() < seen + 2)
            std::this_thread::yield();
        // Losses are counted rather than asserted here: a failing ASSERT would return while the
        // thread is still joinable, and destroying it then ends the program.
        if (runningWidth.load() != (size < 0.5 ? 2 : 4))
            ++lost;
    }
    stop.store(true);
    audio.join();
    EXPECT_EQ(lost, 0);
}

TEST(SlimmableWavenet, ProcessNeitherAllocatesNorLocksAcrossASwitch)
{
    auto model = buildSlimmable(twoArrayConfig(), 7);
    model->Reset(48000.0, 64);
    model->SetSlimmableSize(0.0);

    // The buffers exist before the guard does, since their allocations would be counted too. For
    // the same reason processBlock, which builds vectors, cannot be used under the guard.
    std::vector<double> in = testSignal(64), out(64);
    double* inputs[] = {in.data()};
    double* outputs[] = {out.data()};
    {
        morvek::test::RealtimeGuard guard;
        model->process(inputs, outputs, 64); // switches to the narrowed model
        model->process(inputs, outputs, 17);
        EXPECT_EQ(guard.counts().total(), 0) << guard.counts().describe();
    }
    EXPECT_EQ(model->GetActiveChannels(), (std::vector<int>{2, 4}));
    // The replaced model is released on the control thread.
    model->SetSlimmableSize(1.0);
}

// One PReLU slope per full channel is a valid full model; its narrowed model runs the leading
// channels, which must keep their own slopes wherever the host cuts the blocks.
TEST(SlimmableWavenet, NarrowedPReLUKeepsOneSlopePerChannel)
{
    // Four slopes for four channels. Narrowed to 2, the model must go on with 0.05 for the first
    // channel and 0.3 for the second.
    json layer = makeLayerArray(1, 4, 1, {1, 2}, {2, 2},
                                {{"type", "PReLU"}, {"negative_slopes", {0.05, 0.3, 0.6, 0.9}}});
    layer["slimmable"] = slimmableMethod({2, 4});
    auto model = buildSlimmable(makeWaveNet({layer}), 61);
    model->Reset(48000.0, 64);
    model->SetSlimmableSize(0.0);
    processBlock(*model, 0); // takes the narrowed model
    ASSERT_EQ(model->GetActiveChannels(), std::vector<int>{2});

    const auto input = testSignal(600);
    model->Reset(48000.0, 64);
    const auto whole = runBlocks(*model, input, {64});
    model->Reset(48000.0, 64);
    // The same input one frame at a time. A slope chosen by a value's place in the block instead
    // of its channel would change with the block length, and the two runs would differ.
    const auto single = runBlocks(*model, input, {1});
    ASSERT_GT(std::inner_product(whole.begin(), whole.end(), whole.begin(), 0.0), 1e-6);
    EXPECT_LT(relativeRms(single, whole), 1e-6);
}
