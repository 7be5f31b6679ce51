#include "CentralComponents.h"

#include "BinaryData.h"
#include "PluginProcessor.h"
#include "VellLayout.h"

#include <utility>

namespace
{
// Read and written under this one ID; a raw value above 0.5 means amplifier 1.
constexpr auto ampSwitchID = "is amp 1";

// "Impact" is not on every system. Where it is missing, DejaVu Sans Condensed Bold
// (fonts-dejavu-extra) is the closest face Debian ships; asked for a style it does not have, the
// framework silently takes the family's first face, often a light one, so the style is checked here
// and the plain Bold face (fonts-dejavu-core) or the default face made bold is used instead.
juce::Font readoutTypeface()
{
    if (juce::Font::findAllTypefaceNames().contains("Impact"))
        return juce::Font("Impact", 10.0f, juce::Font::plain);
    const auto styles = juce::Font::findAllTypefaceStyles("DejaVu Sans");
    for (const auto* style : {"Condensed Bold", "Bold"})
        if (styles.contains(style))
            return juce::Font("DejaVu Sans", style, 10.0f);
    return juce::Font(10.0f, juce::Font::bold);
}

juce::Font readoutFont(float height, float horizontalScale)
{
    // The choice is made once; only its name and style are kept, so no typeface outlives the framework.
    static const auto chosen = [] {
        const auto font = readoutTypeface();
        return std::pair<juce::String, juce::String>(font.getTypefaceName(), font.getTypefaceStyle());
    }();
    return juce::Font(chosen.first, chosen.second, height).withHorizontalScale(horizontalScale);
}
} // namespace

CentralComponents::CentralComponents(const void* bigDialImage, int bigDialImageSize, EqAudioProcessor& processor,
                                     juce::AudioProcessorValueTreeState& state, const void* smallDialImage,
                                     int smallDialImageSize)
    : valueTreeState(state),
      ampSelector("AMP", BinaryData::button_amp_on_png, BinaryData::button_amp_on_pngSize, BinaryData::button_amp_off_png,
                  BinaryData::button_amp_off_pngSize),
      ampDial(bigDialImage, bigDialImageSize, &titleLabel, &valueLabel),
      inputDial(smallDialImage, smallDialImageSize, &inputValueLabel, nullptr),
      outputDial(smallDialImage, smallDialImageSize, &outputValueLabel, nullptr)
{
    // Copied once at construction; resized() sizes the two gain read-outs from it.
    scale = processor.editorScale.load();

    inputDial.parameterID = "input gain";
    outputDial.parameterID = "output gain";
    inputDial.isSmallDial = true;
    outputDial.isSmallDial = true;

    for (juce::Component* child : std::initializer_list<juce::Component*>{&ampDial, &inputDial, &outputDial, &ampSelector,
                                                                           &titleLabel, &valueLabel, &inputValueLabel,
                                                                           &outputValueLabel})
        addAndMakeVisible(child);

    for (auto* label : {&titleLabel, &valueLabel, &inputValueLabel, &outputValueLabel})
    {
        label->setJustificationType(juce::Justification::centred);
        // The labels let clicks through to whatever lies beneath them, so a dial under its
        // read-out can still be dragged.
        label->setInterceptsMouseClicks(false, false);
    }
    titleLabel.setLookAndFeel(&dialTextLookAndFeel);
    valueLabel.setLookAndFeel(&dialTextLookAndFeel);

    inputAttachment = std::make_unique<Attachment>(valueTreeState, "input gain", inputDial);
    outputAttachment = std::make_unique<Attachment>(valueTreeState, "output gain", outputDial);
    // The attachment makes a double-click return to the default; only the amplifier dial has that.
    inputDial.setDoubleClickReturnValue(false, 0.0);
    outputDial.setDoubleClickReturnValue(false, 0.0);
    ampDial.parameterID = "amp";
    ampAttachment = std::make_unique<Attachment>(valueTreeState, "amp", ampDial);
    // Has to follow the attachment, which sets a double-click value of its own and would overwrite
    // this one.
    ampDial.setDoubleClickReturnValue(true, 50.0);

    // The switch always shows its "on" picture; the amplifier name tells which one is playing.
    ampSelector.setToggleState(true, juce::dontSendNotification);
    ampSelector.setTooltip("Switch Amp 1 / Amp 2");
    ampSelector.onClick = [this] { switchAmplifier(); };

    syncParameters();
    ampDial.valueChanged();
    // Called directly because a slider whose value the attachment left unchanged gets no callback.
    inputDial.valueChanged();
    outputDial.valueChanged();
}

CentralComponents::~CentralComponents()
{
    // The look-and-feel is declared after the labels and so is destroyed before them; clearing it
    // here keeps them from pointing at a dead object.
    titleLabel.setLookAndFeel(nullptr);
    valueLabel.setLookAndFeel(nullptr);
}

void CentralComponents::switchAmplifier()
{
    const auto isAmp1 = valueTreeState.getRawParameterValue(ampSwitchID)->load();
    auto* parameter = valueTreeState.getParameter(ampSwitchID);
    // The gesture pair lets the host record the switch as one complete edit.
    parameter->beginChangeGesture();
    // Takes a normalised value, so the switch jumps between the ends of the range: a raw 1.0
    // becomes 0.0, and the name then reads "AMP 2".
    parameter->setValueNotifyingHost(isAmp1 > 0.5f ? 0.0f : 1.0f);
    parameter->endChangeGesture();
    syncParameters();
}

void CentralComponents::syncParameters()
{
    const juce::String name = valueTreeState.getRawParameterValue(ampSwitchID)->load() > 0.5f ? "AMP 1" : "AMP 2";
    ampDial.displayName = name;
    ampDial.setName(name);
    // The value has not moved, so the dial is told by hand, after its new name is in place.
    ampDial.valueChanged();
}

// Size and baseline are in canvas units. At half the canvas width, size 47.3 gives a font height
// of 23.65 and baseline 507.2 becomes 253.6, less the label's top edge because the property is
// relative to the label.
void CentralComponents::styleLabel(juce::Label& label, float size, float horizontalScale, float baseline)
{
    const auto s = (float) getWidth() / VellLayout::canvasSize;
    const auto font = readoutFont(s * size, horizontalScale);
    if (label.getFont() != font)
        label.setFont(font);
    label.getProperties().set("baseline", (double) (baseline * s - (float) label.getY()));
    label.getProperties().set("shadowDistance", (double) (4.0f * s));
    // Setting properties does not trigger a repaint, so one is requested here.
    label.repaint();
}

void CentralComponents::resized()
{
    const auto w = getWidth();
    const auto h = getHeight();
    const auto place = [w, h](juce::Component& child, const juce::Rectangle<float>& rect) {
        child.setBounds(VellLayout::scaled(rect, w, h));
    };

    place(ampDial, VellLayout::mainControl);
    place(ampSelector, VellLayout::ampSelector);
    place(titleLabel, VellLayout::title);
    place(valueLabel, VellLayout::value);
    styleLabel(titleLabel, 47.3f, 0.9f, 507.2f);
    styleLabel(valueLabel, 29.2f, 0.94f, 546.6f);

    // Follows the stored scale and not the current width: 0.75 gives a height of 11.25.
    const auto gainFont = juce::Font((float) (15.0 * scale));
    place(inputDial, VellLayout::inputControl);
    place(inputValueLabel, VellLayout::inputValue);
    if (inputValueLabel.getFont() != gainFont)
        inputValueLabel.setFont(gainFont);
    place(outputDial, VellLayout::outputControl);
    place(outputValueLabel, VellLayout::outputValue);
    if (outputValueLabel.getFont() != gainFont)
        outputValueLabel.setFont(gainFont);

    // Puts both gain read-outs behind their sibling controls, although the constructor added them
    // last and so on top.
    inputValueLabel.toBack();
    outputValueLabel.toBack();
}
