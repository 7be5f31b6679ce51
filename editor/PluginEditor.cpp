/*
 * Builds the plug-in window and keeps it in step with the processor. A 10 ms timer pulls the meter
 * levels, tuner readings and restored state out of the processor, while user actions store the
 * window scale, tuner flags and reference pitch back into it. A size change goes through
 * applyScale, which records the new scale before it lays the window out again. The tuner panel's
 * visibility and the two processor flags are changed together, so that the output is muted just
 * while the panel is open.
 */
#include "PluginEditor.h"

#include "BinaryData.h"
#include "PluginProcessor.h"
#include "VellLayout.h"

#include <cmath>

EqAudioProcessorEditor::PictureButton::PictureButton(const juce::String& name, const void* imageData, int imageSize,
                                                     const void* hoverData, int hoverSize)
    : juce::Button(name),
      image(juce::ImageFileFormat::loadFrom(imageData, (size_t) imageSize)),
      hoverImage(juce::ImageFileFormat::loadFrom(hoverData, (size_t) hoverSize))
{
}

void EqAudioProcessorEditor::PictureButton::mouseEnter(const juce::MouseEvent&)
{
    // paintButton picks its picture from this flag, so the change shows only after a repaint.
    isHovering = true;
    repaint();
}

void EqAudioProcessorEditor::PictureButton::mouseExit(const juce::MouseEvent&)
{
    isHovering = false;
    repaint();
}

void EqAudioProcessorEditor::PictureButton::paintButton(juce::Graphics& g, bool, bool)
{
    const auto& picture = isHovering ? hoverImage : image;
    // An invalid picture has no width or height to divide by in the scale below.
    if (! picture.isValid())
        return;
    g.drawImageTransformed(picture, juce::AffineTransform::scale((float) getWidth() / (float) picture.getWidth(),
                                                                 (float) getHeight() / (float) picture.getHeight()));
}

EqAudioProcessorEditor::ResizeButton::ResizeButton()
    : PictureButton("ResizeButton", BinaryData::resize_png, BinaryData::resize_pngSize, BinaryData::resizehover_png,
                    BinaryData::resizehover_pngSize)
{
}

EqAudioProcessorEditor::SettingsButton::SettingsButton()
    : PictureButton("SettingsButton", BinaryData::settingsgear_png, BinaryData::settingsgear_pngSize,
                    BinaryData::settingsgearhover_png, BinaryData::settingsgearhover_pngSize)
{
}

EqAudioProcessorEditor::EqAudioProcessorEditor(EqAudioProcessor& processor, juce::AudioProcessorValueTreeState& state)
    : juce::AudioProcessorEditor(processor),
      centralComponents(BinaryData::buttonbigdial_png, BinaryData::buttonbigdial_pngSize, processor, state,
                        BinaryData::rotarydial_png, BinaryData::rotarydial_pngSize),
      valueTreeState(state),
      processorRef(processor)
{
    // Read before setSize below, so a window opened again comes up at the size last stored in the
    // processor.
    scale = processorRef.editorScale.load();

    addChildComponent(settingsButton);

    addAndMakeVisible(tunerButton);
    tunerButton.setTooltip("Tuner (mutes output while open)");
    tunerButton.onClick = [this] { toggleTuner(); };

    addChildComponent(tunerPanel);
    tunerPanel.setName("TunerPanel");
    // The panel knows nothing of the processor; closing it and editing its reference reach the
    // processor through these callbacks.
    tunerPanel.onClose = [this] { closeTuner(); };
    tunerPanel.onReferenceChange = [this](float hz) { setReference(hz); };

    startTimer(10);

    addAndMakeVisible(inputMeter);
    inputMeterLabel.attachToComponent(&inputMeter, true);
    addAndMakeVisible(outputMeter);
    outputMeterLabel.attachToComponent(&outputMeter, true);

    addAndMakeVisible(inputClip);
    addAndMakeVisible(outputClip);

    addAndMakeVisible(centralComponents);

    resizeButton.addListener(this);
    addAndMakeVisible(resizeButton);

    // Comes last because setSize calls resized, which places the children set up above. A scale of
    // 0.75 gives 735 x 735.
    setSize((int) (baseWidth * scale), (int) (baseHeight * scale));
}

EqAudioProcessorEditor::~EqAudioProcessorEditor()
{
    // No tick may touch the panel or the processor while the window is being taken down.
    stopTimer();
    tunerPanel.setVisible(false);
    // Closing the window while the tuner is open must never leave the output muted.
    setTunerFlags(false);
    settingsButton.removeListener(this);
    resizeButton.removeListener(this);
}

void EqAudioProcessorEditor::paint(juce::Graphics& g)
{
    g.fillAll(getLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId));
    VellLayout::paintArtwork(g, getWidth(), getHeight());
}

void EqAudioProcessorEditor::resized()
{
    // Two ways of placing are used: rectangles from VellLayout are scaled to whole pixels, and the
    // others are fractions of the 980 canvas. The resize button, 56 wide on the canvas, becomes 42
    // wide in a window of 735.
    const auto w = getWidth();
    const auto h = getHeight();
    centralComponents.setBounds(0, 0, w, h);
    inputMeter.setBounds(VellLayout::scaled(VellLayout::inputMeter, w, h));
    inputClip.setBounds(VellLayout::scaled(VellLayout::inputClip, w, h));
    outputMeter.setBounds(VellLayout::scaled(VellLayout::outputMeter, w, h));
    outputClip.setBounds(VellLayout::scaled(VellLayout::outputClip, w, h));
    resizeButton.setBoundsRelative(914.0f / 980.0f, 921.5f / 980.0f, 56.0f / 980.0f, 55.0f / 980.0f);
    tunerButton.setBoundsRelative(850.0f / 980.0f, 929.5f / 980.0f, 49.0f / 980.0f, 42.0f / 980.0f);
    tunerPanel.setBoundsRelative(0.08f, 0.275f, 0.84f, 0.45f);
    settingsButton.setBoundsRelative(13.5f / 980.0f, 921.5f / 980.0f, 56.0f / 980.0f, 55.0f / 980.0f);
    // This component covers the whole window, so it must lie behind the others or it would hide
    // them and could take their clicks.
    centralComponents.toBack();
}

double EqAudioProcessorEditor::nextScale(double current)
{
    // The limits lie midway between neighbouring sizes, so a stored scale that is slightly off
    // still steps correctly: 0.99 goes to 0.75, 0.75 to 0.5 and 0.5 to 1.0.
    if (current > 0.875)
        return 0.75;
    if (current > 0.625)
        return 0.5;
    return 1.0;
}

void EqAudioProcessorEditor::buttonClicked(juce::Button* button)
{
    if (button != &resizeButton)
        return;
    scale = nextScale(scale);
    // The size goes into the parameter state as a property; the null undo manager keeps it out of
    // the undo history.
    valueTreeState.state.setProperty("size", scale, nullptr);
    applyScale(scale);
}

void EqAudioProcessorEditor::applyScale(double newScale)
{
    processorRef.editorScale.store(newScale);
    centralComponents.scale = newScale;
    setSize((int) (baseWidth * newScale), (int) (baseHeight * newScale));
    // setSize lays out the children only when the size really changes, so this call covers a scale
    // that leaves it as it was.
    resized();
    repaint();
}

void EqAudioProcessorEditor::timerCallback()
{
    // exchange reads and clears the flag in one step, so a change signalled during the work below
    // is picked up on the next tick.
    if (processorRef.stateChanged.exchange(false))
    {
        scale = processorRef.editorScale.load();
        applyScale(scale);
        centralComponents.syncParameters();
        // The direct call refreshes the dial's text even if syncing did not move its value.
        centralComponents.ampDial.valueChanged();
    }

    centralComponents.syncParameters();

    if (tunerPanel.isVisible())
        showTunerReading();

    // Each level is loaded once, so the bar and its clip light judge the same value.
    const auto inputLevel = processorRef.inputMeterDb.load();
    const auto outputLevel = processorRef.outputMeterDb.load();
    inputMeter.level = inputLevel;
    inputClip.setClip(inputLevel);
    outputMeter.level = outputLevel;
    outputClip.setClip(outputLevel);

    inputMeter.repaint();
    inputClip.repaint();
    outputMeter.repaint();
    outputClip.repaint();
}

void EqAudioProcessorEditor::showTunerReading()
{
    tunerPanel.update(processorRef.tuner.getResult(), processorRef.tuner.referenceHz.load());
}

void EqAudioProcessorEditor::setTunerFlags(bool open)
{
    // The mute goes first so the processor never analyses with the output still running.
    processorRef.muteOutput.store(open);
    processorRef.tunerActive.store(open);
}

void EqAudioProcessorEditor::toggleTuner()
{
    const auto opening = ! tunerPanel.isVisible();
    tunerPanel.setVisible(opening);
    if (opening)
    {
        // The timer skips a hidden panel, so its last reading may be old; this refreshes it before
        // the panel is first painted.
        showTunerReading();
        tunerPanel.toFront(false);
    }
    setTunerFlags(opening);
}

void EqAudioProcessorEditor::closeTuner()
{
    tunerPanel.setVisible(false);
    setTunerFlags(false);
}

void EqAudioProcessorEditor::setReference(float hz)
{
    // Limiting would let a NaN through, as its comparisons are false. An infinity is dropped here
    // too, while a finite 500 is stored as 448.
    if (! std::isfinite(hz))
        return;
    processorRef.tuner.referenceHz.store(juce::jlimit(Gui::TunerPanel::minReferenceHz, Gui::TunerPanel::maxReferenceHz, hz),
                                         std::memory_order_relaxed);
}
