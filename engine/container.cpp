/*
 * Loads several complete models from one configuration and passes the audio calls to the one that
 * is active. create_config copies the JSON, ContainerConfig::create builds the submodels, and the
 * ContainerModel constructor refuses a list that breaks its rules. From then on active_index picks
 * the submodel that processes, prewarms and resets. Reset and SetSlimmableSize hold submodel_mutex
 * while they reset a submodel; process takes no lock and reads the atomic index.
 */
#include "container.h"

#include "checked.h"

#include <sstream>
#include <stdexcept>
#include <string>

namespace neural::container
{
namespace
{
// The channel counts are protected members of every model; a pointer to member formed inside a
// derived class reads them on any model.
struct ChannelCounts : neural::DSP
{
    static int inputs(const neural::DSP& model) { return model.*(&ChannelCounts::num_input_channels); }
    static int outputs(const neural::DSP& model) { return model.*(&ChannelCounts::num_output_channels); }
};

std::string rate_text(double rate)
{
    // Stream output prints 48000 as "48000", where std::to_string would give "48000.000000".
    std::ostringstream text;
    text << rate;
    return text.str();
}
} // namespace

std::unique_ptr<neural::ModelConfig> create_config(const nlohmann::json& config, double sampleRate)
{
    // Has to come before the constructor below, which copies the JSON and recurses once per level.
    neural::checked::require_nesting(config, "SlimmableContainer");
    return std::make_unique<ContainerConfig>(config, sampleRate);
}

std::unique_ptr<neural::DSP> ContainerConfig::create(std::vector<float> /*weights*/, double sampleRate)
{
    // A missing key counts as null; a configuration that is neither an object nor null makes the
    // JSON library raise its type error here.
    const nlohmann::json list = config.is_null() ? nlohmann::json() : config.value("submodels", nlohmann::json());
    if (!list.is_array() || list.empty())
        throw std::runtime_error("SlimmableContainer: 'submodels' must be a non-empty array");

    std::vector<Submodel> submodels;
    submodels.reserve(list.size());
    for (const nlohmann::json& element : list)
    {
        Submodel submodel;
        // at() throws when the key is missing, so a submodel never runs with the default bound of
        // 0.
        submodel.max_value = element.at("max_value").get<double>();
        submodel.model = neural::get_dsp(element.at("model"), neural::DspLoadOptions{});
        submodels.push_back(std::move(submodel));
    }
    return std::make_unique<ContainerModel>(std::move(submodels), sampleRate);
}

ContainerModel::ContainerModel(std::vector<Submodel> submodels_, double expected_sample_rate)
    : neural::DSP(1, 1, expected_sample_rate), submodels(std::move(submodels_))
{
    // Comes first, because back() and size() - 1 below need at least one element.
    if (submodels.empty())
        throw std::runtime_error("ContainerModel: no submodels provided");
    // Equal bounds are refused too: in 0.5, 0.5, 1.0 the second submodel could never be chosen by
    // SetSlimmableSize.
    for (std::size_t i = 1; i < submodels.size(); ++i)
        if (submodels[i - 1].max_value >= submodels[i].max_value)
            throw std::runtime_error("ContainerModel: submodels must be sorted by ascending max_value");
    if (submodels.back().max_value < 1.0)
        throw std::runtime_error("ContainerModel: last submodel max_value must be >= 1.0");
    // A rate of -1.0 on either side skips the comparison: a container with it checks no submodel,
    // and a submodel with it is accepted at whatever rate the container expects.
    if (expected_sample_rate != -1.0)
        for (const Submodel& submodel : submodels)
        {
            const double rate = submodel.model->GetExpectedSampleRate();
            if (rate != expected_sample_rate && rate != -1.0)
                throw std::runtime_error("ContainerModel: submodel sample rate mismatch (expected "
                                         + rate_text(expected_sample_rate) + ", got " + rate_text(rate) + ")");
        }
    // The processor hands the container one channel pointer each way, and the container passes the
    // same pointers on: a wider submodel would read and write past them.
    for (std::size_t i = 0; i < submodels.size(); ++i)
    {
        const neural::DSP& model = *submodels[i].model;
        if (ChannelCounts::inputs(model) != 1 || ChannelCounts::outputs(model) != 1)
            throw std::runtime_error("ContainerModel: submodel " + std::to_string(i)
                                     + " must have 1 input and 1 output channel (has "
                                     + std::to_string(ChannelCounts::inputs(model)) + " and "
                                     + std::to_string(ChannelCounts::outputs(model)) + ")");
    }
    // Until SetSlimmableSize chooses otherwise, the submodel with the highest bound runs.
    active_index.store(submodels.size() - 1);
}

ContainerModel::~ContainerModel() = default;

void ContainerModel::prewarm()
{
    active_().prewarm();
}

void ContainerModel::process(double** input, double** output, int num_frames)
{
    // The index is loaded once per call, so a block runs through one submodel and a switch takes
    // effect with a later block.
    active_().process(input, output, num_frames);
}

int ContainerModel::GetPrewarmSamples()
{
    return active_().GetPrewarmSamples();
}

void ContainerModel::Reset(double sampleRate, int maxBufferSize)
{
    std::lock_guard<std::mutex> lock(submodel_mutex);
    // Kept for SetSlimmableSize, which resets a submodel with this rate when switching to it; only
    // the active one is reset here.
    external_sample_rate = sampleRate;
    have_external_sample_rate = true;
    SetMaxBufferSize(maxBufferSize);
    active_().Reset(sampleRate, maxBufferSize);
}

void ContainerModel::SetPrewarmOnReset(bool prewarmOnReset)
{
    prewarm_on_reset = prewarmOnReset;
    // Inactive submodels get the flag too, since a later switch resets them.
    for (Submodel& submodel : submodels)
        submodel.model->SetPrewarmOnReset(prewarmOnReset);
}

void ContainerModel::SetSlimmableSize(double size)
{
    // With bounds 0.5 and 1.0, size 0.3 picks index 0 and size 0.5 picks index 1. Size 1.0 is
    // below neither bound and keeps this default, the last submodel.
    std::size_t target = submodels.size() - 1;
    for (std::size_t i = 0; i < submodels.size(); ++i)
        if (submodels[i].max_value > size)
        {
            target = i;
            break;
        }
    if (target == active_index.load())
        return;

    std::lock_guard<std::mutex> lock(submodel_mutex);
    // Tested again under the lock, as another thread may have switched in the meantime.
    if (target == active_index.load())
        return;
    const double rate = have_external_sample_rate ? external_sample_rate : expected_sample_rate;
    // The reset has to finish before the index is stored; otherwise process could pick a submodel
    // not yet set up for the current rate and block size.
    submodels[target].model->Reset(rate, max_buffer_size);
    active_index.store(target);
}

std::vector<double> ContainerModel::GetSlimmableSizeBreakpoints() const
{
    std::vector<double> breakpoints;
    // The last bound is left out, as crossing it changes nothing: 0.5 and 1.0 give just 0.5.
    for (std::size_t i = 0; i + 1 < submodels.size(); ++i)
        breakpoints.push_back(submodels[i].max_value);
    return breakpoints;
}

namespace
{
const neural::ConfigParserHelper register_container("SlimmableContainer", create_config);
} // namespace
} // namespace neural::container
