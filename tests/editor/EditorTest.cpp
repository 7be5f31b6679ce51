/*
 * Drives the plugin editor against a real processor and checks sizes, child bounds, pictures,
 * texts and the values written back. Most tests share one processor that is reset before each of
 * them, and open an editor of their own that must go before the processor does. Control enters
 * through button clicks delivered by the message loop, through parameters and restored state, or
 * through a direct call of the timer callback; the timer carries levels, tuner readings and
 * restored state from the processor to the screen. Changes that travel by message need the loop
 * pumped before they can be checked. The standalone window test at the end builds its own
 * processor, because the wrapper type is fixed at construction.
 */
#include <gtest/gtest.h>

#include "EditorTestSupport.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "VellLayout.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

using editortest::now;
using editortest::pumpMessages;
using editortest::pumpUntil;
using editortest::render;

namespace
{
// A state block as the host would hand it back, with "size" (and optionally the amplifier) set.
juce::MemoryBlock stateWith(EqAudioProcessor& processor, double size, float amp = 50.0f, bool isAmp1 = true)
{
    // The block starts from the processor's current state, so parameters not named here keep their
    // present values. The amplifier entries are overwritten on every call: a caller that passes
    // only a size also gets amp 50 and AMP 1.
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), (int) block.getSize());
    xml->setAttribute("size", size);
    // The stored values are in the parameter's own units, so amp is written as 50 for 50 %, not as
    // 0.5.
    for (auto* param : xml->getChildWithTagNameIterator("PARAM"))
    {
        if (param->getStringAttribute("id") == "amp")
            param->setAttribute("value", amp);
        if (param->getStringAttribute("id") == "is amp 1")
            param->setAttribute("value", isAmp1 ? 1.0 : 0.0);
    }
    juce::MemoryBlock out;
    juce::AudioProcessor::copyXmlToBinary(*xml, out);
    return out;
}

void restore(EqAudioProcessor& processor, const juce::MemoryBlock& block)
{
    processor.setStateInformation(block.getData(), (int) block.getSize());
}

// Clicks as the user does: the button's own press handling, delivered by the message loop.
void click(juce::Button& button)
{
    // triggerClick only posts a message. The button's handler runs while the loop is pumped on the
    // next line, so a check made without pumping would still see the old state.
    button.triggerClick();
    pumpMessages(30);
}

// Builds an event at the centre of the component with no modifier keys, two clicks and no drag.
// The tests pass it straight to a handler, so the real pointer does not matter; the click count is
// there for the double-click handlers and plays no part in enter and exit.
juce::MouseEvent mouseEventFor(juce::Component& component)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), component.getLocalBounds().getCentre().toFloat(),
                            {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &component, &component, now,
                            component.getLocalBounds().getCentre().toFloat(), now, 2, false);
}

class EditorTest : public ::testing::Test
{
protected:
    // Building the 38 captures takes a moment; one processor serves the whole suite.
    static void SetUpTestSuite() { processor = std::make_unique<EqAudioProcessor>(); }
    // Destroys the processor at the end of the suite instead of leaving it to the destruction of
    // static objects at program exit.
    static void TearDownTestSuite() { processor.reset(); }

    // The processor outlives each test, so everything a test may have changed is put back here:
    // the flags, meter levels, reference pitch, parameters and saved size. A new field that tests
    // write to needs a line here too, or its value leaks into the next test.
    void SetUp() override
    {
        processor->editorScale = 0.75;
        // A restore flag left over from an earlier test would make the next editor's timer act on
        // it.
        processor->stateChanged = false;
        processor->muteOutput = false;
        processor->tunerActive = false;
        processor->inputMeterDb = -100.0f;
        processor->outputMeterDb = -100.0f;
        processor->tuner.referenceHz = 440.0f;
        // getDefaultValue and setValueNotifyingHost both work in the normalised range 0 to 1, so
        // no conversion is needed.
        for (auto* parameter : processor->getParameters())
            parameter->setValueNotifyingHost(parameter->getDefaultValue());
        // Without this property the state counts as one that has never had a size saved, which is
        // the first case of OpensAtTheSavedSize.
        processor->apvts.state.removeProperty("size", nullptr);
    }

    // The caller owns the editor, which refers to the shared processor. Each test keeps it in a
    // local variable or a temporary, so it is gone before the suite drops the processor.
    std::unique_ptr<EqAudioProcessorEditor> openEditor()
    {
        return std::make_unique<EqAudioProcessorEditor>(*processor, processor->apvts);
    }

    static inline std::unique_ptr<EqAudioProcessor> processor;
};
} // namespace

TEST_F(EditorTest, OpensAtTheSavedSize)
{
    struct Case
    {
        const char* saved;
        double size;
        int pixels;
    };
    // A size of -1 means that nothing is restored. The widths are the 980-pixel canvas times the
    // size, so 0.75 gives 735, which is also what the default state opens at.
    const Case cases[] = {{"default state", -1.0, 735}, {"size 1.0", 1.0, 980}, {"size 0.5", 0.5, 490}, {"size 0.75", 0.75, 735}};
    for (const auto& c : cases)
    {
        // The previous round's restore left its size in the shared processor, so each case starts
        // again from the reset state.
        SetUp();
        if (c.size > 0)
            restore(*processor, stateWith(*processor, c.size));
        const auto editor = openEditor();
        EXPECT_EQ(editor->getWidth(), c.pixels) << c.saved;
        EXPECT_EQ(editor->getHeight(), c.pixels) << c.saved;
        EXPECT_FALSE(editor->isResizable()) << c.saved;
    }
}

TEST_F(EditorTest, ResizeButtonCyclesThroughTheThreeSizesAndSavesThem)
{
    // Opens at 735, so the first click leads to 490. The fourth step repeats the first and shows
    // that the cycle closes.
    const auto editor = openEditor();
    const struct
    {
        int pixels;
        double size;
    } steps[] = {{490, 0.5}, {980, 1.0}, {735, 0.75}, {490, 0.5}};
    for (const auto& step : steps)
    {
        click(editor->resizeButton);
        EXPECT_EQ(editor->getWidth(), step.pixels);
        EXPECT_EQ(editor->getHeight(), step.pixels);
        // The size is kept in two places, the saved state and the processor's own scale, and a
        // click must update both.
        EXPECT_EQ((double) processor->apvts.state.getProperty("size"), step.size);
        EXPECT_EQ(processor->editorScale.load(), step.size);
    }

    // The size survives a save and restore into a new editor.
    juce::MemoryBlock block;
    processor->getStateInformation(block);
    // Moves the scale away from the saved 0.5, so that the width of 490 below has to come from the
    // restored block.
    processor->editorScale = 0.75;
    restore(*processor, block);
    EXPECT_EQ(openEditor()->getWidth(), 490);
}

TEST_F(EditorTest, ChildrenSitOnTheirCanvasRectanglesAtEverySize)
{
    // These four rectangles are written out for each size instead of being computed, because the
    // rounding is not uniform: at 735 the settings button's 14 * 0.75 = 10.5 becomes 10, while the
    // panel's 78 * 0.75 = 58.5 becomes 59.
    struct Relative
    {
        juce::Rectangle<int> resize, tuner, panel, settings;
    };
    const std::vector<std::pair<int, Relative>> sizes = {
        {980, {{914, 922, 56, 55}, {850, 930, 49, 42}, {78, 270, 823, 441}, {14, 922, 56, 55}}},
        {735, {{686, 691, 42, 41}, {638, 697, 37, 32}, {59, 202, 617, 331}, {10, 691, 42, 41}}},
        {490, {{457, 461, 28, 28}, {425, 465, 24, 21}, {39, 135, 412, 220}, {7, 461, 28, 28}}},
    };
    auto editor = openEditor();
    for (const auto& [pixels, relative] : sizes)
    {
        // The button can only cycle through three widths, so the wanted one must be among them or
        // this loop never ends. From the opening width of 735, the first entry takes two clicks,
        // by way of 490.
        while (editor->getWidth() != pixels)
            click(editor->resizeButton);
        // The init-capture makes a copy under the same name, since C++17 does not let a lambda
        // capture a structured binding directly.
        const auto at = [pixels = pixels](const juce::Rectangle<float>& canvas) {
            return VellLayout::scaled(canvas, pixels, pixels);
        };
        auto& central = editor->centralComponents;
        // The central component starts at (0, 0) and fills the editor, so the bounds of its
        // children can be compared with the same canvas rectangles as those of the editor's direct
        // children.
        EXPECT_EQ(central.getBounds(), juce::Rectangle<int>(0, 0, pixels, pixels));
        EXPECT_EQ(editor->inputMeter.getBounds(), at(VellLayout::inputMeter)) << pixels;
        EXPECT_EQ(editor->outputMeter.getBounds(), at(VellLayout::outputMeter)) << pixels;
        EXPECT_EQ(editor->inputClip.getBounds(), at(VellLayout::inputClip)) << pixels;
        EXPECT_EQ(editor->outputClip.getBounds(), at(VellLayout::outputClip)) << pixels;
        EXPECT_EQ(central.ampDial.getBounds(), at(VellLayout::mainControl)) << pixels;
        EXPECT_EQ(central.ampSelector.getBounds(), at(VellLayout::ampSelector)) << pixels;
        EXPECT_EQ(central.titleLabel.getBounds(), at(VellLayout::title)) << pixels;
        EXPECT_EQ(central.valueLabel.getBounds(), at(VellLayout::value)) << pixels;
        EXPECT_EQ(central.inputDial.getBounds(), at(VellLayout::inputControl)) << pixels;
        EXPECT_EQ(central.outputDial.getBounds(), at(VellLayout::outputControl)) << pixels;
        EXPECT_EQ(central.inputValueLabel.getBounds(), at(VellLayout::inputValue)) << pixels;
        EXPECT_EQ(central.outputValueLabel.getBounds(), at(VellLayout::outputValue)) << pixels;
        EXPECT_EQ(editor->resizeButton.getBounds(), relative.resize) << pixels;
        EXPECT_EQ(editor->tunerButton.getBounds(), relative.tuner) << pixels;
        EXPECT_EQ(editor->tunerPanel.getBounds(), relative.panel) << pixels;
        EXPECT_EQ(editor->settingsButton.getBounds(), relative.settings) << pixels;
        // The settings button is laid out like the others but stays hidden.
        EXPECT_FALSE(editor->settingsButton.isVisible()) << pixels;

        // The meter labels follow their meters on the left; the controls stay behind everything.
        EXPECT_EQ(editor->inputMeterLabel.getRight(), editor->inputMeter.getX()) << pixels;
        EXPECT_EQ(editor->outputMeterLabel.getRight(), editor->outputMeter.getX()) << pixels;
        // Index 0 is the back of the stacking order.
        EXPECT_EQ(editor->getIndexOfChildComponent(&central), 0) << pixels;

        // The name's baseline follows the canvas baseline at 507.2.
        const auto s = pixels / 980.0;
        // The stored baseline counts from the label's own top edge, so the label's y is taken off.
        // At 735 pixels the canvas baseline is 507.2 * 0.75 = 380.4; the label sits on whole
        // pixels and the fraction stays in the property.
        EXPECT_NEAR((double) central.titleLabel.getProperties()["baseline"], 507.2 * s - central.titleLabel.getY(), 1e-3);
        EXPECT_NEAR((double) central.titleLabel.getProperties()["shadowDistance"], 4.0 * s, 1e-4);
        // The font is scaled without rounding: 15 becomes 11.25 at 735 pixels and 7.5 at 490.
        EXPECT_NEAR(central.inputValueLabel.getFont().getHeight(), 15.0 * s, 1e-3);
    }
}

TEST_F(EditorTest, AmplifierNameIsBoldAndCentredOnItsBaselineAtEverySize)
{
    auto editor = openEditor();
    for (const int pixels : {980, 735, 490})
    {
        while (editor->getWidth() != pixels)
            click(editor->resizeButton);
        auto& label = editor->centralComponents.titleLabel;
        // The measurement below relies on this text: it has no descenders, so its lowest lit row
        // is the baseline.
        ASSERT_EQ(label.getText(), "AMP 1");

        // Bold, in a face this machine has: a missing style would fall back to the family's first face.
        const auto font = label.getFont();
        // Impact is heavy in its regular face and need not report a bold style, so the style
        // checks apply to other families only.
        if (font.getTypefaceName() != "Impact")
        {
            EXPECT_TRUE(font.isBold()) << font.getTypefaceName() << " " << font.getTypefaceStyle();
            EXPECT_TRUE(juce::Font::findAllTypefaceStyles(font.getTypefaceName()).contains(font.getTypefaceStyle()))
                << font.getTypefaceName() << " has no face " << font.getTypefaceStyle();
        }

        // The lit glyphs (not their shadow) sit centred in the label and stand on the stored baseline.
        const auto image = render(label);
        // The limits start inside out. If no pixel is lit, right stays at -1, below left, and the
        // assertion after the loops stops the test.
        int left = image.getWidth(), right = -1, bottom = -1;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
            {
                const auto p = image.getPixelAt(x, y);
                // Brightness separates the light glyphs from their dark shadow, and the alpha
                // limit drops faint edge pixels.
                if (p.getAlpha() > 160 && p.getBrightness() > 0.6f)
                {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    bottom = std::max(bottom, y);
                }
            }
        ASSERT_GE(right, left) << pixels;
        // right is the index of the last lit column, so its far edge is right + 1: columns 10 to
        // 19 span 10 to 20 and have their centre at 15.
        EXPECT_NEAR(0.5 * (left + right + 1), 0.5 * label.getWidth(), 1.5) << pixels;
        EXPECT_NEAR(bottom + 1.0, (double) label.getProperties()["baseline"], 1.5) << pixels;
    }
}

TEST_F(EditorTest, MetersAndClipLightsShowTheProcessorLevels)
{
    // At size 1.0 one canvas unit is one pixel, so the canvas positions can be used directly on
    // the rendering.
    restore(*processor, stateWith(*processor, 1.0));
    const auto editor = openEditor();
    // This tick takes care of the restore above, so the later ones have only new levels to show.
    editor->timerCallback();
    ASSERT_EQ(editor->getWidth(), 980);

    processor->inputMeterDb = -27.0f; // half of the -60 .. +6 dB strip
    processor->outputMeterDb = 0.0f;  // clipping
    // Taken before the tick that lights the indicator. The light cannot have started earlier than
    // this, so the time measured from here is never shorter than the real hold.
    const auto clipped = now();
    editor->timerCallback();
    auto image = render(*editor);

    // The 34-pixel input strip at (300, 124) holds a 17-pixel white bar on its bottom edge.
    const auto meterColumn = editor->inputMeter.getBounds().getCentreX();
    int whiteRows = 0;
    for (int y = 124; y < 124 + 34; ++y)
        whiteRows += image.getPixelAt(meterColumn, y) == juce::Colours::white ? 1 : 0;
    // (-27 + 60) / 66 is 0.5, and half of 34 rows is 17. The bar fills rows 141 to 157, so 157 is
    // its bottom row and 140 the first black one above it.
    EXPECT_EQ(whiteRows, 17);
    EXPECT_EQ(image.getPixelAt(meterColumn, 157), juce::Colours::white);
    EXPECT_EQ(image.getPixelAt(meterColumn, 140), juce::Colours::black);

    // The image is captured by reference, so after the new rendering further down the same lambda
    // reads the new picture.
    const auto lightAt = [&image](const juce::Component& light) {
        return image.getPixelAt(light.getBounds().getCentreX(), light.getBounds().getCentreY());
    };
    EXPECT_EQ(lightAt(editor->outputClip), juce::Colours::red);
    EXPECT_EQ(lightAt(editor->inputClip), juce::Colours::black);

    // The level falls back; the light stays on for five seconds from the overload while the editor
    // keeps ticking, then goes dark.
    processor->outputMeterDb = -100.0f;
    // The result is a time on the same clock as now(), and the next line takes a value that is not
    // positive as a timeout. The deadline leaves three seconds beyond the five-second hold.
    const auto dark = pumpUntil([&editor] { return ! editor->outputClip.latched; }, clipped + 8000.0);
    ASSERT_GT(dark, 0.0) << "the clip light never went dark";
    // The allowance covers a timer that fires slightly before its due time.
    EXPECT_GE(dark - clipped, Gui::clipIndicator::holdMilliseconds - editortest::timerEarliness);
    image = render(*editor);
    EXPECT_EQ(lightAt(editor->outputClip), juce::Colours::black);
}

TEST_F(EditorTest, TunerButtonTogglesThePanelAndBothFlags)
{
    auto editor = openEditor();
    // Set after the editor has opened and different from the usual 440, so the label can only show
    // 444 if opening the panel refreshes it.
    processor->tuner.referenceHz = 444.0f;
    ASSERT_FALSE(editor->tunerPanel.isVisible());

    // Calls the handler directly. No message is delivered before the checks that follow, so the
    // reading has to be put there by the handler and not by a later timer tick.
    editor->tunerButton.onClick();
    EXPECT_TRUE(editor->tunerPanel.isVisible());
    EXPECT_TRUE(processor->muteOutput);
    EXPECT_TRUE(processor->tunerActive);
    EXPECT_EQ(editor->tunerPanel.referenceLabel.getText(), "A= 444 Hertz") << "the reading shows at once";
    // The last child is drawn on top of all the others.
    EXPECT_EQ(editor->getIndexOfChildComponent(&editor->tunerPanel), editor->getNumChildComponents() - 1)
        << "the open panel lies in front";

    click(editor->tunerButton);
    EXPECT_FALSE(editor->tunerPanel.isVisible());
    EXPECT_FALSE(processor->muteOutput);
    EXPECT_FALSE(processor->tunerActive);

    click(editor->tunerButton);
    ASSERT_TRUE(processor->tunerActive);
    // The panel's own close button must undo the same three things as the tuner button: the
    // visible panel, the muted output and the running tuner.
    click(editor->tunerPanel.closeButton);
    EXPECT_FALSE(editor->tunerPanel.isVisible());
    EXPECT_FALSE(processor->muteOutput);
    EXPECT_FALSE(processor->tunerActive);

    // Closing the window with the tuner open must not leave the output muted.
    click(editor->tunerButton);
    ASSERT_TRUE(processor->muteOutput);
    // Destroying the editor has to clear both flags, since they live in the processor, which
    // carries on without a window.
    editor.reset();
    EXPECT_FALSE(processor->muteOutput);
    EXPECT_FALSE(processor->tunerActive);

    // A new editor starts with the tuner closed.
    EXPECT_FALSE(openEditor()->tunerPanel.isVisible());
}

TEST_F(EditorTest, OpenPanelShowsTheProcessorsTunerReading)
{
    // The sample rate and block size must be set before the first block is played, and they match
    // the 48000 and 512 used to make the tone.
    processor->prepareToPlay(48000.0, 512);
    auto editor = openEditor();

    // A steady 110 Hz tone reaches the tuner through the processor.
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    // The phase counts cycles and lives outside the lambda, so the tone runs on without a jump
    // from one block or call to the next.
    double phase = 0.0;
    const auto play = [&](int blocks) {
        for (int block = 0; block < blocks; ++block)
        {
            for (int i = 0; i < 512; ++i, phase += 110.0 / 48000.0)
                for (int ch = 0; ch < 2; ++ch)
                    buffer.setSample(ch, i, 0.3f * (float) std::sin(juce::MathConstants<double>::twoPi * phase));
            processor->processBlock(buffer, midi);
        }
    };

    // While the panel is hidden the timer leaves it alone, even when the tuner has a reading.
    processor->tunerActive = true;
    // 40 blocks of 512 samples are about 0.43 seconds of sound at 48 kHz.
    play(40);
    ASSERT_TRUE(processor->tuner.getResult().hasPitch);
    editor->timerCallback();
    EXPECT_FALSE(editor->tunerPanel.result.hasPitch);
    processor->tunerActive = false;
    // One block is played with the flag off, so the processor passes through an inactive block
    // before the button switches the tuner on again.
    play(1);

    editor->tunerButton.onClick();
    play(40);
    editor->timerCallback();
    const auto& shown = editor->tunerPanel.result;
    EXPECT_TRUE(shown.hasPitch);
    // 110 Hz lies two octaves below the 440 Hz reference, which is MIDI note 69, so the note is 69
    // - 24 = 45.
    EXPECT_EQ(shown.midiNote, 45);
    EXPECT_NEAR(shown.cents, 0.0f, 3.0f);
    EXPECT_EQ(Gui::TunerPanel::noteText(shown), "A");
    // Pairs with prepareToPlay, because the processor goes on to serve the next test.
    processor->releaseResources();
}

TEST_F(EditorTest, ReferenceChangesAreLimitedAndNonFiniteOnesIgnored)
{
    const auto editor = openEditor();
    // The order of the rows matters. A non-finite value must leave what the row before it stored:
    // limiting plus infinity would give 448, so the unchanged 432 shows that it was ignored. The
    // last row shows that ordinary values are still accepted afterwards, fractions included.
    const struct
    {
        float given;
        float stored;
    } cases[] = {{445.0f, 445.0f},
                 {500.0f, 448.0f},
                 {400.0f, 432.0f},
                 {std::numeric_limits<float>::infinity(), 432.0f},
                 {-std::numeric_limits<float>::infinity(), 432.0f},
                 {std::numeric_limits<float>::quiet_NaN(), 432.0f},
                 {436.5f, 436.5f}};
    for (const auto& c : cases)
    {
        editor->tunerPanel.onReferenceChange(c.given);
        EXPECT_EQ(processor->tuner.referenceHz.load(), c.stored) << c.given;
    }
}

TEST_F(EditorTest, RestoreWhileOpenResizesAndRelabelsWithinTheNextTicks)
{
    const auto editor = openEditor();
    ASSERT_EQ(editor->getWidth(), 735);
    EXPECT_EQ(editor->centralComponents.titleLabel.getText(), "AMP 1");
    EXPECT_EQ(editor->centralComponents.valueLabel.getText(), "50%");

    restore(*processor, stateWith(*processor, 1.0, 100.0f, false));
    // The timer callback is not called here; the editor's own timer has to fire while the messages
    // are pumped.
    pumpMessages(50);
    EXPECT_EQ(editor->getWidth(), 980);
    EXPECT_EQ(editor->getHeight(), 980);
    // The timer clears the flag as it handles the restore, so one restore is not applied again on
    // every tick.
    EXPECT_FALSE(processor->stateChanged) << "the timer consumed the restore";
    EXPECT_EQ(editor->centralComponents.titleLabel.getText(), "AMP 2");
    EXPECT_EQ(editor->centralComponents.valueLabel.getText(), "100%");
    EXPECT_EQ(editor->centralComponents.ampDial.getName(), "AMP 2");
}

TEST_F(EditorTest, AmplifierSwitchFlipsTheParameterInsideOneGesture)
{
    // Writes the calls into one list in the order they arrive, so the test can compare the order
    // as well as the contents.
    struct GestureLog : juce::AudioProcessorListener
    {
        std::vector<juce::String> events;
        void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value) override
        {
            events.push_back("set " + juce::String(index) + " " + juce::String(value));
        }
        void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
        void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) override
        {
            events.push_back("begin " + juce::String(index));
        }
        void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) override
        {
            events.push_back("end " + juce::String(index));
        }
    } log;

    const auto editor = openEditor();
    auto& central = editor->centralComponents;
    // The index is looked up, so the expected events stay right if parameters are added or moved.
    const auto switchIndex = processor->apvts.getParameter("is amp 1")->getParameterIndex();
    // The listener is attached only around the click, which keeps other parameter changes out of
    // the log. It must be removed again because the log is a local object and the shared processor
    // outlives it.
    processor->addListener(&log);
    click(central.ampSelector);
    processor->removeListener(&log);

    const std::vector<juce::String> expected = {"begin " + juce::String(switchIndex), "set " + juce::String(switchIndex) + " 0",
                                                "end " + juce::String(switchIndex)};
    // The whole list is compared, so a second set or one outside the gesture fails as well. Hosts
    // use the begin and end calls to record a change as a single user action.
    EXPECT_EQ(log.events, expected);
    EXPECT_EQ(processor->apvts.getRawParameterValue("is amp 1")->load(), 0.0f);
    EXPECT_EQ(central.titleLabel.getText(), "AMP 2");
    EXPECT_TRUE(central.ampSelector.getToggleState()) << "the switch picture never changes";

    // The toggle state has stayed on, so returning to 1 shows that the click flips the parameter
    // and does not copy the button's state.
    click(central.ampSelector);
    EXPECT_EQ(processor->apvts.getRawParameterValue("is amp 1")->load(), 1.0f);
    EXPECT_EQ(central.titleLabel.getText(), "AMP 1");
}

TEST_F(EditorTest, DialsFollowTheirParametersAndOnlyTheAmpDialResetsOnDoubleClick)
{
    const auto editor = openEditor();
    auto& central = editor->centralComponents;
    // Takes a value in the parameter's own units and converts it, since setValueNotifyingHost
    // expects 0 to 1. The processor is a static member, so the lambda needs no capture.
    const auto setParameter = [](const char* id, float value) {
        auto* parameter = processor->apvts.getParameter(id);
        parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
    };
    setParameter("amp", 80.0f);
    setParameter("input gain", -12.0f);
    setParameter("output gain", 20.0f);
    pumpMessages(30); // the attachments move the sliders on the message thread
    EXPECT_EQ(central.valueLabel.getText(), "80%");
    EXPECT_EQ(central.inputValueLabel.getText(), "-12.0 dB");
    EXPECT_EQ(central.outputValueLabel.getText(), "20.0 dB");

    // Both dials get the same event while away from their defaults: amp has to return from 80 to
    // 50, while the input gain has to stay at -12.
    central.ampDial.mouseDoubleClick(mouseEventFor(central.ampDial));
    central.inputDial.mouseDoubleClick(mouseEventFor(central.inputDial));
    pumpMessages(30);
    EXPECT_FLOAT_EQ(processor->apvts.getRawParameterValue("amp")->load(), 50.0f);
    EXPECT_EQ(central.valueLabel.getText(), "50%");
    EXPECT_FLOAT_EQ(processor->apvts.getRawParameterValue("input gain")->load(), -12.0f);
}

TEST_F(EditorTest, HoverSwapsTheResizePicture)
{
    const auto editor = openEditor();
    auto& button = editor->resizeButton;
    const auto normal = render(button);
    button.mouseEnter(mouseEventFor(button));
    const auto hovered = render(button);
    // The button is still hovered when it is put into the pressed state, so the next rendering is
    // compared with the hovered picture and not with the normal one.
    button.setState(juce::Button::buttonDown);
    const auto pressed = render(button);
    button.mouseExit(mouseEventFor(button));
    const auto left = render(button);

    // Compares exact colours over the bounds of the first image. Both must have the same size,
    // which holds because the button is not resized between the renderings.
    const auto differs = [](const juce::Image& a, const juce::Image& b) {
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                    return true;
        return false;
    };
    EXPECT_TRUE(differs(normal, hovered));
    EXPECT_FALSE(differs(hovered, pressed)) << "pressing changes nothing on screen";
    EXPECT_FALSE(differs(normal, left));
}

TEST_F(EditorTest, TunerButtonHoversAndDimsWhilePressed)
{
    const auto editor = openEditor();
    auto& button = editor->tunerButton;
    // Total opacity of the button's own rendering on a transparent background.
    const auto coverage = [&button] {
        // Dimming scales the alpha of every pixel by the same factor, so the ratio of two sums
        // gives that factor whatever the picture looks like.
        const auto image = render(button);
        double sum = 0.0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                sum += image.getPixelAt(x, y).getAlpha();
        return sum;
    };
    const auto normal = coverage();
    // The sum is the divisor below, so a button that draws nothing must stop the test here.
    ASSERT_GT(normal, 0.0);
    button.setState(juce::Button::buttonDown);
    // The tolerance leaves room for alpha values being rounded to whole steps of 1/255.
    EXPECT_NEAR(coverage() / normal, 0.6, 0.02);
    // Back to normal first, so that the two pictures compared below differ by the hover alone and
    // not by the dimming.
    button.setState(juce::Button::buttonNormal);

    button.mouseEnter(mouseEventFor(button));
    EXPECT_TRUE(button.isHovering);
    const auto hovered = render(button);
    button.mouseExit(mouseEventFor(button));
    EXPECT_FALSE(button.isHovering);
    const auto left = render(button);
    bool differs = false;
    for (int y = 0; y < hovered.getHeight() && ! differs; ++y)
        for (int x = 0; x < hovered.getWidth() && ! differs; ++x)
            differs = hovered.getPixelAt(x, y) != left.getPixelAt(x, y);
    EXPECT_TRUE(differs) << "hovering shows the other picture";
}

// The window open while the host's audio thread plays a steady 110 Hz tone under moving automation:
// the editor's timer shows the tuner's note and the input level from the blocks played on the
// other thread, follows a project recalled meanwhile, and closing the window unmutes the output.
TEST_F(EditorTest, TimerShowsTheTunerAndMetersOfBlocksPlayedOnAnotherThread)
{
    processor->prepareToPlay(48000.0, 512);
    auto editor = openEditor();
    editor->tunerButton.onClick();
    ASSERT_TRUE(processor->tunerActive);

    std::atomic<bool> stop{false};
    std::atomic<long> played{0};
    // The thread uses locals of this test by reference and must be joined before they go out of
    // scope. Only EXPECT checks follow its start: a failing ASSERT would return at once, and
    // destroying a thread that has not been joined ends the program.
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(2, 512);
        juce::MidiBuffer midi;
        auto* automated = processor->apvts.getParameter("output gain");
        double phase = 0.0;
        for (long b = 0; ! stop.load(); ++b)
        {
            for (int i = 0; i < 512; ++i, phase += 110.0 / 48000.0)
                for (int ch = 0; ch < 2; ++ch)
                    buffer.setSample(ch, i, 0.3f * (float) std::sin(juce::MathConstants<double>::twoPi * phase));
            // Every fifth block moves the output gain to one of nine steps from 0 to 1: block 5
            // sets 5/8, block 10 sets 1/8 and block 15 sets 6/8.
            if (b % 5 == 0)
                automated->setValueNotifyingHost((float) (b % 9) / 8.0f);
            processor->processBlock(buffer, midi);
            played.fetch_add(1);
        }
    });

    // The first reading needs a hop and a frame of the tone: a few tenths of a second of blocks.
    const auto started = now();
    // The condition is checked between messages on this thread, the one that also runs the
    // editor's timer. It needs both results, a pitch and an input level above the meter's lower
    // end of -60 dB; the tone's peak of 0.3 is about -10.5 dB.
    const auto shown = pumpUntil(
        [&editor] { return editor->tunerPanel.result.hasPitch && editor->inputMeter.level > -60.0f; }, started + 20000.0);
    EXPECT_GT(shown, 0.0) << "the reading never showed";
    EXPECT_EQ(editor->tunerPanel.result.midiNote, 45);
    EXPECT_EQ(Gui::TunerPanel::noteText(editor->tunerPanel.result), "A");

    // Restores on this thread while the other one keeps calling processBlock, as a host does when
    // a project is recalled during playback.
    restore(*processor, stateWith(*processor, 1.0, 100.0f, false));
    const auto restored = now();
    EXPECT_GT(pumpUntil([&editor] { return editor->getWidth() == 980; }, restored + 20000.0), 0.0);
    EXPECT_EQ(editor->centralComponents.titleLabel.getText(), "AMP 2");

    // The editor is destroyed while blocks are still being played, so the flags have to be cleared
    // with the audio running.
    editor.reset();
    EXPECT_FALSE(processor->muteOutput);
    EXPECT_FALSE(processor->tunerActive);
    stop.store(true);
    // The order matters: the flag lets the loop finish, the join waits for the last processBlock,
    // and only then may the resources be released.
    audio.join();
    processor->releaseResources();
}

namespace
{
// The window the framework's Standalone app puts the editor in: its own title bar, with the app's
// "Options" button (audio device, buffer size, saved states) laid out in it as the framework does.
class StandaloneLikeWindow : public juce::DocumentWindow
{
public:
    StandaloneLikeWindow()
        : juce::DocumentWindow("Morvek Talum", juce::Colours::black,
                               juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton)
    {
        // Goes in through the Component base as a child of the window itself, so the button sits
        // beside the content component and not inside it.
        juce::Component::addAndMakeVisible(optionsButton);
    }

    // The base class lays out the title bar and the content first. The button's height then
    // follows the title bar: a height of 26 gives a button 18 pixels high, from y = 6 to 24, and a
    // height of 8 or less leaves it no room.
    void resized() override
    {
        juce::DocumentWindow::resized();
        optionsButton.setBounds(8, 6, 60, getTitleBarHeight() - 8);
    }

    juce::TextButton optionsButton{"Options"};
};
} // namespace

// Once the input is unmuted the Options button is a guitarist's only way to the audio settings; the
// editor must leave it room, outside the editor, and the window must follow the editor's sizes.
TEST(StandaloneWindow, KeepsTheOptionsButtonBesideTheEditorAtEverySize)
{
    // The processor's constructor picks up this type, so it is set just before and put back right
    // after. Otherwise processors built later would also take themselves for standalone ones.
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
    EqAudioProcessor processor;
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    ASSERT_EQ(processor.wrapperType, juce::AudioProcessor::wrapperType_Standalone);

    StandaloneLikeWindow window;
    // Counts every top-level window in the process, so one left open by another test would show up
    // here.
    ASSERT_EQ(juce::TopLevelWindow::getNumTopLevelWindows(), 1);
    auto* editor = dynamic_cast<EqAudioProcessorEditor*>(processor.createEditor());
    ASSERT_NE(editor, nullptr);
    // createEditor hands over a raw pointer, and the window takes ownership of it here. The second
    // argument makes the window follow the size of its content.
    window.setContentOwned(editor, true);

    // The first width is the opening size and each later one is the result of the click at the end
    // of the previous round, in the resize button's order.
    for (const int pixels : {735, 490, 980, 735})
    {
        EXPECT_EQ(editor->getWidth(), pixels);
        // Both rectangles are given in the window's coordinates, so they can be compared directly.
        const auto content = window.getContentComponent()->getBoundsInParent();
        EXPECT_EQ(content.getWidth(), pixels);
        EXPECT_EQ(content.getHeight(), pixels);
        const auto options = window.optionsButton.getBoundsInParent();
        // Checked before the overlap, because an empty rectangle intersects nothing and a button
        // without height would pass the next check.
        EXPECT_GT(options.getHeight(), 0) << pixels << ": the Options button has no room";
        EXPECT_FALSE(options.intersects(content)) << pixels << ": the Options button covers the editor";
        click(editor->resizeButton);
    }
    // Deletes the editor while the processor it refers to still exists.
    window.clearContentComponent();
}
