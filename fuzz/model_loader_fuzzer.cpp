// Bytes as a model file: parse, load, and when the engine accepts the file, reset the model and
// process two short blocks. A refusal is any exception from loading; a crash, a sanitizer report,
// an exception after a successful load or an allocation beyond the fuzzer's limit is a fault.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "dsp.h"
#include "get_dsp.h"

namespace
{
constexpr int kBlock = 64;

// The channel counts are protected members of every model.
struct ChannelCounts : neural::DSP
{
    static int inputs(const neural::DSP& model) { return model.*(&ChannelCounts::num_input_channels); }
    static int outputs(const neural::DSP& model) { return model.*(&ChannelCounts::num_output_channels); }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto file = nlohmann::json::parse(data, data + size, nullptr, false);
    if (file.is_discarded())
        return 0;

    std::unique_ptr<neural::DSP> model;
    try
    {
        model = neural::get_dsp(file);
    }
    catch (const std::exception&)
    {
        return 0;
    }
    if (model == nullptr)
        return 0;

    std::vector<std::vector<double>> in(static_cast<std::size_t>(ChannelCounts::inputs(*model)));
    std::vector<std::vector<double>> out(static_cast<std::size_t>(ChannelCounts::outputs(*model)));
    std::vector<double*> inPointers, outPointers;
    for (auto& channel : in)
    {
        channel.resize(kBlock);
        for (int i = 0; i < kBlock; ++i)
            channel[static_cast<std::size_t>(i)] = (i % 7 - 3) * 0.1;
        inPointers.push_back(channel.data());
    }
    for (auto& channel : out)
    {
        channel.assign(kBlock, 0.0);
        outPointers.push_back(channel.data());
    }

    // Prewarming runs the whole receptive field, which a file can make long; two blocks tell as much.
    model->SetPrewarmOnReset(false);
    model->Reset(48000.0, kBlock);
    model->process(inPointers.data(), outPointers.data(), kBlock);
    model->process(inPointers.data(), outPointers.data(), kBlock / 2 + 1);
    return 0;
}
