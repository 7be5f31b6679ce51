// Our host layer drives the processor through its factory entry as a plug-in host does.

#include <gtest/gtest.h>

#include "PluginHost.h"
#include "ProcessorTestSupport.h"

using morvek::host::PluginHost;

TEST(HostLayer, DrivesTheProcessorLikeAHost)
{
    PluginHost host;
    EXPECT_EQ(host.processor().getName(), "Morvek Talum");
    EXPECT_FALSE(host.setLayout(2, 1));
    ASSERT_TRUE(host.setLayout(1, 2));
    EXPECT_EQ(host.inputChannels(), 1);
    EXPECT_EQ(host.outputChannels(), 2);

    juce::AudioBuffer<float> block(2, 256);
    block.clear();
    block.setSample(0, 0, 1.0f);
    host.render(block); // not prepared: silence, the processor is not called
    EXPECT_EQ(block.getMagnitude(0, 256), 0.0f);

    host.setParameter("amp", 77.8f);
    host.setParameter("is amp 1", 0.0f);
    EXPECT_NEAR(host.getParameter("amp"), 77.8f, 1e-4);
    EXPECT_THROW(host.setParameter("amp", 100.5f), std::invalid_argument);
    EXPECT_THROW(host.setParameter("volume", 1.0f), std::invalid_argument);

    host.prepare(44100, 256);
    EXPECT_TRUE(host.isPrepared());
    EXPECT_GT(host.latencySamples(), 0);
    EXPECT_DOUBLE_EQ(host.tailSeconds(), 0.5);
    const auto signal = morvek::test::testSignal(256, 44100);
    for (int b = 0; b < 20; ++b)
    {
        block.clear();
        block.copyFrom(0, 0, signal.data(), 256);
        host.render(block);
    }
    EXPECT_GT(block.getMagnitude(0, 0, 256), 1e-4f);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(block.getSample(0, i), block.getSample(1, i));

    const auto state = host.saveState();
    PluginHost other;
    other.restoreState(state);
    EXPECT_NEAR(other.getParameter("amp"), 77.8f, 1e-4);
    EXPECT_EQ(other.getParameter("is amp 1"), 0.0f);

    // The editor a host would embed, at the default three-quarter size.
    auto editor = host.createEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->getWidth(), 735);
    EXPECT_EQ(editor->getHeight(), 735);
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
