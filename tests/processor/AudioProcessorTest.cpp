// The processor as the host sees it: capture selection, bus layouts and its fixed face.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "DecimalCommaLocale.h"
#include "ThrownMessage.h"
#include "ProcessorTestSupport.h"

using namespace morvek::test;

namespace juce
{
// The Linux message loop's own single-step dispatch (not in JUCE's public headers).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace
{
// Built on the first call and kept until the test program ends, so tests that use it see whatever
// an earlier one left behind. A test that changes its parameters has to put the defaults back.
EqAudioProcessor& sharedProcessor()
{
    static auto processor = std::make_unique<EqAudioProcessor>();
    return *processor;
}
} // namespace

TEST(AudioProcessor, ConstructionBuildsEveryCaptureAndStartsOnTheDialsCapture)
{
    // A processor of its own, because the defaults checked here could already have been moved on
    // the shared one.
    EqAudioProcessor processor;
    const auto& bank = Access::captureBank(processor);
    ASSERT_EQ(bank.size(), 38u);
    for (size_t slot = 0; slot < bank.size(); ++slot)
        EXPECT_NE(bank[slot], nullptr) << "slot " << slot;
    // Default dial 50 on amplifier 1 is gain 5.5.
    EXPECT_EQ(Access::requestedIndex(processor), 9);
    // The requested capture is already active although no block has been processed, and the engine
    // holds the very object in the bank, not a second load of it.
    EXPECT_EQ(Access::activeIndex(processor), 9);
    EXPECT_EQ(Access::engine(processor).activeModel, bank[9]);
    EXPECT_EQ(Access::maxBlockSize(processor), 0);
}

// Through the parameters, as a host or the editor changes them: every grid value where a gain
// index begins selects it, and the step below still selects the one before.
TEST(AudioProcessor, DialAndSwitchSelectTheCaptureSlot)
{
    // The 19 gains divide the dial into 18 steps of 100/18, about 5.56, and an index begins at the
    // first 0.1 grid value at or above its multiple. Index 2 begins at 11.11, so 11.2 selects it
    // while 11.1 still gives index 1.
    const float firstDialValue[19] = {0.0f,  5.6f,  11.2f, 16.7f, 22.3f, 27.8f, 33.4f, 38.9f, 44.5f, 50.0f,
                                      55.6f, 61.2f, 66.7f, 72.3f, 77.8f, 83.4f, 88.9f, 94.5f, 100.0f};
    auto& processor = sharedProcessor();
    for (int amp = 1; amp <= 2; ++amp)
    {
        setParameter(processor, "is amp 1", amp == 1 ? 1.0f : 0.0f);
        // The bank holds amplifier 1 in slots 0 to 18 and amplifier 2 in slots 19 to 37.
        const int offset = 19 * (amp - 1);
        for (int gainIndex = 0; gainIndex < 19; ++gainIndex)
        {
            setParameter(processor, "amp", firstDialValue[gainIndex]);
            EXPECT_EQ(Access::requestedIndex(processor), offset + gainIndex)
                << "amp " << amp << " dial " << firstDialValue[gainIndex];
            // Index 0 has no step below it, since the dial starts at 0.
            if (gainIndex > 0)
            {
                setParameter(processor, "amp", firstDialValue[gainIndex] - 0.1f);
                EXPECT_EQ(Access::requestedIndex(processor), offset + gainIndex - 1)
                    << "amp " << amp << " dial " << firstDialValue[gainIndex] - 0.1f;
            }
        }
    }
    // Back to the default dial, which also shows the offset once more: gain index 9 on amplifier 2
    // is 19 + 9 = 28. The switch returns to amplifier 1 last, leaving the shared processor as it
    // was built.
    setParameter(processor, "amp", 50.0f);
    setParameter(processor, "is amp 1", 0.0f);
    EXPECT_EQ(Access::requestedIndex(processor), 28); // Amp2-5.5
    setParameter(processor, "is amp 1", 1.0f);
}

// Calls the static rule directly, since a NaN or an out-of-range dial should not depend on what
// the parameters let through.
TEST(AudioProcessor, SelectionRuleEdgeValues)
{
    struct Case
    {
        float amp, isAmp1;
        int perAmp, count, index;
    };
    // A dial beyond the range stays within its own amplifier: 250 ends at slot 18 and does not
    // spill into slot 19. With 19 captures, amplifier 2 would give 28; the amplifier is clamped,
    // not the slot, so the result keeps gain index 9 instead of ending at 18.
    const Case cases[] = {
        {std::nanf(""), 1.0f, 19, 38, 0},  // NaN dial reads as 0
        {-5.0f, 1.0f, 19, 38, 0},          // below the range
        {250.0f, 1.0f, 19, 38, 18},        // above the range
        {50.0f, 0.5f, 19, 38, 28},         // 0.5 is not "on"
        {50.0f, std::nanf(""), 19, 38, 28}, // neither is NaN
        {50.0f, 0.0f, 19, 19, 9},          // a bank of one amplifier clamps to it
        {100.0f, 0.0f, 19, 38, 37},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EqAudioProcessor::selectCaptureIndex(c.amp, c.isAmp1, c.perAmp, c.count), c.index)
            << "amp " << c.amp << " isAmp1 " << c.isAmp1 << " count " << c.count;
}

TEST(AudioProcessor, AcceptsMonoOrStereoButNotStereoToMono)
{
    struct Case
    {
        juce::AudioChannelSet input, output;
        bool supported;
    };
    const Case cases[] = {
        {juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono(), true},
        {juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo(), true},
        {juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo(), true},
        {juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono(), false},
        {juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::create5point1(), false},
        {juce::AudioChannelSet::stereo(), juce::AudioChannelSet::create5point1(), false},
        {juce::AudioChannelSet::disabled(), juce::AudioChannelSet::stereo(), false},
        {juce::AudioChannelSet::stereo(), juce::AudioChannelSet::disabled(), false},
    };
    auto& processor = sharedProcessor();
    for (const auto& c : cases)
    {
        // One bus in each direction, matching the processor's own bus count.
        juce::AudioProcessor::BusesLayout requested;
        requested.inputBuses.add(c.input);
        requested.outputBuses.add(c.output);
        // This asks without applying the layout, so the shared processor keeps its default
        // channels for the checks below.
        EXPECT_EQ(processor.checkBusesLayoutSupported(requested), c.supported)
            << c.input.getDescription() << " -> " << c.output.getDescription();
    }
    // Stereo in and out by default, both buses named.
    EXPECT_EQ(processor.getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(processor.getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(processor.getTotalNumInputChannels(), 2);
    EXPECT_EQ(processor.getTotalNumOutputChannels(), 2);
}

TEST(AudioProcessor, ParametersInTheirOrderWithRangesAndDefaults)
{
    struct Expected
    {
        const char* id;
        const char* name;
        float start, end, defaultValue;
    };
    const Expected expected[] = {{"amp", "AMP", 0, 100, 50},
                                 {"input gain", "Input Level", -12, 12, 0},
                                 {"output gain", "Output Level", -20, 20, 0},
                                 {"is amp 1", "Amp 1 Selected", 0, 1, 1}};
    EqAudioProcessor processor;
    const auto& parameters = processor.getParameters();
    // Stops here on a wrong count, because the loop indexes the list four times.
    ASSERT_EQ(parameters.size(), 4);
    for (int i = 0; i < 4; ++i)
    {
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*>(parameters[i]);
        ASSERT_NE(parameter, nullptr);
        EXPECT_EQ(parameter->getParameterID(), expected[i].id);
        // The limit of 100 characters is longer than any of the names, so none is cut.
        EXPECT_EQ(parameter->getName(100), expected[i].name);
        EXPECT_EQ(parameter->getNormalisableRange().start, expected[i].start);
        EXPECT_EQ(parameter->getNormalisableRange().end, expected[i].end);
        // The range's snapping to its 0.1 grid may leave a float rounding step.
        EXPECT_NEAR(parameter->convertFrom0to1(parameter->getDefaultValue()), expected[i].defaultValue, 1e-5);
        EXPECT_TRUE(parameter->isAutomatable());
    }
    EXPECT_FLOAT_EQ(dynamic_cast<juce::RangedAudioParameter*>(parameters[0])->getNormalisableRange().interval, 0.1f);
    // The switch must be a true boolean parameter; a float one from 0 to 1 would pass the range
    // checks above.
    EXPECT_NE(dynamic_cast<juce::AudioParameterBool*>(parameters[3]), nullptr);
}

// What a host's generic controls and automation lanes show for a normalised value, and that the
// text typed back selects the same point. A level a hair below the middle is 0 dB on the grid.
TEST(AudioProcessor, ParameterTextsReadAndParseBackOnTheGrid)
{
    const std::map<juce::String, std::vector<std::pair<float, juce::String>>> textsAt = {
        {"amp", {{0.0f, "0.0"}, {0.4999f, "50.0"}, {1.0f, "100.0"}}},
        {"input gain",
         {{0.0f, "-12.0"}, {0.498f, "0.0"}, {0.4999f, "0.0"}, {0.5f, "0.0"}, {0.4979f, "-0.1"}, {0.5021f, "0.1"}, {1.0f, "12.0"}}},
        {"output gain", {{0.25f, "-10.0"}, {0.499f, "0.0"}, {0.4999f, "0.0"}, {1.0f, "20.0"}}},
        {"is amp 1", {{0.0f, "Off"}, {1.0f, "On"}}},
    };
    auto& processor = sharedProcessor();
    for (const auto& [id, points] : textsAt)
    {
        auto* parameter = processor.apvts.getParameter(id);
        for (const auto& [normalised, expected] : points)
        {
            const auto text = parameter->getText(normalised, 128);
            EXPECT_EQ(text, expected) << id << " at " << normalised;
            EXPECT_EQ(parameter->getText(parameter->getValueForText(text), 128), text) << id << " at " << normalised;
        }
    }
}

TEST(AudioProcessor, ReportsNameTailAndOneUnnamedProgram)
{
    auto& processor = sharedProcessor();
    EXPECT_EQ(processor.getName(), "Morvek Talum");
    EXPECT_DOUBLE_EQ(processor.getTailLengthSeconds(), 0.5); // 24000 samples at 48 kHz
    // JUCE expects at least one program even from a plug-in without presets, hence one with an
    // empty name.
    EXPECT_EQ(processor.getNumPrograms(), 1);
    EXPECT_EQ(processor.getCurrentProgram(), 0);
    EXPECT_EQ(processor.getProgramName(0), "");
    EXPECT_FALSE(processor.acceptsMidi());
    EXPECT_FALSE(processor.producesMidi());
    EXPECT_FALSE(processor.isMidiEffect());
    EXPECT_TRUE(processor.hasEditor());
}

// A host may run under the desktop's locale, where the C library writes decimals with a comma:
// the processor still finds every capture and sounds as it does under the C locale.
TEST(AudioProcessor, BuildsAndSoundsTheSameUnderADecimalCommaLocale)
{
    const auto input = testSignal(22050, 44100.0, 4);
    EqAudioProcessor reference;
    reference.prepareToPlay(44100.0, 512);
    const auto expected = render(reference, {input}, 1, 512)[0];

    DecimalCommaLocale locale;
    if (!locale.active())
        GTEST_SKIP() << "no de_DE.UTF-8 locale was built (Debian's package locales)";
    std::unique_ptr<EqAudioProcessor> processor;
    EXPECT_EQ(thrownMessage([&] { processor = std::make_unique<EqAudioProcessor>(); }), noException);
    ASSERT_NE(processor, nullptr);
    processor->prepareToPlay(44100.0, 512);
    EXPECT_EQ(render(*processor, {input}, 1, 512)[0], expected);
}

// An LV2 host creates and deletes the plug-in on a thread of its own while the framework's message
// thread runs the timer that copies parameter changes into the state tree, walking the listeners
// that the processor takes off the tree as it goes. The deletion must wait for that thread to be
// between two of its callbacks: here one of them is in flight when the host deletes the plug-in.
TEST(AudioProcessor, DeletionOnAHostThreadWaitsForTheMessageThreadsCallback)
{
    // Relaxed flags on purpose: they order nothing, so a race checker still sees the deletion
    // against the message thread's earlier work unless the processor itself waits for that thread.
    constexpr auto relaxed = std::memory_order_relaxed;
    std::atomic<bool> callbackRunning{false};
    std::atomic<bool> deleting{false};
    std::atomic<bool> deleted{false};
    std::atomic<bool> hostDone{false};
    bool deletedDuringCallback = false;

    std::thread host([&] {
        auto processor = std::make_unique<EqAudioProcessor>();
        auto* amp = processor->apvts.getParameter("amp");
        amp->setValueNotifyingHost(amp->convertTo0to1(80.0f));
        juce::MessageManager::callAsync([&] {
            callbackRunning.store(true, relaxed);
            while (!deleting.load(relaxed))
                std::this_thread::yield();
            // Long enough for an unguarded deletion to finish many times over.
            const auto deadline = juce::Time::getMillisecondCounterHiRes() + 1500.0;
            while (!deleted.load(relaxed) && juce::Time::getMillisecondCounterHiRes() < deadline)
                juce::Thread::sleep(1);
            deletedDuringCallback = deleted.load(relaxed);
        });
        while (!callbackRunning.load(relaxed))
            std::this_thread::yield();
        deleting.store(true, relaxed);
        processor.reset();
        deleted.store(true, relaxed);
        hostDone.store(true, relaxed);
    });

    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 120000.0;
    while (!hostDone.load(relaxed) && juce::Time::getMillisecondCounterHiRes() < deadline)
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(1);
    if (!hostDone.load(relaxed))
    {
        host.detach();
        FAIL() << "the host thread never finished deleting";
    }
    host.join();
    EXPECT_FALSE(deletedDuringCallback) << "the processor came apart while a message-thread callback ran";
}
