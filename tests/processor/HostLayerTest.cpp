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
