// Loading a model file through the architecture registry: order of the checks, metadata, weights and
// both entry points.
#include "get_dsp.h"

#include <gtest/gtest.h>

#include "ThrownMessage.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

using nlohmann::json;

namespace
{
// ProbeConfig creates this model and probe() casts back to it. The using declarations open the
// base's fields to the tests; the class sets none of them itself, so a test sees what the base and
// the loader put there.
class ProbeModel : public neural::DSP
{
public:
    explicit ProbeModel(double sampleRate)
        : neural::DSP(1, 1, sampleRate)
    {
    }
    using neural::DSP::has_input_level;
    using neural::DSP::has_loudness;
    using neural::DSP::has_output_level;
    using neural::DSP::input_level_dbu;
    using neural::DSP::loudness;
    using neural::DSP::max_buffer_size;
    using neural::DSP::output_level_dbu;
};

// What the test architecture's parser and create last saw.
struct Seen
{
    // The next load through the probe parser overwrites these, so a test has to read them straight
    // after its own get_dsp call.
    json config;
    double parserSampleRate = 0.0;
    double createSampleRate = 0.0;
    std::vector<float> weights;
    // Not set back to zero between tests, so it is compared with an earlier reading.
    int parses = 0;
} seen;

class ProbeConfig : public neural::ModelConfig
{
public:
    std::unique_ptr<neural::DSP> create(std::vector<float> weights, double sampleRate) override
    {
        seen.weights = std::move(weights);
        seen.createSampleRate = sampleRate;
        return std::make_unique<ProbeModel>(sampleRate);
    }
};

std::unique_ptr<neural::ModelConfig> parse_probe(const json& config, double sampleRate)
{
    // The parser runs before create, and each notes the sample rate separately, so a rate lost
    // between the two steps would show.
    seen.config = config;
    seen.parserSampleRate = sampleRate;
    ++seen.parses;
    return std::make_unique<ProbeConfig>();
}

const char* const kProbe = "CoreTestProbe";
// Registers the parser during static initialisation, before the first test runs. The name must be
// unique, since a second registration of it throws.
neural::ConfigParserHelper registerProbe(kProbe, parse_probe);

// The defaults make a record that loads, so a caller replaces just what its case is about. Null
// metadata stands for a model that has none.
neural::dspData makeRecord(json metadata = nullptr, std::string architecture = kProbe, std::string version = "0.7.0")
{
    neural::dspData data;
    data.version = std::move(version);
    data.architecture = std::move(architecture);
    data.config = {{"size", 3}};
    data.metadata = std::move(metadata);
    data.weights = {1.0f, 2.0f, 3.0f};
    data.expected_sample_rate = 48000.0;
    return data;
}

// Size, weights and rate differ from those of makeRecord, so values left in seen by a record load
// cannot pass for those of a file load. The weights are exact in float, which allows comparing
// them for equality.
json makeFile()
{
    return {{"version", "0.7.0"},
            {"architecture", kProbe},
            {"config", {{"size", 2}}},
            {"weights", {0.5, -0.25}},
            {"sample_rate", 44100}};
}

// The cast is to a reference, so a model of another type throws std::bad_cast instead of giving a
// null pointer. The result is valid only while the unique_ptr holds the model.
ProbeModel& probe(const std::unique_ptr<neural::DSP>& model) { return dynamic_cast<ProbeModel&>(*model); }

// Gives the text of the thrown message, or noException when the call returns normally, so both
// outcomes can be compared as strings.
template <typename Call>
std::string failure_of(Call call)
{
    return morvek::test::thrownMessage(call);
}
} // namespace

TEST(ArchitectureRegistry, KnowsRegisteredNamesAndRefusesDuplicates)
{
    auto& registry = neural::ConfigParserRegistry::instance();
    EXPECT_EQ(&registry, &neural::ConfigParserRegistry::instance());
    EXPECT_TRUE(registry.hasParser(kProbe));
    EXPECT_FALSE(registry.hasParser("GRU"));

    EXPECT_EQ(failure_of([&] { registry.registerParser(kProbe, parse_probe); }),
              std::string("Config parser already registered for: ") + kProbe);

    registry.registerParser("CoreTestLate", parse_probe);
    EXPECT_TRUE(registry.hasParser("CoreTestLate"));
}

TEST(ModelLoading, RecordRoadHandsConfigRateAndWeightsToTheParser)
{
    auto data = makeRecord();
    auto model = neural::get_dsp(data, neural::DspLoadOptions{});
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(seen.config, data.config);
    EXPECT_EQ(seen.parserSampleRate, 48000.0);
    EXPECT_EQ(seen.createSampleRate, 48000.0);
    EXPECT_EQ(seen.weights, (std::vector<float>{1, 2, 3}));
    // The record is passed as an lvalue, yet its weights are moved out while config and version
    // stay. A caller that needs the weights again must keep a copy.
    EXPECT_TRUE(data.weights.empty());
    EXPECT_EQ(data.version, "0.7.0");
    EXPECT_EQ(model->GetExpectedSampleRate(), 48000.0);
    // A fresh model has not been reset.
    EXPECT_EQ(probe(model).max_buffer_size, 0);
}

TEST(ModelLoading, UnknownArchitectureLeavesTheRecordIntact)
{
    auto data = makeRecord(nullptr, "GRU");
    // The lookup fails before the weights are moved out, so the record still holds them after the
    // error.
    EXPECT_EQ(failure_of([&] { neural::get_dsp(data); }), "No config parser registered for architecture: GRU");
    EXPECT_EQ(data.weights, (std::vector<float>{1, 2, 3}));
}

TEST(ModelLoading, VersionIsCheckedFirst)
{
    const int parsesBefore = seen.parses;
    // Three things are wrong with this record: the version, the metadata and the architecture. The
    // message shows which one is met first.
    auto data = makeRecord({{"loudness", "not a number"}}, "GRU", "0.8.0");
    EXPECT_EQ(failure_of([&] { neural::get_dsp(data); }), "Model config is an unsupported version 0.8.0.");

    // Metadata is read before the architecture is looked up.
    auto badMetadata = makeRecord({{"loudness", "not a number"}}, "GRU");
    EXPECT_THROW(neural::get_dsp(badMetadata), json::type_error);
    EXPECT_EQ(seen.parses, parsesBefore);

    // The same order holds on the file road: the old version is reported although the weights are
    // missing too.
    json file = makeFile();
    file.erase("weights");
    file["version"] = "0.4.0";
    EXPECT_EQ(failure_of([&] { neural::get_dsp(file); }), "Model config is an unsupported version 0.4.0.");
}

TEST(ModelLoading, MetadataSetsOnlyTheNumbersItHolds)
{
    struct Case
    {
        const char* name;
        json metadata;
        bool hasLoudness;
        double loudness;
        bool hasInput;
        float input;
        bool hasOutput;
        float output;
    };
    // A null value counts as absent, and metadata that is not an object is ignored as a whole. The
    // levels are float while loudness is double, so 0.1 is expected as 0.1f.
    const std::vector<Case> cases = {
        {"null", nullptr, false, 0, false, 0, false, 0},
        {"loudness and other keys", {{"loudness", -18.5}, {"gain", 0.6}}, true, -18.5, false, 0, false, 0},
        {"null loudness", {{"loudness", nullptr}}, false, 0, false, 0, false, 0},
        {"input level", {{"input_level_dbu", 12.25}}, false, 0, true, 12.25f, false, 0},
        {"all three", {{"loudness", -3}, {"input_level_dbu", 0.1}, {"output_level_dbu", -7}}, true, -3, true,
         0.1f, true, -7.0f},
        {"array", json::array({1, 2}), false, 0, false, 0, false, 0},
        {"string", "loud", false, 0, false, 0, false, 0},
    };
    for (const auto& c : cases)
    {
        auto data = makeRecord(c.metadata);
        auto model = neural::get_dsp(data);
        const auto& m = probe(model);
        EXPECT_EQ(m.has_loudness, c.hasLoudness) << c.name;
        EXPECT_EQ(m.loudness, c.loudness) << c.name;
        EXPECT_EQ(m.has_input_level, c.hasInput) << c.name;
        EXPECT_EQ(m.input_level_dbu, c.input) << c.name;
        EXPECT_EQ(m.has_output_level, c.hasOutput) << c.name;
        EXPECT_EQ(m.output_level_dbu, c.output) << c.name;
    }
}

TEST(ModelLoading, MetadataValuesMustBeNumbers)
{
    // Null is not in this list because it counts as absent. The JSON library turns true into 1
    // when asked for a float, so refusing it takes more than the plain conversion.
    for (const json& value : {json("12"), json(true), json::array({1}), json::object()})
    {
        auto data = makeRecord({{"output_level_dbu", value}});
        EXPECT_THROW(neural::get_dsp(data), json::type_error) << value;
    }
}

TEST(ModelLoading, FileRoadReadsTheWholeObjectWithoutChangingIt)
{
    const json file = makeFile();
    const json before = file;
    auto model = neural::get_dsp(file);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(file, before);
    EXPECT_EQ(seen.config, file["config"]);
    EXPECT_EQ(seen.weights, (std::vector<float>{0.5f, -0.25f}));
    EXPECT_EQ(seen.createSampleRate, 44100.0);

    json withMetadata = makeFile();
    withMetadata["metadata"] = {{"loudness", -12.0}};
    EXPECT_EQ(probe(neural::get_dsp(withMetadata)).loudness, -12.0);

    // A missing rate is allowed and reaches both steps as -1, whereas a rate of the wrong type is
    // an error.
    json noRate = makeFile();
    noRate.erase("sample_rate");
    neural::get_dsp(noRate);
    EXPECT_EQ(seen.parserSampleRate, -1.0);
    EXPECT_EQ(seen.createSampleRate, -1.0);
}

TEST(ModelLoading, FileRoadReportsMalformedFiles)
{
    // Both helpers start from a fresh valid file, so a failure comes from the one key they change.
    auto without = [](const char* key) {
        json file = makeFile();
        file.erase(key);
        return file;
    };
    auto with = [](const char* key, json value) {
        json file = makeFile();
        file[key] = std::move(value);
        return file;
    };

    EXPECT_THROW(neural::get_dsp(without("version")), json::out_of_range);
    EXPECT_THROW(neural::get_dsp(with("version", 7)), json::type_error);
    EXPECT_THROW(neural::get_dsp(without("config")), json::out_of_range);
    // Missing weights have a message of their own, unlike the other missing keys here, which give
    // the library's out_of_range.
    EXPECT_EQ(failure_of([&] { neural::get_dsp(without("weights")); }), "Corrupted model file is missing weights.");
    EXPECT_THROW(neural::get_dsp(with("weights", "1,2")), json::type_error);
    // One bad element is enough to refuse the array, even after a good one.
    EXPECT_THROW(neural::get_dsp(with("weights", json::array({1, "2"}))), json::type_error);
    EXPECT_THROW(neural::get_dsp(with("weights", json::array({1, true}))), json::type_error);
    EXPECT_THROW(neural::get_dsp(without("architecture")), json::out_of_range);
    EXPECT_THROW(neural::get_dsp(with("architecture", 1)), json::type_error);
    EXPECT_THROW(neural::get_dsp(with("sample_rate", "48000")), json::type_error);
    EXPECT_THROW(neural::get_dsp(with("sample_rate", true)), json::type_error);
    EXPECT_EQ(failure_of([&] { neural::get_dsp(with("architecture", "GRU")); }),
              "No config parser registered for architecture: GRU");
}

TEST(ModelLoading, FileRoadChecksAPartiallySupportedVersionTwice)
{
    json file = makeFile();
    file["version"] = "0.7.2";
    // Capturing has to start before the load and ends with GetCapturedStderr. Each check prints
    // its own warning, hence the same line twice.
    testing::internal::CaptureStderr();
    EXPECT_NE(neural::get_dsp(file), nullptr);
    const std::string line = "Model config is a partially-supported version 0.7.2. Continuing with partial support.\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
}

// A file may nest its configuration arbitrarily deep. Where the file road only reads it, it loads;
// where a parser keeps a copy (the JSON library's copy recurses once per level), the depth is refused.
TEST(ModelLoading, FileRoadReadsDeepConfigurationsAndRefusesToCopyThem)
{
    struct Case
    {
        const char* name;
        std::string architecture;
        std::string config; // "DEEP" stands for arrays nested 300000 levels
        std::string message;
    };
    const std::string tooDeep = ": nests deeper than 256 levels of arrays and objects";
    // The Linear case needs exactly one weight, a field of 1 without bias, and the file built
    // below supplies one, so it loads to the end. The other cases stop at the depth check.
    const std::vector<Case> cases = {
        {"an unread key", "Linear", R"({"receptive_field":1,"bias":false,"deep":DEEP})", morvek::test::noException},
        {"in a layer array", "WaveNet", R"({"layers":[{"deep":DEEP}],"head_scale":1})", "Layer array 0" + tooDeep},
        {"in a slimmable WaveNet", "WaveNet",
         R"({"layers":[{"slimmable":{"method":"slice_channels_uniform"},"deep":DEEP}],"head_scale":1})",
         "SlimmableWavenet" + tooDeep},
        {"in a container", "SlimmableContainer", R"({"submodels":[],"deep":DEEP})", "SlimmableContainer" + tooDeep},
    };
    const std::string deep = std::string(300000, '[') + std::string(300000, ']');
    for (const auto& c : cases)
    {
        // The deep value goes into the metadata of each file as well. The Linear case would not
        // load if metadata were copied on the way.
        std::string config = c.config;
        config.replace(config.find("DEEP"), 4, deep);
        // Built from text: composing the object in code would copy the deep value.
        const json file = json::parse(R"({"version":"0.7.0","architecture":")" + c.architecture +
                                      R"(","weights":[0.5],"metadata":{"deep":)" + deep + R"(},"config":)" + config +
                                      "}");
        // The file is captured by reference, since a copy made here would itself recurse through
        // the nested levels.
        EXPECT_EQ(failure_of([&] { neural::get_dsp(file); }), c.message) << c.name;
    }
}
