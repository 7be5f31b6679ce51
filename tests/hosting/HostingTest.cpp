// The built plug-ins in a real host: JUCE's VST3 and LV2 hosting load the bundles headlessly.
// Parameters, audio (against the processor's own output, rendered by morvek-talum-render), a
// state round trip and the reported latency.

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <cmath>

#include "DecimalCommaLocale.h"
#include "ResamplingContainer.h"

namespace
{
// Pairs the host's name for a plug-in format with a bundle path set by the build. An empty path
// means the bundle was not built, and the tests skip.
struct Format
{
    const char* name;
    const char* bundle;
};

// The names must equal those JUCE's formats report, as SetUp finds the format by comparing them;
// they also become the test name suffixes.
const Format formats[] = {{"VST3", MORVEK_VST3_BUNDLE}, {"LV2", MORVEK_LV2_BUNDLE}};

// SetUp locates the plug-in for each test and stores its description, from which create makes as
// many instances as the test needs. The instances are locals of the test bodies, so they are gone
// before the fixture's manager.
class HostedPlugin : public testing::TestWithParam<Format>
{
protected:
    void SetUp() override
    {
        if (juce::String(GetParam().bundle).isEmpty())
            GTEST_SKIP() << GetParam().name << " bundle not built";
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on
        // pluginFormat and description being set.
        ASSERT_TRUE(juce::File(GetParam().bundle).exists()) << GetParam().bundle;
        manager.addDefaultFormats();
        for (auto* format : manager.getFormats())
            if (format->getName() == GetParam().name)
                pluginFormat = format;
        ASSERT_NE(pluginFormat, nullptr);

        juce::String identifier = GetParam().bundle;
        if (juce::String(GetParam().name) == "LV2")
        {
            // LV2 plug-ins are found by URI once their folder has been searched.
            pluginFormat->searchPathsForPlugins(juce::FileSearchPath(juce::File(GetParam().bundle).getParentDirectory().getFullPathName()),
                                                true, false);
            identifier = MORVEK_LV2_URI;
        }
        juce::OwnedArray<juce::PluginDescription> found;
        pluginFormat->findAllTypesForFile(found, identifier);
        ASSERT_EQ(found.size(), 1) << "no plug-in in " << identifier;
        description = *found[0];
    }

    // Returns null after recording a failure with the host's error text. The check is non-fatal
    // because ASSERT macros cannot be used in a function that returns a value, so callers have to
    // test the result.
    std::unique_ptr<juce::AudioPluginInstance> create(double rate, int block)
    {
        juce::String error;
        auto instance = manager.createPluginInstance(description, rate, block, error);
        EXPECT_NE(instance, nullptr) << error;
        return instance;
    }

    // Looks a parameter up by its displayed name. The pointer belongs to the instance and must not
    // outlive it; null means no parameter has that name.
    static juce::AudioProcessorParameter* parameter(juce::AudioPluginInstance& instance, const juce::String& name)
    {
        for (auto* p : instance.getParameters())
            if (p->getName(100) == name)
                return p;
        return nullptr;
    }

    juce::AudioPluginFormatManager manager;
    juce::AudioPluginFormat* pluginFormat = nullptr;
    juce::PluginDescription description;
};

// The LV2 bundle's description files, as hosts read them; skipped where no LV2 is built.
class LV2Description : public testing::Test
{
protected:
    void SetUp() override
    {
        if (juce::String(MORVEK_LV2_BUNDLE).isEmpty())
            GTEST_SKIP() << "LV2 bundle not built";
    }

    static juce::String text(const char* file) { return juce::File(MORVEK_LV2_BUNDLE).getChildFile(file).loadFileAsString(); }
};

// The entry of `subject` in a description: from its line to the " ." that closes it.
juce::String ttlEntry(const juce::String& ttl, const juce::String& subject)
{
    return ttl.fromFirstOccurrenceOf(subject + "\n", false, false).upToFirstOccurrenceOf(" .\n", false, false);
}

// Gives the same signal again for the same seed: a burst every 0.25 s that decays from 1 to
// exp(-1), about 0.37, with faint noise. The main tone is 110 * (1 + seed) Hz, so seeds 1, 2 and 3
// give 220, 330 and 440 Hz.
std::vector<float> testSignal(int length, double rate, unsigned seed)
{
    juce::Random random(seed);
    std::vector<float> x(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
    {
        const double t = i / rate;
        const double envelope = std::exp(-4.0 * std::fmod(t, 0.25));
        x[size_t(i)] = float(0.3 * envelope * (std::sin(2 * juce::MathConstants<double>::pi * 110.0 * (1 + seed) * t)
                                               + 0.3 * std::sin(2 * juce::MathConstants<double>::pi * 330.0 * t))
                             + 0.01 * (random.nextFloat() - 0.5f));
    }
    return x;
}

// The processor's own output for the same input, from the renderer (same code, no plug-in wrapper).
juce::AudioBuffer<float> renderedByTheProcessor(const juce::AudioBuffer<float>& input, double rate, int block,
                                                const juce::StringArray& options)
{
    const auto folder = juce::File::createTempFile("morvek-hosting");
    folder.createDirectory();
    const auto in = folder.getChildFile("in.wav");
    const auto out = folder.getChildFile("out.wav");
    {
        // The inner scope destroys the writer, which completes the WAV file before the renderer
        // opens it. JUCE writes 32-bit WAV as floating point, so the samples reach the renderer
        // unrounded.
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(new juce::FileOutputStream(in), rate, unsigned(input.getNumChannels()), 32, {}, 0));
        writer->writeFromAudioSampleBuffer(input, 0, input.getNumSamples());
    }
    juce::StringArray command{MORVEK_RENDERER, in.getFullPathName(), "-o", out.getFullPathName(), "--format", "float",
                              "--block-size", juce::String(block), "-q"};
    command.addArray(options);
    juce::ChildProcess renderer;
    juce::AudioBuffer<float> result;
    // The renderer gets 60 s. On a timeout or a non-zero exit code the failure is recorded and the
    // buffer stays empty, which the callers' check on the sample count then catches.
    if (renderer.start(command) && renderer.waitForProcessToFinish(60000) && renderer.getExitCode() == 0)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(new juce::FileInputStream(out), true));
        result.setSize(int(reader->numChannels), int(reader->lengthInSamples));
        reader->read(&result, 0, result.getNumSamples(), 0, true, true);
    }
    else
    {
        ADD_FAILURE() << "renderer failed: " << renderer.readAllProcessOutput();
    }
    folder.deleteRecursively();
    return result;
}
} // namespace

TEST_P(HostedPlugin, ExposesTheFourParametersWithTheirRanges)
{
    auto plugin = create(48000, 512);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->getName(), "Morvek Talum");
    struct Expected
    {
        const char* name;
        float defaultValue; // normalised
        float lowest, highest;
    };
    const Expected expected[] = {{"AMP", 0.5f, 0, 100}, {"Input Level", 0.5f, -12, 12}, {"Output Level", 0.5f, -20, 20}};
    int found = 0;
    // The count covers the three ranged parameters and the amplifier switch; a Bypass parameter,
    // if the format shows one, is left out.
    for (auto* p : plugin->getParameters())
        if (p->isAutomatable() && p->getName(100) != "Bypass")
            ++found;
    EXPECT_EQ(found, 4);
    for (const auto& e : expected)
    {
        auto* p = parameter(*plugin, e.name);
        ASSERT_NE(p, nullptr) << e.name;
        EXPECT_NEAR(p->getDefaultValue(), e.defaultValue, 1e-4) << e.name;
        // Each format shows the value in the parameter's own units at both ends of its range.
        EXPECT_FLOAT_EQ(p->getText(0.0f, 32).getFloatValue(), e.lowest) << e.name;
        EXPECT_FLOAT_EQ(p->getText(1.0f, 32).getFloatValue(), e.highest) << e.name;
    }
    auto* switchParameter = parameter(*plugin, "Amp 1 Selected");
    ASSERT_NE(switchParameter, nullptr);
    EXPECT_EQ(switchParameter->getDefaultValue(), 1.0f);
    // A format may describe the switch as boolean or as a parameter with two steps; either is
    // accepted.
    EXPECT_TRUE(switchParameter->isBoolean() || switchParameter->getNumSteps() == 2);
}

TEST_P(HostedPlugin, AudioThroughTheBundleEqualsTheProcessorsOwn)
{
    const double rate = 48000;
    const int block = 512;
    const int length = int(rate); // 1 s
    juce::AudioBuffer<float> input(2, length);
    const auto left = testSignal(length, rate, 1);
    const auto right = testSignal(length, rate, 2);
    input.copyFrom(0, 0, left.data(), length);
    input.copyFrom(1, 0, right.data(), length);

    // Plays the input through a fresh instance, in place on a copy. With changed set, two
    // parameters move just before sample 5120. The lambda returns a buffer, so its checks are
    // non-fatal ones.
    auto playThroughBundle = [&](bool changed) {
        auto plugin = create(rate, block);
        juce::AudioBuffer<float> hosted(2, length);
        if (plugin == nullptr)
            return hosted;
        plugin->enableAllBuses();
        plugin->setPlayConfigDetails(2, 2, rate, block);
        EXPECT_EQ(plugin->getTotalNumInputChannels(), 2);
        EXPECT_EQ(plugin->getTotalNumOutputChannels(), 2);
        plugin->prepareToPlay(rate, block);
        // Zero latency at 48 kHz is also what lets the samples be compared index by index.
        EXPECT_EQ(plugin->getLatencySamples(), 0);
        hosted.makeCopyOf(input);
        juce::MidiBuffer midi;
        for (int start = 0; start < length; start += block)
        {
            if (changed && start == 10 * block)
            {
                parameter(*plugin, "AMP")->setValueNotifyingHost(0.9f);
                parameter(*plugin, "Amp 1 Selected")->setValueNotifyingHost(0.0f);
            }
            // The view refers to hosted's own memory, so processing writes the result straight
            // into it. The last block is shorter: 48000 samples are 93 blocks of 512 and one of
            // 384.
            juce::AudioBuffer<float> view(hosted.getArrayOfWritePointers(), 2, start, std::min(block, length - start));
            plugin->processBlock(view, midi);
        }
        plugin->releaseResources();
        return hosted;
    };

    const auto hosted = playThroughBundle(false);
    // No extra options are passed, so the renderer's defaults must equal those of an untouched
    // plug-in.
    const auto own = renderedByTheProcessor(input, rate, block, {});
    ASSERT_EQ(own.getNumSamples(), length);
    ASSERT_EQ(own.getNumChannels(), 2);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < length; ++i)
            ASSERT_EQ(hosted.getSample(channel, i), own.getSample(channel, i)) << "channel " << channel << " sample " << i;
    EXPECT_GT(hosted.getMagnitude(0, 0, length), 1e-3f);

    // The host's parameter changes reach the processor: the same up to the change, different after.
    const auto changed = playThroughBundle(true);
    for (int i = 0; i < 10 * block; ++i)
        ASSERT_EQ(changed.getSample(0, i), hosted.getSample(0, i)) << "sample " << i;
    float difference = 0.0f;
    // The comparison starts two blocks after the change, which leaves room for a format that
    // passes it on late.
    for (int i = 12 * block; i < length; ++i)
        difference = std::max(difference, std::abs(changed.getSample(0, i) - hosted.getSample(0, i)));
    EXPECT_GT(difference, 1e-3f);
}

// A state saved by one instance restores into another: the VST3 instance then sounds exactly like
// the processor set to the saved values; an LV2 host learns restored values only from the
// plug-in's later output, so there the restored instance must save the very same state again.
TEST_P(HostedPlugin, StateRoundTripsBetweenInstances)
{
    const double rate = 48000;
    const int block = 512;
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> silence(2, block);

    auto first = create(rate, block);
    ASSERT_NE(first, nullptr);
    parameter(*first, "AMP")->setValueNotifyingHost(0.9f);
    parameter(*first, "Input Level")->setValueNotifyingHost(0.25f);
    parameter(*first, "Output Level")->setValueNotifyingHost(0.75f);
    parameter(*first, "Amp 1 Selected")->setValueNotifyingHost(0.0f);
    // Some formats deliver the host's parameter changes with the next render call.
    first->prepareToPlay(rate, block);
    silence.clear();
    first->processBlock(silence, midi);
    first->releaseResources();
    juce::MemoryBlock state;
    first->getStateInformation(state);
    ASSERT_GT(state.getSize(), 0u);

    auto second = create(rate, block);
    ASSERT_NE(second, nullptr);
    // The state is set before prepareToPlay, and the samples are compared from index 0, so the
    // first block must already use the restored values.
    second->setStateInformation(state.getData(), int(state.getSize()));

    // This branch returns before any audio is compared; saving again has to give the same text.
    if (juce::String(GetParam().name) == "LV2")
    {
        juce::MemoryBlock again;
        second->getStateInformation(again);
        EXPECT_EQ(again.toString(), state.toString());
        EXPECT_TRUE(state.toString().contains("StateString"));
        return;
    }

    second->prepareToPlay(rate, block);
    const int length = int(0.5 * rate);
    const auto left = testSignal(length, rate, 3);
    juce::AudioBuffer<float> input(2, length);
    input.copyFrom(0, 0, left.data(), length);
    input.copyFrom(1, 0, left.data(), length);
    juce::AudioBuffer<float> restored;
    restored.makeCopyOf(input);
    for (int start = 0; start < length; start += block)
    {
        juce::AudioBuffer<float> view(restored.getArrayOfWritePointers(), 2, start, std::min(block, length - start));
        second->processBlock(view, midi);
    }
    second->releaseResources();

    // The options are the saved normalised values in the parameters' own units: 0.9 of 0 to 100 is
    // 90, 0.25 of -12 to 12 is -6, 0.75 of -20 to 20 is 10, and the switch at 0 selects amplifier
    // 2.
    const auto own = renderedByTheProcessor(
        input, rate, block, {"--amp", "90", "--input-gain", "-6", "--output-gain", "10", "--amplifier", "2"});
    ASSERT_EQ(own.getNumSamples(), length);
    for (int i = 0; i < length; ++i)
        ASSERT_EQ(restored.getSample(0, i), own.getSample(0, i)) << "sample " << i;
}

namespace
{
// The first channel of `input` played through `plugin` (stereo, prepared) in blocks.
std::vector<float> play(juce::AudioPluginInstance& plugin, const std::vector<float>& input, int block)
{
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer(2, block);
    std::vector<float> output(input.size());
    for (size_t start = 0; start < input.size(); start += size_t(block))
    {
        const int n = int(std::min(input.size() - start, size_t(block)));
        juce::AudioBuffer<float> view(buffer.getArrayOfWritePointers(), 2, 0, n);
        view.clear();
        view.copyFrom(0, 0, input.data() + start, n);
        view.copyFrom(1, 0, input.data() + start, n);
        plugin.processBlock(view, midi);
        std::copy(view.getReadPointer(0), view.getReadPointer(0) + n, output.begin() + long(start));
    }
    return output;
}

// The saved state of an instance set to dial 70, output -3 dB and amplifier 2.
juce::MemoryBlock savedSession(juce::AudioPluginInstance& plugin, double rate, int block,
                               juce::AudioProcessorParameter* (*find)(juce::AudioPluginInstance&, const juce::String&))
{
    find(plugin, "AMP")->setValueNotifyingHost(0.7f);
    find(plugin, "Output Level")->setValueNotifyingHost((-3.0f + 20.0f) / 40.0f);
    find(plugin, "Amp 1 Selected")->setValueNotifyingHost(0.0f);
    plugin.prepareToPlay(rate, block);
    play(plugin, std::vector<float>(size_t(block), 0.0f), block); // some formats apply changes with a render
    plugin.releaseResources();
    juce::MemoryBlock state;
    plugin.getStateInformation(state);
    return state;
}
} // namespace

// A session that loads: the host restores the saved state and prepares (the LV2 host re-creates
// the plug-in and restores it again). Its first 200 ms must already be the saved sound: equal to
// the VST3 instance that was running on it and was prepared afresh, with no crossfade to hide.
// The host's controls show the restored values.
TEST_P(HostedPlugin, RestoredSessionSoundsFromTheFirstSample)
{
    const double rate = 48000;
    const int block = 512;
    const auto input = testSignal(int(0.3 * rate), rate, 5);

    auto saving = create(rate, block);
    ASSERT_NE(saving, nullptr);
    const auto state = savedSession(*saving, rate, block, &HostedPlugin::parameter);

    // The reference always comes from the VST3 bundle, whose host prepares the processor again.
    juce::AudioPluginFormatManager vst3Manager;
    vst3Manager.addFormat(new juce::VST3PluginFormat());
    juce::OwnedArray<juce::PluginDescription> vst3;
    vst3Manager.getFormat(0)->findAllTypesForFile(vst3, MORVEK_VST3_BUNDLE);
    ASSERT_EQ(vst3.size(), 1);
    juce::String error;
    auto running = vst3Manager.createPluginInstance(*vst3[0], rate, block, error);
    ASSERT_NE(running, nullptr) << error;
    juce::MemoryBlock vst3State;
    if (juce::String(GetParam().name) == "VST3")
        vst3State = state;
    else
        vst3State = savedSession(*running, rate, block, &HostedPlugin::parameter);
    running->setStateInformation(vst3State.getData(), int(vst3State.getSize()));
    running->prepareToPlay(rate, block);
    play(*running, input, block); // every crossfade over
    running->releaseResources();
    running->prepareToPlay(rate, block);
    const auto expected = play(*running, input, block);
    ASSERT_GT(*std::max_element(expected.begin(), expected.end()), 1e-3f);

    auto loading = create(rate, block);
    ASSERT_NE(loading, nullptr);
    loading->setStateInformation(state.getData(), int(state.getSize()));
    loading->prepareToPlay(rate, block);
    const auto output = play(*loading, input, block);
    for (size_t i = 0; i < output.size(); ++i)
        ASSERT_EQ(output[i], expected[i]) << "sample " << i;

    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    EXPECT_NEAR(parameter(*loading, "AMP")->getValue(), 0.7f, 1e-6);
    EXPECT_NEAR(parameter(*loading, "Output Level")->getValue(), 17.0f / 40.0f, 1e-6);
    EXPECT_NEAR(parameter(*loading, "Input Level")->getValue(), 0.5f, 1e-6);
    EXPECT_EQ(parameter(*loading, "Amp 1 Selected")->getValue(), 0.0f);
    loading->releaseResources();
}

// Hosts file the plug-in by its category and show its version: the VST3's "Fx|Distortion" and
// the LV2's distortion class, the project's version in both descriptions, and defaults of
// exactly 0 dB for the levels.
TEST_P(HostedPlugin, DescribesItselfAsADistortionWithTheProjectsVersion)
{
    if (juce::String(GetParam().name) == "VST3")
    {
        EXPECT_EQ(description.category, "Fx|Distortion");
        EXPECT_EQ(description.version, MORVEK_VERSION);
        return;
    }
    EXPECT_EQ(description.category, "Distortion Plugin");
    // The framework's LV2 host reads no version; the bundle's description carries it.
    const auto ttl = juce::File(GetParam().bundle).getChildFile("dsp.ttl").loadFileAsString();
    EXPECT_TRUE(ttl.contains("doap:revision \"" MORVEK_VERSION "\"")) << ttl;
    // LV2 hosts read the last two parts; a zero or odd minor, or an odd micro, marks a development build.
    const auto parts = juce::StringArray::fromTokens(MORVEK_VERSION, ".", "");
    ASSERT_EQ(parts.size(), 3);
    const int minor = parts[1].getIntValue();
    const int micro = parts[2].getIntValue();
    EXPECT_TRUE(minor > 0 && minor % 2 == 0 && micro % 2 == 0) << MORVEK_VERSION << " reads as a development version";
    EXPECT_TRUE(ttl.contains("lv2:minorVersion " + juce::String(minor) + " ;")) << ttl;
    EXPECT_TRUE(ttl.contains("lv2:microVersion " + juce::String(micro) + " ;")) << ttl;
    for (const char* level : {"plug:input_20gain", "plug:output_20gain"})
    {
        const auto entry = ttlEntry(ttl, level);
        EXPECT_TRUE(entry.contains("lv2:default 0 ;")) << level << ": " << entry;
    }
}

// What Debian's lilv tools show of the LV2 bundle: its class, found beside the core classes, and
// its maker, with no mailbox (the project gives none) rather than one that names the file itself.
TEST_F(LV2Description, Lv2infoListsItAsADistortionPlugin)
{
    const auto folder = juce::File::createTempFile("morvek-lv2path");
    folder.createDirectory();
    ASSERT_TRUE(juce::File(MORVEK_LV2_BUNDLE).createSymbolicLink(folder.getChildFile("morvek.lv2"), true));
    const auto core = juce::File(MORVEK_LV2_CORE_BUNDLES);
    juce::ChildProcess lv2info;
    ASSERT_TRUE(lv2info.start(juce::StringArray{"/usr/bin/env", "LV2_PATH=" + folder.getFullPathName() + ":" + core.getFullPathName(),
                                                "lv2info", MORVEK_LV2_URI}))
        << "lv2info (lilv-utils) is installed by scripts/setup.sh";
    const auto text = lv2info.readAllProcessOutput();
    folder.deleteRecursively();
    EXPECT_TRUE(text.contains("Name:              Morvek Talum")) << text;
    EXPECT_TRUE(text.contains("Class:             Distortion Plugin")) << text;
    EXPECT_TRUE(text.contains("Author:            Holvard DSP")) << text;
    EXPECT_FALSE(text.contains("Author Email:")) << text;
}

// The framework lists the plug-in's one program as an LV2 preset; it has no name and changes
// nothing, and hosts showed it as a blank entry in their preset menus.
TEST_F(LV2Description, ListsNoPresetWithoutAName)
{
    const auto manifest = text("manifest.ttl");
    EXPECT_TRUE(manifest.contains("a lv2:Plugin ;")) << manifest;
    EXPECT_FALSE(manifest.contains("a pset:Preset")) << manifest;
    EXPECT_FALSE(manifest.contains("rdfs:label \"\"")) << manifest;
}

// Hosts that take a parameter's kind from its range (Ardour) show a float as a fader and automate
// it along ramps: the amplifier switch must be declared a boolean to appear as an on/off switch
// with stepped automation, the dial and the levels numbers.
TEST_F(LV2Description, TheAmplifierSwitchIsABooleanAndTheDialsAreNumbers)
{
    const auto ttl = text("dsp.ttl");
    const std::pair<const char*, const char*> expected[] = {{"plug:amp", "atom:Float"},
                                                            {"plug:input_20gain", "atom:Float"},
                                                            {"plug:output_20gain", "atom:Float"},
                                                            {"plug:is_20amp_201", "atom:Bool"}};
    for (const auto& [subject, range] : expected)
    {
        const auto entry = ttlEntry(ttl, subject);
        ASSERT_TRUE(entry.contains("a lv2:Parameter")) << subject << ": " << entry;
        EXPECT_TRUE(entry.contains(juce::String("rdfs:range ") + range + " ;")) << subject << ": " << entry;
    }
}

TEST_P(HostedPlugin, ReportsTheResamplersLatencyAwayFrom48kHz)
{
    for (double rate : {44100.0, 96000.0, 48000.0})
    {
        auto plugin = create(rate, 512);
        ASSERT_NE(plugin, nullptr);
        plugin->prepareToPlay(rate, 512);
        // Formats report a new latency through the message thread or with the next render call.
        juce::AudioBuffer<float> silence(2, 512);
        silence.clear();
        juce::MidiBuffer midi;
        plugin->processBlock(silence, midi);
        // Runs the message loop for 100 ms so that a latency change posted to it can arrive before
        // the check.
        juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
        int expected = 0;
        if (rate != 48000.0)
        {
            // The expected figure comes from the resampler itself, built for 48 kHz and then given
            // the host's rate; latency is read only after that Reset. At 48 kHz no resampler is
            // made and expected stays 0.
            dsp::ResamplingContainer<double, 1, 12> resampler(48000.0);
            resampler.Reset(rate, 8192);
            expected = resampler.latency;
        }
        EXPECT_EQ(plugin->getLatencySamples(), expected) << rate << " Hz";
        if (juce::String(GetParam().name) == "VST3") // LV2 has no notion of a tail
        {
            EXPECT_NEAR(plugin->getTailLengthSeconds(), 0.5, 1e-6);
        }
        plugin->releaseResources();
    }
}

TEST_P(HostedPlugin, OpensItsEditorAtTheDefaultSize)
{
    // The framework's LV2 host embeds a plug-in's window into its own through XEmbed, which needs a
    // real X display and window manager; its VST3 host builds the editor headlessly.
    if (juce::String(GetParam().name) == "LV2")
        GTEST_SKIP() << "the LV2 host embeds editors only on a real X display";
    auto plugin = create(48000.0, 512);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(plugin->hasEditor());
    std::unique_ptr<juce::AudioProcessorEditor> editor(plugin->createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    // The window opens at 75 percent of the 980 x 980 canvas until the user picks another size.
    EXPECT_EQ(editor->getWidth(), 735);
    EXPECT_EQ(editor->getHeight(), 735);
    // A JUCE editor has to be destroyed before its processor.
    editor.reset();
}

// A host's bypass (the VST3 wrapper's own bypass parameter, the LV2 enabled port) must keep the
// delay the plug-in reports, or latency compensation moves the bypassed track earlier: an impulse
// comes out the reported latency later, bypassed or not.
TEST_P(HostedPlugin, BypassKeepsTheReportedLatency)
{
    for (double rate : {44100.0, 96000.0, 48000.0})
    {
        SCOPED_TRACE(testing::Message() << rate << " Hz");
        auto plugin = create(rate, 512);
        ASSERT_NE(plugin, nullptr);
        plugin->prepareToPlay(rate, 512);
        juce::MidiBuffer midi;
        juce::AudioBuffer<float> block(2, 512);
        block.clear();
        plugin->processBlock(block, midi);
        juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
        auto* bypass = plugin->getBypassParameter();
        ASSERT_NE(bypass, nullptr) << "the host offers no bypass";
        bypass->setValueNotifyingHost(1.0f);
        int delay = -1;
        for (int b = 0; b < 4 && delay < 0; ++b)
        {
            block.clear();
            if (b == 1)
                block.setSample(0, 100, 1.0f);
            plugin->processBlock(block, midi);
            for (int i = 0; i < 512 && delay < 0; ++i)
                if (std::abs(block.getSample(0, i)) > 0.5f)
                    delay = (b - 1) * 512 + i - 100;
        }
        EXPECT_EQ(delay, plugin->getLatencySamples());
        plugin->releaseResources();
    }
}

// The host's bypass switched off again while the take is silent (as a DAW's bypass or deactivate
// button does, through the same parameter and port): no burst of the sound from before the
// bypass, the output is exactly that of an instance that played throughout.
TEST_P(HostedPlugin, EndOfABypassSoundsAsIfNeverBypassed)
{
    const double rate = 48000;
    const int block = 512;
    const int blocks = 150;
    const int bypassFrom = 50, bypassTo = 100;
    auto take = testSignal(blocks * block, rate, 6);
    std::fill(take.begin() + bypassFrom * block, take.end(), 0.0f);

    auto throughout = create(rate, block);
    auto bypassed = create(rate, block);
    ASSERT_NE(throughout, nullptr);
    ASSERT_NE(bypassed, nullptr);
    for (auto* plugin : {throughout.get(), bypassed.get()})
        plugin->prepareToPlay(rate, block);
    auto* bypass = bypassed->getBypassParameter();
    ASSERT_NE(bypass, nullptr) << "the host offers no bypass";

    juce::MidiBuffer midi;
    float largestAfter = 0.0f;
    for (int b = 0; b < blocks; ++b)
    {
        if (b == bypassFrom || b == bypassTo)
            bypass->setValueNotifyingHost(b == bypassFrom ? 1.0f : 0.0f);
        juce::AudioBuffer<float> expected(2, block), output(2, block);
        for (int channel = 0; channel < 2; ++channel)
        {
            expected.copyFrom(channel, 0, take.data() + b * block, block);
            output.copyFrom(channel, 0, take.data() + b * block, block);
        }
        throughout->processBlock(expected, midi);
        bypassed->processBlock(output, midi);
        // A format may apply the switch with the block after the one it was made before.
        if (b <= bypassTo)
            continue;
        largestAfter = std::max(largestAfter, output.getMagnitude(0, 0, block));
        for (int i = 0; i < block; ++i)
            ASSERT_EQ(output.getSample(0, i), expected.getSample(0, i)) << "sample " << b * block + i;
    }
    EXPECT_LT(largestAfter, 1e-2f);
    throughout->releaseResources();
    bypassed->releaseResources();
}

// Under a desktop locale that writes decimals with a comma (a host built on a desktop toolkit
// takes it for the whole process), the bundle loads and sounds as under the C locale.
TEST_P(HostedPlugin, LoadsAndSoundsTheSameUnderADecimalCommaLocale)
{
    const auto play = [this]() {
        juce::AudioBuffer<float> block(2, 512);
        auto plugin = create(48000.0, 512);
        if (plugin == nullptr)
            return block;
        plugin->prepareToPlay(48000.0, 512);
        juce::MidiBuffer midi;
        const auto input = testSignal(512, 48000.0, 1);
        for (int channel = 0; channel < 2; ++channel)
            block.copyFrom(channel, 0, input.data(), 512);
        plugin->processBlock(block, midi);
        plugin->releaseResources();
        return block;
    };
    const auto expected = play();
    morvek::test::DecimalCommaLocale locale;
    if (!locale.active())
        GTEST_SKIP() << "no de_DE.UTF-8 locale was built (Debian's package locales)";
    const auto underComma = play();
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(underComma.getSample(0, i), expected.getSample(0, i)) << i;
}

// The generator names each instance by its format, giving test names that end in /VST3 or /LV2.
INSTANTIATE_TEST_SUITE_P(Bundles, HostedPlugin, testing::ValuesIn(formats),
                         [](const testing::TestParamInfo<Format>& info) { return std::string(info.param.name); });

int main(int argc, char** argv)
{
    // JUCE's message manager must exist before a test touches the host and outlive the last one,
    // so the initialiser is held here for the whole run.
    const juce::ScopedJuceInitialiser_GUI juce;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
