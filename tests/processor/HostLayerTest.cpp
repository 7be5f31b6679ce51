// Our host layer drives the processor through its factory entry as a plug-in host does.

#include <gtest/gtest.h>

#include <map>

#include "PluginHost.h"
#include "ProcessorTestSupport.h"

using morvek::host::PluginHost;

TEST(HostLayer, DrivesTheProcessorLikeAHost)
{
    PluginHost host;
    EXPECT_EQ(host.processor().getName(), "Morvek Talum");
    EXPECT_FALSE(host.setLayout(2, 1));
    // Must succeed, since the rest of the test relies on one input and two outputs.
    ASSERT_TRUE(host.setLayout(1, 2));
    EXPECT_EQ(host.inputChannels(), 1);
    EXPECT_EQ(host.outputChannels(), 2);

    juce::AudioBuffer<float> block(2, 256);
    block.clear();
    // A single non-zero sample, so that silence afterwards proves the block was cleared.
    block.setSample(0, 0, 1.0f);
    host.render(block); // not prepared: silence, the processor is not called
    EXPECT_EQ(block.getMagnitude(0, 256), 0.0f);

    host.setParameter("amp", 77.8f);
    host.setParameter("is amp 1", 0.0f);
    EXPECT_NEAR(host.getParameter("amp"), 77.8f, 1e-4);
    // Values outside the range and unknown IDs throw instead of being clamped or ignored.
    EXPECT_THROW(host.setParameter("amp", 100.5f), std::invalid_argument);
    EXPECT_THROW(host.setParameter("volume", 1.0f), std::invalid_argument);

    // A rate other than the captures' 48 kHz brings in the resampler, hence the latency above
    // zero.
    host.prepare(44100, 256);
    EXPECT_TRUE(host.isPrepared());
    EXPECT_GT(host.latencySamples(), 0);
    EXPECT_DOUBLE_EQ(host.tailSeconds(), 0.5);
    const auto signal = morvek::test::testSignal(256, 44100);
    for (int b = 0; b < 20; ++b)
    {
        // Rendering is in place, so both channels still hold the previous output.
        block.clear();
        block.copyFrom(0, 0, signal.data(), 256);
        host.render(block);
    }
    EXPECT_GT(block.getMagnitude(0, 0, 256), 1e-4f);
    // The mono path feeds both outputs, so they must match exactly.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(block.getSample(0, i), block.getSample(1, i));

    const auto state = host.saveState();
    PluginHost other;
    // A new host starts at dial 50 on amplifier 1, so 77.8 and 0 can come only from the restored
    // state.
    other.restoreState(state);
    EXPECT_NEAR(other.getParameter("amp"), 77.8f, 1e-4);
    EXPECT_EQ(other.getParameter("is amp 1"), 0.0f);

    // The editor a host would embed, at the default three-quarter size.
    auto editor = host.createEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->getWidth(), 735);
    EXPECT_EQ(editor->getHeight(), 735);
    // The editor goes before the processor is released, as a JUCE editor must not outlive its
    // processor.
    editor.reset();
    host.release();
    EXPECT_FALSE(host.isPrepared());
}

namespace
{
std::vector<float> renderMono(PluginHost& host, const std::vector<float>& input, int block)
{
    std::vector<float> output(input.size());
    juce::AudioBuffer<float> buffer(2, block);
    for (size_t start = 0; start < input.size(); start += size_t(block))
    {
        const int n = int(std::min(input.size() - start, size_t(block)));
        buffer.clear();
        buffer.copyFrom(0, 0, input.data() + start, n);
        juce::AudioBuffer<float> view(buffer.getArrayOfWritePointers(), 2, 0, n);
        host.render(view);
        std::copy(buffer.getReadPointer(0), buffer.getReadPointer(0) + n, output.begin() + long(start));
    }
    return output;
}
} // namespace

// A session that loads restores the saved state before (or right after) the host prepares the
// plug-in: the export must start on the saved capture, cabinet and levels, exactly as a render
// that was already running on them when it was prepared, not glide there from the defaults.
TEST(HostLayer, RestoredStateSoundsFromTheFirstSample)
{
    const double rate = 48000;
    const int block = 512;
    struct Saved
    {
        const char* name;
        float amp, outputDb, isAmp1;
    };
    const Saved cases[] = {{"dial 70, -3 dB", 70.0f, -3.0f, 1.0f}, {"amplifier 2, dial 20", 20.0f, 0.0f, 0.0f}};
    const auto input = morvek::test::testSignal(int(0.3 * rate), rate, 3);

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        juce::MemoryBlock state;
        {
            PluginHost saving;
            saving.setParameter("amp", c.amp);
            saving.setParameter("output gain", c.outputDb);
            saving.setParameter("is amp 1", c.isAmp1);
            state = saving.saveState();
        }

        // Running on the saved settings already: every crossfade over, then prepared afresh.
        PluginHost running;
        ASSERT_TRUE(running.setLayout(1, 1));
        running.restoreState(state);
        running.prepare(rate, block);
        renderMono(running, input, block);
        running.prepare(rate, block);
        const auto expected = renderMono(running, input, block);
        ASSERT_GT(*std::max_element(expected.begin(), expected.end()), 1e-3f);

        for (const bool restoreFirst : {true, false})
        {
            SCOPED_TRACE(restoreFirst ? "restored, then prepared" : "prepared, then restored");
            PluginHost loading;
            ASSERT_TRUE(loading.setLayout(1, 1));
            if (restoreFirst)
                loading.restoreState(state);
            loading.prepare(rate, block);
            if (!restoreFirst)
                loading.restoreState(state);
            const auto output = renderMono(loading, input, block);
            for (size_t i = 0; i < output.size(); ++i)
                ASSERT_EQ(output[i], expected[i]) << "sample " << i;
        }
    }
}

namespace
{
// Records the parameter values a format wrapper is told about, as the LV2 wrapper listens.
struct AnnouncedValues : juce::AudioProcessorListener
{
    explicit AnnouncedValues(juce::AudioProcessor& p) : processor(p) { processor.addListener(this); }
    ~AnnouncedValues() override { processor.removeListener(this); }

    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float normalised) override
    {
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*>(processor.getParameters()[index]);
        values[parameter->getParameterID()] = parameter->convertFrom0to1(normalised);
    }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}

    juce::AudioProcessor& processor;
    std::map<juce::String, float> values;
};

// The next processor is created as the given format's wrapper creates it.
struct LoadedAs
{
    explicit LoadedAs(juce::AudioProcessor::WrapperType type) { juce::AudioProcessor::setTypeOfNextNewPlugin(type); }
    ~LoadedAs() { juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined); }
};
} // namespace

// An LV2 host learns the values only from the plug-in's messages: on insert (instantiation
// prepares the processor) it must hear all four, and after a restore all four again, also those
// the restore left as they were. The levels' defaults are exactly 0 dB on their 0.1 dB grid.
TEST(HostLayer, TellsAnLv2HostEveryValueOnInsertAndAfterARestore)
{
    juce::MemoryBlock state;
    {
        PluginHost saving;
        saving.setParameter("amp", 70.0f);
        saving.setParameter("output gain", -3.0f);
        state = saving.saveState();
    }

    const LoadedAs lv2(juce::AudioProcessor::wrapperType_LV2);
    PluginHost host;
    for (const char* id : {"input gain", "output gain"})
    {
        auto* parameter = host.findParameter(id);
        EXPECT_EQ(parameter->convertFrom0to1(parameter->getDefaultValue()), 0.0f) << id;
        EXPECT_EQ(host.getParameter(id), 0.0f) << id;
    }
    EXPECT_EQ(host.getParameter("amp"), 50.0f);

    AnnouncedValues announced(host.processor());
    host.prepare(48000, 512);
    const std::map<juce::String, float> onInsert{{"amp", 50.0f}, {"input gain", 0.0f}, {"output gain", 0.0f}, {"is amp 1", 1.0f}};
    EXPECT_EQ(announced.values, onInsert);

    announced.values.clear();
    host.restoreState(state);
    const std::map<juce::String, float> restored{{"amp", 70.0f}, {"input gain", 0.0f}, {"output gain", -3.0f}, {"is amp 1", 1.0f}};
    EXPECT_EQ(announced.values, restored);
}

// Other formats ask the processor for the values themselves: preparing tells them nothing, so a
// host does not take a preparation for an edit.
TEST(HostLayer, PreparingTellsOtherFormatsNothing)
{
    for (const auto type : {juce::AudioProcessor::wrapperType_VST3, juce::AudioProcessor::wrapperType_Standalone,
                            juce::AudioProcessor::wrapperType_Undefined})
    {
        const LoadedAs format(type);
        PluginHost host;
        AnnouncedValues announced(host.processor());
        host.prepare(44100, 256);
        EXPECT_TRUE(announced.values.empty()) << juce::AudioProcessor::getWrapperTypeDescription(type);
    }
}
