// Bytes as a saved-state block handed back by a host: restore, check that every parameter is a
// finite number, save, restore what was saved, and process a block that must come out finite.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <juce_events/juce_events.h>

#include "PluginProcessor.h"

namespace
{
// Kept for the whole run and never destroyed: the fuzzer exits from anywhere, and the framework's
// shutdown must not run after the statics it depends on are gone. Held here, where the leak
// checker finds them still referenced at exit.
juce::ScopedJuceInitialiser_GUI* framework = nullptr;
EqAudioProcessor* processor = nullptr;
constexpr const char* parameterIds[] = {"amp", "input gain", "output gain", "is amp 1"};

void requireFiniteParameters()
{
    for (const char* id : parameterIds)
    {
        auto* parameter = processor->apvts.getParameter(id);
        if (!std::isfinite(parameter->convertFrom0to1(parameter->getValue())))
            __builtin_trap();
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    framework = new juce::ScopedJuceInitialiser_GUI();
    processor = new EqAudioProcessor();
    processor->prepareToPlay(48000.0, 64);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (framework == nullptr || processor == nullptr)
        __builtin_trap();
    const int bytes = static_cast<int>(std::min<std::size_t>(size, std::numeric_limits<int>::max()));
    processor->setStateInformation(data, bytes);
    requireFiniteParameters();

    juce::MemoryBlock saved;
    processor->getStateInformation(saved);
    processor->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    requireFiniteParameters();

    juce::AudioBuffer<float> block(2, 64);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 64; ++i)
            block.setSample(c, i, 0.2f * static_cast<float>((i * 13 + c * 5) % 17 - 8) / 8.0f);
    juce::MidiBuffer midi;
    processor->processBlock(block, midi);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 64; ++i)
            if (!std::isfinite(block.getSample(c, i)))
                __builtin_trap();
    return 0;
}
