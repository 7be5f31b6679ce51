// Renders the editor at its three sizes, with the tuner closed and open, into PNG files.
//
//     morvek_screenshots <output folder>
//
// The processor runs for real: a steady A2 goes through it, so the meters, clip lights and tuner show
// what a player would see. No display is needed.

#include <juce_gui_basics/juce_gui_basics.h>

#include "PluginEditor.h"
#include "PluginProcessor.h"

#include <cmath>
#include <iostream>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

// A steady sine of the given RMS level in dBFS: the meters show it as it is.
void play(EqAudioProcessor& processor, double frequency, double rmsDb, int blocks)
{
    juce::AudioBuffer<float> buffer(2, blockSize);
    juce::MidiBuffer midi;
    const auto amplitude = std::sqrt(2.0) * juce::Decibels::decibelsToGain(rmsDb);
    for (int b = 0; b < blocks; ++b)
    {
        for (int i = 0; i < blockSize; ++i)
        {
            const auto t = (double) (b * blockSize + i) / sampleRate;
            const auto sample = amplitude * std::sin(juce::MathConstants<double>::twoPi * frequency * t);
            for (int ch = 0; ch < 2; ++ch)
                buffer.setSample(ch, i, (float) sample);
        }
        processor.processBlock(buffer, midi);
    }
}

void setParameter(EqAudioProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.apvts.getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

bool save(juce::Component& component, const juce::File& file)
{
    const auto image = component.createComponentSnapshot(component.getLocalBounds(), true, 1.0f);
    file.deleteFile();
    juce::FileOutputStream out(file);
    const auto ok = out.openedOk() && juce::PNGImageFormat().writeImageToStream(image, out);
    std::cout << (ok ? "wrote " : "FAILED ") << file.getFullPathName() << " (" << image.getWidth() << " x "
              << image.getHeight() << ")\n";
    return ok;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: morvek_screenshots <output folder>\n";
        return 2;
    }
    const juce::File folder = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
    folder.createDirectory();

    juce::ScopedJuceInitialiser_GUI gui;
    EqAudioProcessor processor;
    processor.prepareToPlay(sampleRate, blockSize);
    // The widest readouts, the input meter at -20 dB (a -8 dBFS tone through -12 dB of input level)
    // and the output loud enough to light its clip light.
    setParameter(processor, "amp", 65.0f);
    setParameter(processor, "input gain", -12.0f);
    setParameter(processor, "output gain", 20.0f);

    bool ok = true;
    for (const auto& [scale, name] : {std::pair{1.0, "100"}, std::pair{0.75, "75"}, std::pair{0.5, "50"}})
    {
        processor.editorScale = scale;
        EqAudioProcessorEditor editor(processor, processor.apvts);

        play(processor, 110.0, -8.0, 20);
        editor.timerCallback();
        ok &= save(editor, folder.getChildFile(juce::String("editor-") + name + ".png"));

        editor.tunerButton.onClick();
        play(processor, 110.9, -8.0, 40); // about 14 cents sharp
        editor.timerCallback();
        ok &= save(editor, folder.getChildFile(juce::String("editor-") + name + "-tuner.png"));
        editor.tunerButton.onClick();
    }
    processor.releaseResources();
    return ok ? 0 : 1;
}
