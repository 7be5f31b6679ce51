// The committed capture files: both submodels of each take the fast path and run without allocating
// once reset, and trained weights play the same on the fast path as on the generic WaveNet.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "A2ModelFiles.h"
#include "BlockRunner.h"
#include "RealtimeGuard.h"
#include "a2_fast.h"
#include "dsp.h"
#include "get_dsp.h"
#include "model.h"
#include "slimmable_wavenet.h"
#include "wavenet_params.h"

namespace
{
// A missing folder gives an empty list rather than an error, so the tests can skip. The search
// does not descend into subfolders, and the order of the files is unspecified.
std::vector<std::filesystem::path> captureFiles()
{
    std::vector<std::filesystem::path> files;
    const std::filesystem::path folder = std::filesystem::path(MORVEK_SOURCE_DIR) / "resources" / "captures";
    if (std::filesystem::is_directory(folder))
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().extension() == ".json")
                files.push_back(entry.path());
    return files;
}
} // namespace

TEST(EmbeddedCaptureRoad, EverySubmodelHasTheFastPathShape)
{
    const auto files = captureFiles();
    if (files.empty())
        GTEST_SKIP() << "no capture files yet";

    std::vector<double> input(512, 0.1), output(512, 0.0);
    double* in = input.data();
    double* out = output.data();
    for (const auto& path : files)
    {
        SCOPED_TRACE(path.filename().string());
        std::ifstream stream(path);
        const nlohmann::json file = nlohmann::json::parse(stream);
        ASSERT_EQ(file.at("architecture"), "SlimmableContainer");
        // Submodel order matters: the first must have 3 channels, and any after it must have 8.
        int expectedChannels = 3;
        for (const auto& submodel : file.at("config").at("submodels"))
        {
            int channels = 0;
            EXPECT_TRUE(neural::wavenet::a2_fast::is_a2_shape(submodel.at("model").at("config"), &channels));
            EXPECT_EQ(channels, expectedChannels);
            expectedChannels = 8;
        }

        auto capture = neural::get_dsp(file);
        capture->Reset(48000.0, 512);
        // The guard starts after loading and Reset, which may allocate; only the two process calls
        // fall between it and the reading of its counts.
        morvek::test::RealtimeGuard guard;
        capture->process(&in, &out, 512);
        // A block shorter than the announced 512 must be just as free of allocations as a full
        // one.
        capture->process(&in, &out, 100);
        EXPECT_EQ(guard.counts().total(), 0) << guard.counts().describe();
        // 6331 frames for the layers plus 15 for the head. The generic WaveNet would count 6347,
        // so the figure also tells the paths apart.
        EXPECT_EQ(capture->GetPrewarmSamples(), 6346);
        // Stops here on a null cast, since the next check dereferences the same cast.
        ASSERT_NE(dynamic_cast<neural::SlimmableModel*>(capture.get()), nullptr);
        EXPECT_EQ(dynamic_cast<neural::SlimmableModel*>(capture.get())->GetSlimmableSizeBreakpoints(),
                  std::vector<double>{0.5});
    }
}

TEST(EmbeddedCaptureRoad, TrainedWeightsPlayTheSameOnBothPaths)
{
    const auto files = captureFiles();
    if (files.empty())
        GTEST_SKIP() << "no capture files yet";

    std::ifstream stream(files.front());
    const nlohmann::json file = nlohmann::json::parse(stream);
    // Index 1 is the 8-channel submodel, as the test above requires.
    const nlohmann::json& submodel = file.at("config").at("submodels").at(1).at("model");
    const auto weights = submodel.at("weights").get<std::vector<float>>();

    auto fast = neural::wavenet::a2_fast::create_a2_fast_config(submodel.at("config"))->create(weights, 48000.0);
    // Built from WaveNetConfig directly, because create_config would choose the fast path for this
    // shape.
    auto generic = std::make_unique<neural::wavenet::WaveNetConfig>(
                       neural::wavenet::parse_config_json(submodel.at("config"), 48000.0))
                       ->create(weights, 48000.0);

    const auto input = wfast_test::variedSignal(48000);
    // Both models get the same reset and the same 100 blocks of 480 frames, so only the path
    // differs.
    const auto play = [&](neural::DSP& model) {
        model.Reset(48000.0, 480);
        return morvek::test::runBlocks(model, input, {480});
    };
    const auto fastOutput = play(*fast);
    const auto reference = play(*generic);
    double diff = 0.0, energy = 0.0;
    for (std::size_t i = 0; i < input.size(); ++i)
    {
        diff += (fastOutput[i] - reference[i]) * (fastOutput[i] - reference[i]);
        energy += reference[i] * reference[i];
    }
    // Two silent outputs would otherwise end in 0/0 below.
    ASSERT_GT(energy, 0.0);
    // The error is relative to the reference: a constant reference of 0.5 with a constant error of
    // 0.000001 gives 2e-6 and passes.
    EXPECT_LT(std::sqrt(diff / energy), 1e-5);
}
