#include <benchmark/benchmark.h>

#include "DialWidgets.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"

#include <memory>

namespace
{
void needsMessageManager()
{
    static juce::ScopedJuceInitialiser_GUI gui;
}

// One frame of a dial at full value (every glow ring and feather drawn), software-rendered.
void BM_DialPaint(benchmark::State& state)
{
    needsMessageManager();
    const auto size = (int) state.range(0);
    const auto small = state.range(1) != 0;
    CustomRotarySlider dial(nullptr, 0, nullptr, nullptr);
    dial.isSmallDial = small;
    dial.setRange(0.0, 100.0, 0.1);
    dial.setValue(100.0, juce::dontSendNotification);
    dial.setSize(size, size);
    juce::Image frame(juce::Image::ARGB, size, size, true);
    for (auto _ : state)
    {
        juce::Graphics g(frame);
        dial.paint(g);
        benchmark::DoNotOptimize(frame.getPixelAt(0, 0));
    }
    state.counters["rings"] = dial.glowRingCount((float) size);
}
BENCHMARK(BM_DialPaint)->Args({496, 0})->Args({372, 0})->Args({248, 0})->Args({55, 1})->Args({28, 1})->Unit(benchmark::kMicrosecond);

struct EditorFixture
{
    EditorFixture() { needsMessageManager(); }
    EqAudioProcessor processor;
};

EditorFixture& editorFixture()
{
    static EditorFixture fixture;
    return fixture;
}

// The whole window, artwork and every child, at 1.0, 0.75 and 0.5.
void BM_EditorFrame(benchmark::State& state)
{
    auto& f = editorFixture();
    f.processor.editorScale = (double) state.range(0) / 100.0;
    EqAudioProcessorEditor editor(f.processor, f.processor.apvts);
    for (auto _ : state)
    {
        auto frame = editor.createComponentSnapshot(editor.getLocalBounds(), true, 1.0f);
        benchmark::DoNotOptimize(frame.getPixelAt(0, 0));
    }
}
BENCHMARK(BM_EditorFrame)->Arg(100)->Arg(75)->Arg(50)->Unit(benchmark::kMillisecond);

// One 10 ms timer tick with the tuner open (its repaints are only queued off screen).
void BM_EditorTimerTick(benchmark::State& state)
{
    auto& f = editorFixture();
    EqAudioProcessorEditor editor(f.processor, f.processor.apvts);
    editor.tunerButton.onClick();
    for (auto _ : state)
        editor.timerCallback();
}
BENCHMARK(BM_EditorTimerTick)->Unit(benchmark::kMicrosecond);
} // namespace
