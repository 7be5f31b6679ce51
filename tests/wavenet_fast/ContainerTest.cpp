// The "SlimmableContainer": loading and checking its submodels, forwarding to the active one,
// switching by size, and a capture-shaped container end to end.
#include <gtest/gtest.h>

#include "ThrownMessage.h"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "A2ModelFiles.h"
#include "BlockRunner.h"
#include "RealtimeGuard.h"
#include "container.h"
#include "dsp.h"
#include "get_dsp.h"

using namespace wfast_test;
using neural::container::ContainerModel;
using neural::container::Submodel;

namespace
{
// Records what the container asks of a submodel.
class SpyModel : public neural::DSP
{
public:
    // The log lives outside the spy, because the container takes ownership of the model while the
    // test still needs to read the counts.
    struct Log
    {
        int resets = 0;
        double resetRate = 0.0;
        // Starts at -1 so that a Reset with block size 0, which a switch before any Reset makes,
        // can be told from no Reset at all.
        int resetBlock = -1;
        int processed = 0;
        int prewarmFlagSets = 0;
        bool prewarmFlag = true;
    };

    // The log is kept by reference and must outlive the model. prewarmSamples also acts as the
    // spy's identity, since process writes it as the output.
    SpyModel(Log& log, double rate = 48000.0, int inputs = 1, int outputs = 1, int prewarmSamples = 0)
        : neural::DSP(inputs, outputs, rate), log_(log), prewarmSamples_(prewarmSamples)
    {
    }
    // Fills channel 0 with the prewarm length, so one output sample shows which submodel ran. The
    // input is ignored.
    void process(double**, double** output, int num_frames) override
    {
        log_.processed += num_frames;
        for (int j = 0; j < num_frames; ++j)
            output[0][j] = prewarmSamples_;
    }
    int GetPrewarmSamples() override { return prewarmSamples_; }
    // Records the call without passing it to the base class, so no prewarm runs from here and
    // processed counts just the frames the container forwards.
    void Reset(double sampleRate, int maxBufferSize) override
    {
        ++log_.resets;
        log_.resetRate = sampleRate;
        log_.resetBlock = maxBufferSize;
    }
    void SetPrewarmOnReset(bool flag) override
    {
        ++log_.prewarmFlagSets;
        log_.prewarmFlag = flag;
    }

private:
    Log& log_;
    int prewarmSamples_;
};

Submodel spy(SpyModel::Log& log, double maxValue, double rate = 48000.0, int inputs = 1, int outputs = 1,
             int prewarmSamples = 0)
{
    return Submodel{maxValue, std::make_unique<SpyModel>(log, rate, inputs, outputs, prewarmSamples)};
}

std::unique_ptr<ContainerModel> containerOf(std::vector<Submodel> submodels, double rate = 48000.0)
{
    return std::make_unique<ContainerModel>(std::move(submodels), rate);
}

// Submodel owns its model through a unique_ptr and cannot be copied, which rules out a braced
// initializer list. The comma fold pushes from left to right, so the order of the arguments, which
// the sorting checks depend on, is kept.
template <typename... Submodels>
std::vector<Submodel> list(Submodels&&... submodels)
{
    std::vector<Submodel> result;
    (result.push_back(std::move(submodels)), ...);
    return result;
}

// The list is moved into the container inside the lambda, so it can be built from once; each check
// passes a fresh list.
std::string constructionError(std::vector<Submodel> submodels, double rate = 48000.0)
{
    return morvek::test::thrownMessage<std::runtime_error>([&] { containerOf(std::move(submodels), rate); });
}

// A complete submodel entry around a tiny generic WaveNet, whose one-in, one-out shape takes 1 + 2
// + 1 + 2 + 2 + 1 = 9 weights.
json tinySubmodel(double maxValue, double sampleRate = 48000.0)
{
    return {{"max_value", maxValue},
            {"model", makeModelFile("WaveNet", makeTinyWaveNetConfig(), randomWeights(tinyWeightCount(), 3), sampleRate)}};
}

// The weight list is empty because the submodels carry their own weights.
json containerFile(const json& config, double sampleRate = 48000.0)
{
    return makeModelFile("SlimmableContainer", config, {}, sampleRate);
}

// The output starts at -1, so a container that wrote nothing cannot be mistaken for a spy that
// writes 0.
double runOne(neural::DSP& model)
{
    double in = 0.0, out = -1.0;
    double* inPtr = &in;
    double* outPtr = &out;
    model.process(&inPtr, &outPtr, 1);
    return out;
}
} // namespace

TEST(ContainerLoading, SubmodelListMustBeANonEmptyArray)
{
    // A missing key, null, an object, an empty array and a null config must all lead to the same
    // message.
    const json configs[] = {json::object(), {{"submodels", nullptr}}, {{"submodels", json::object()}},
                            {{"submodels", json::array()}}, json()};
    for (const json& config : configs)
    {
        SCOPED_TRACE(config.dump());
        try
        {
            neural::get_dsp(containerFile(config));
            ADD_FAILURE() << "expected a refusal";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "SlimmableContainer: 'submodels' must be a non-empty array");
        }
    }
    // A config that is an array fails in the JSON library instead, with a type_error, which is not
    // a std::runtime_error and so needs its own check.
    EXPECT_THROW(neural::get_dsp(containerFile(json::array({1}))), json::type_error);
}

TEST(ContainerLoading, SubmodelEntriesAreReadStrictly)
{
    EXPECT_THROW(neural::get_dsp(containerFile({{"submodels", {5}}})), json::type_error);
    // The model is valid here and just max_value is missing; there is no default for it. The next
    // check shows that the string "1" is not converted to a number either.
    EXPECT_THROW(neural::get_dsp(containerFile({{"submodels", {{{"model", tinySubmodel(1.0)["model"]}}}}})),
                 json::out_of_range);
    EXPECT_THROW(neural::get_dsp(containerFile({{"submodels", {{{"max_value", "1"}, {"model", json::object()}}}}})),
                 json::type_error);
    // A submodel's own load error passes through unchanged.
    json broken = tinySubmodel(1.0);
    // The 8-channel shape needs 179 * 64 + 86 * 8 + 2 = 12146 weights and gets 100. The submodel
    // in front of it loads, so the error can come from this one alone.
    broken["model"] = makeModelFile("WaveNet", makeA2Config(8), randomWeights(100, 1));
    try
    {
        neural::get_dsp(containerFile({{"submodels", {tinySubmodel(0.5), broken}}}));
        ADD_FAILURE() << "expected the submodel's error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "A2FastModel: weight stream exhausted");
    }
}

TEST(ContainerLoading, SubmodelsAreCheckedWhenTheContainerIsBuilt)
{
    SpyModel::Log log;
    EXPECT_EQ(constructionError({}), "ContainerModel: no submodels provided");
    // Two equal bounds are refused as well: the order must be strictly ascending, or the second of
    // the pair could never be chosen.
    EXPECT_EQ(constructionError(list(spy(log, 0.5), spy(log, 0.5))),
              "ContainerModel: submodels must be sorted by ascending max_value");
    EXPECT_EQ(constructionError(list(spy(log, 0.7), spy(log, 0.5), spy(log, 1.0))),
              "ContainerModel: submodels must be sorted by ascending max_value");
    // The last bound must reach 1.0, so that sizes up to there have a submodel.
    EXPECT_EQ(constructionError(list(spy(log, 0.5), spy(log, 0.9))),
              "ContainerModel: last submodel max_value must be >= 1.0");
    EXPECT_EQ(constructionError(list(spy(log, 1.0))), morvek::test::noException);

    // Sample rates: a submodel without one is accepted; a container without one tests nothing.
    EXPECT_EQ(constructionError(list(spy(log, 0.5, -1.0), spy(log, 1.0))), morvek::test::noException);
    EXPECT_EQ(constructionError(list(spy(log, 0.5), spy(log, 1.0, 44100.0))),
              "ContainerModel: submodel sample rate mismatch (expected 48000, got 44100)");
    // The fraction appears in the message, whereas whole rates are printed without decimals.
    EXPECT_EQ(constructionError(list(spy(log, 1.0, 44100.5))),
              "ContainerModel: submodel sample rate mismatch (expected 48000, got 44100.5)");
    // With -1 for the container there is no rate to compare with, so even submodels that disagree
    // with each other pass.
    EXPECT_EQ(constructionError(list(spy(log, 0.5, 44100.0), spy(log, 1.0, 96000.0)), -1.0), morvek::test::noException);
}

TEST(ContainerLoading, SubmodelsMustBeMonoInAndOut)
{
    // The container is handed one channel pointer each way and passes them on unchanged.
    SpyModel::Log log;
    // The index in the message is the position in the list, counted from 0.
    EXPECT_EQ(constructionError(list(spy(log, 0.5), spy(log, 1.0, 48000.0, 1, 2))),
              "ContainerModel: submodel 1 must have 1 input and 1 output channel (has 1 and 2)");
    EXPECT_EQ(constructionError(list(spy(log, 1.0, 48000.0, 2, 1))),
              "ContainerModel: submodel 0 must have 1 input and 1 output channel (has 2 and 1)");

    // Through a model file as well: a generic WaveNet with two outputs.
    json wide = tinySubmodel(1.0);
    // The second head output raises the weight count from 9 to 11, so the file itself loads and
    // the refusal comes from the container.
    wide["model"] = makeModelFile("WaveNet", makeTinyWaveNetConfig(1, 2), randomWeights(tinyWeightCount(1, 2), 5));
    try
    {
        neural::get_dsp(containerFile({{"submodels", {wide}}}));
        ADD_FAILURE() << "expected the stereo submodel to be refused";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "ContainerModel: submodel 0 must have 1 input and 1 output channel (has 1 and 2)");
    }
}

TEST(ContainerModel, RunsItsLastSubmodelUntilASizeIsSet)
{
    SpyModel::Log small, large;
    // Prewarm lengths 10 and 20 tell the two spies apart, both through GetPrewarmSamples and
    // through the output.
    auto container = containerOf(list(spy(small, 0.5, 48000.0, 1, 1, 10), spy(large, 1.0, 48000.0, 1, 1, 20)));
    EXPECT_EQ(container->GetPrewarmSamples(), 20);
    EXPECT_EQ(runOne(*container), 20.0);
    EXPECT_EQ(large.processed, 1);
    EXPECT_EQ(small.processed, 0);
    // The last bound is left out, since no larger submodel follows it: two submodels give one
    // breakpoint, and a single one gives none.
    EXPECT_EQ(container->GetSlimmableSizeBreakpoints(), std::vector<double>{0.5});

    // Only the active submodel is prepared by Reset.
    container->Reset(44100.0, 256);
    EXPECT_EQ(large.resets, 1);
    EXPECT_EQ(large.resetRate, 44100.0);
    EXPECT_EQ(large.resetBlock, 256);
    EXPECT_EQ(small.resets, 0);

    // The prewarm flag reaches every submodel.
    container->SetPrewarmOnReset(false);
    // The flag cannot stop at the active submodel, because the other one is reset later, when a
    // switch selects it, and has to know by then whether to prewarm.
    EXPECT_EQ(small.prewarmFlagSets, 1);
    EXPECT_EQ(large.prewarmFlagSets, 1);
    EXPECT_FALSE(small.prewarmFlag);
    EXPECT_FALSE(large.prewarmFlag);

    SpyModel::Log only;
    EXPECT_TRUE(containerOf(list(spy(only, 1.0)))->GetSlimmableSizeBreakpoints().empty());
}

TEST(ContainerModel, SizeChoosesTheSubmodelByExclusiveUpperBound)
{
    struct Case
    {
        double size;
        double expected; // prewarm length of the submodel that should run
    };
    // A submodel runs for sizes below its bound, so 0.5 itself already selects the second. Sizes
    // above all bounds stay with the last one, and NaN ends there too, because its comparisons are
    // false.
    const Case cases[] = {{0.49, 10}, {0.5, 20}, {0.99, 20}, {2.0, 20}, {-1.0, 10}, {0.0, 10},
                          {std::numeric_limits<double>::quiet_NaN(), 20}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.size);
        SpyModel::Log small, large;
        // A new container for each case starts on the last submodel, so the choice does not depend
        // on the size tried before.
        auto container = containerOf(list(spy(small, 0.5, 48000.0, 1, 1, 10), spy(large, 1.0, 48000.0, 1, 1, 20)));
        container->SetSlimmableSize(c.size);
        EXPECT_EQ(container->GetPrewarmSamples(), c.expected);
        EXPECT_EQ(runOne(*container), c.expected);
    }
}

TEST(ContainerModel, SwitchingPreparesTheTargetWithTheRecordedRateAndBlock)
{
    SpyModel::Log small, large;
    auto container = containerOf(list(spy(small, 0.5), spy(large, 1.0)));

    // Before any Reset: the container's own rate and no block size.
    container->SetSlimmableSize(0.2);
    EXPECT_EQ(small.resets, 1);
    EXPECT_EQ(small.resetRate, 48000.0);
    EXPECT_EQ(small.resetBlock, 0);

    // Asking for the running submodel again resets nothing.
    container->SetSlimmableSize(0.3);
    EXPECT_EQ(small.resets, 1);

    container->Reset(96000.0, 64);
    EXPECT_EQ(small.resets, 2);
    // Size 1.0 is below neither bound and falls to the last submodel. It is reset with 96000 and
    // 64, the values recorded while the small one was active, and not with the container's initial
    // 48000.
    container->SetSlimmableSize(1.0);
    EXPECT_EQ(large.resets, 1);
    EXPECT_EQ(large.resetRate, 96000.0);
    EXPECT_EQ(large.resetBlock, 64);
    // The one left keeps its state.
    EXPECT_EQ(small.resets, 2);
}

TEST(ContainerModel, CaptureShapedContainerPlaysItsSubmodelsExactly)
{
    const auto weights3 = randomWeights(a2WeightCount(3), 31);
    const auto weights8 = randomWeights(a2WeightCount(8), 38);
    const json file3 = makeModelFile("WaveNet", makeA2Config(3), weights3);
    const json file8 = makeModelFile("WaveNet", makeA2Config(8), weights8);
    const json capture = containerFile(
        {{"submodels", {{{"max_value", 0.5}, {"model", file3}}, {{"max_value", 1.0}, {"model", file8}}}}});
    const auto input = variedSignal(24000);
    const int block = 256;

    const auto play = [&](neural::DSP& model) { return morvek::test::runBlocks(model, input, {block}); };
    // Plays a submodel's file loaded by itself, with the same rate, block size and input. This is
    // the reference for both halves of the test.
    const auto alone = [&](const json& file) {
        auto model = neural::get_dsp(file);
        model->Reset(48000.0, block);
        return play(*model);
    };

    ASSERT_TRUE(neural::ConfigParserRegistry::instance().hasParser("SlimmableContainer"));
    auto container = neural::get_dsp(capture);
    EXPECT_EQ(container->GetPrewarmSamples(), 6346);
    container->Reset(48000.0, block);

    // The buffers and the block list are made before the guard, which would count them against
    // the container.
    std::vector<double> in = input;
    std::vector<double> output(input.size());
    const std::vector<int> blocks{block};
    {
        // The inner scope ends the guard before the reference model is loaded, which allocates.
        morvek::test::RealtimeGuard guard;
        morvek::test::playBlocks(*container, in, output, blocks);
        EXPECT_EQ(guard.counts().total(), 0) << guard.counts().describe();
    }
    // The samples must be equal without any tolerance: the container forwards the call and must
    // not touch the signal.
    EXPECT_EQ(output, alone(file8));

    // get_dsp returns the general DSP type, so the size control has to be reached through a cast.
    auto* slimmable = dynamic_cast<neural::SlimmableModel*>(container.get());
    ASSERT_NE(slimmable, nullptr);
    EXPECT_EQ(slimmable->GetSlimmableSizeBreakpoints(), std::vector<double>{0.5});
    // The switch itself resets the small submodel with the recorded rate and block size. It has
    // processed no input yet, so it can play from the start without another Reset and still match
    // its file played alone.
    slimmable->SetSlimmableSize(0.25);
    EXPECT_EQ(play(*container), alone(file3));
}
