// Renders the editor at its three sizes, with the tuner closed and open, into PNG files.
//
//     morvek_screenshots <output folder>
//
// The processor runs for real: a plucked 110 Hz note goes through it, so the meters, clip lights and
// tuner show what a player would see. No display is needed.

#include <juce_gui_basics/juce_gui_basics.h>

#include "PluginEditor.h"
#include "PluginProcessor.h"

#include <cmath>
#include <iostream>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

// A decaying, slightly sharp A2 with a few harmonics: about 0.3 s of a plucked open A string.
void play(EqAudioProcessor& processor, double frequency, int blocks)
{
    juce::AudioBuffer<float> buffer(2, blockSize);
    juce::MidiBuffer midi;
    for (int b = 0; b < blocks; ++b)
    {
        for (int i = 0; i < blockSize; ++i)
        {
            const auto t = (double) (b * blockSize + i) / sampleRate;
            const auto phase = juce::MathConstants<double>::twoPi * frequency * t;
            const auto sample = std::exp(-2.0 * t) * (0.5 * std::sin(phase) + 0.2 * std::sin(2.0 * phase) + 0.1 * std::sin(3.0 * phase));
            for (int ch = 0; ch < 2; ++ch)
                buffer.setSample(ch, i, (float) sample);
        }
        processor.processBlock(buffer, midi);
    }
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
    auto* amp = processor.apvts.getParameter("amp");
    amp->setValueNotifyingHost(amp->convertTo0to1(65.0f));
    auto* input = processor.apvts.getParameter("input gain");
    input->setValueNotifyingHost(input->convertTo0to1(3.0f));

    bool ok = true;
    for (const auto& [scale, name] : {std::pair{1.0, "100"}, std::pair{0.75, "75"}, std::pair{0.5, "50"}})
    {
        processor.editorScale = scale;
        EqAudioProcessorEditor editor(processor, processor.apvts);

        play(processor, 110.0, 20);
        editor.timerCallback();
        ok &= save(editor, folder.getChildFile(juce::String("editor-") + name + ".png"));

        editor.tunerButton.onClick();
        play(processor, 110.9, 40); // about 14 cents sharp
        editor.timerCallback();
        ok &= save(editor, folder.getChildFile(juce::String("editor-") + name + "-tuner.png"));
        editor.tunerButton.onClick();
    }
    processor.releaseResources();
    return ok ? 0 : 1;
}
