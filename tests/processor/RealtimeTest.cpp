// Once prepared, processBlock allocates nothing, frees nothing and takes no lock: at the usual
// rates and block sizes, with blocks larger than prepared, while captures and amplifiers switch,
// with the tuner open and with bypassed blocks between.

#include <gtest/gtest.h>

#include "ProcessorTestSupport.h"
#include "RealtimeGuard.h"

using namespace morvek::test;

TEST(RealtimeSafety, ProcessBlockNeverAllocatesOrLocks)
{
    struct Size
    {
        int prepared, played;
    };
    const double rates[] = {44100, 48000, 96000};
    const Size sizes[] = {{1, 1}, {32, 32}, {128, 128}, {1000, 1000}, {4096, 4096}, {128, 1000}, {32, 4096}};

    EqAudioProcessor processor;
    ASSERT_TRUE(processor.setBusesLayout(layout(2, 2)));
    for (double rate : rates)
        for (const auto& size : sizes)
        {
            SCOPED_TRACE(testing::Message() << rate << " Hz, prepared " << size.prepared << ", blocks of " << size.played);
            processor.prepareToPlay(rate, size.prepared);
            const int blocks = std::max(6, int(0.6 * rate) / size.played);
            const auto signal = testSignal(blocks * size.played, rate, 5);
            juce::AudioBuffer<float> buffer(2, size.played);
            RealtimeCounts total;
            for (int b = 0; b < blocks; ++b)
            {
                // Switches arrive between blocks, from the host's or the editor's side.
                if (b == blocks / 6)
                    setParameter(processor, "amp", 80.0f);
                if (b == blocks / 3)
                    setParameter(processor, "is amp 1", 0.0f);
                if (b == blocks / 2)
                {
                    processor.muteOutput = true;
                    processor.tunerActive = true;
                }
                if (b == 2 * blocks / 3)
                    setParameter(processor, "amp", 20.0f);
                if (b == 5 * blocks / 6)
                {
                    processor.muteOutput = false;
                    processor.tunerActive = false;
                    setParameter(processor, "is amp 1", 1.0f);
                }
                for (int channel = 0; channel < 2; ++channel)
                    buffer.copyFrom(channel, 0, signal.data() + b * size.played, size.played);

                juce::MidiBuffer midi;
                // A host's bypass now and then, for a block or two.
                const bool bypassed = b % 11 == 7 || b % 11 == 8;
                RealtimeGuard guard;
                if (bypassed)
                    processor.processBlockBypassed(buffer, midi);
                else
                    processor.processBlock(buffer, midi);
                const auto counts = guard.counts();
                total.allocations += counts.allocations;
                total.deallocations += counts.deallocations;
                total.locks += counts.locks;
                total.sleeps += counts.sleeps;
            }
            EXPECT_EQ(total.total(), 0) << total.describe();
            setParameter(processor, "amp", 50.0f);
        }
}
