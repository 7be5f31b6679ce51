// Every capture file in resources/captures must take the fast path in both of its submodels, and
// run without allocating once reset.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RealtimeGuard.h"
#include "a2_fast.h"
#include "dsp.h"
#include "get_dsp.h"
#include "slimmable_wavenet.h"

namespace
{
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
        morvek::test::RealtimeGuard guard;
        capture->process(&in, &out, 512);
        capture->process(&in, &out, 100);
        EXPECT_EQ(guard.counts().total(), 0) << guard.counts().describe();
        EXPECT_EQ(capture->GetPrewarmSamples(), 6346);
        ASSERT_NE(dynamic_cast<neural::SlimmableModel*>(capture.get()), nullptr);
        EXPECT_EQ(dynamic_cast<neural::SlimmableModel*>(capture.get())->GetSlimmableSizeBreakpoints(),
                  std::vector<double>{0.5});
    }
}
