/*
 * Owns one processor made by the linked factory function and takes it through a host's life cycle.
 * A layout is chosen first, then prepare announces rate and block size, render processes blocks,
 * and release ends the run. The prepared flag links these steps: changing the layout or preparing
 * again releases a running processor first, and render gives silence until prepare has run.
 * Parameter access goes through one lookup by ID and converts between real units and the
 * normalised 0 to 1 range.
 */
#include "PluginHost.h"

#include <stdexcept>

// The factory entry that every plug-in wrapper calls (defined by the processor).
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

namespace morvek::host
{
namespace
{
juce::AudioChannelSet channelSet(int channels)
{
    return juce::AudioChannelSet::canonicalChannelSet(channels);
}
} // namespace

PluginHost::PluginHost() : instance(createPluginFilter())
{
    if (instance == nullptr)
        throw std::runtime_error("The plug-in's factory returned no processor");
}

PluginHost::~PluginHost()
{
    release();
}

bool PluginHost::setLayout(int inputs, int outputs)
{
    // The processor is left unprepared after a layout change, even a refused one, so prepare must
    // follow before render gives sound.
    if (prepared)
        release();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(channelSet(inputs));
    layout.outputBuses.add(channelSet(outputs));
    return instance->setBusesLayout(layout);
}

void PluginHost::prepare(double sampleRate, int maxBlockSize)
{
    if (prepared)
        release();
    // Stores the rate and block size in the processor first, so its getSampleRate() is already
    // right inside prepareToPlay.
    instance->setRateAndBufferSizeDetails(sampleRate, maxBlockSize);
    instance->prepareToPlay(sampleRate, maxBlockSize);
    prepared = true;
}

void PluginHost::release()
{
    if (prepared)
        instance->releaseResources();
    prepared = false;
}

void PluginHost::render(juce::AudioBuffer<float>& block)
{
    jassert(block.getNumChannels() >= std::max(inputChannels(), outputChannels()));
    // Held from the suspension check through processBlock, so the processor cannot become
    // suspended between the two.
    const juce::ScopedLock lock(instance->getCallbackLock());
    if (!prepared || instance->isSuspended())
    {
        block.clear();
        return;
    }
    instance->processBlock(block, midi);
}

juce::MemoryBlock PluginHost::saveState()
{
    juce::MemoryBlock state;
    instance->getStateInformation(state);
    return state;
}

void PluginHost::restoreState(const juce::MemoryBlock& state)
{
    instance->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
}

juce::RangedAudioParameter* PluginHost::findParameter(const juce::String& id) const
{
    for (auto* parameter : instance->getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter))
            if (ranged->getParameterID() == id)
                return ranged;
    return nullptr;
}

void PluginHost::setParameter(const juce::String& id, float value)
{
    auto* parameter = findParameter(id);
    if (parameter == nullptr)
        throw std::invalid_argument(("Unknown parameter: " + id).toStdString());
    const auto& range = parameter->getNormalisableRange();
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    if (!(value >= range.start && value <= range.end))
        throw std::invalid_argument(("Value out of range for " + id + ": " + juce::String(value)).toStdString());
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
    parameter->endChangeGesture();
}

float PluginHost::getParameter(const juce::String& id) const
{
    auto* parameter = findParameter(id);
    if (parameter == nullptr)
        throw std::invalid_argument(("Unknown parameter: " + id).toStdString());
    return parameter->convertFrom0to1(parameter->getValue());
}

std::unique_ptr<juce::AudioProcessorEditor> PluginHost::createEditor()
{
    if (!instance->hasEditor())
        return nullptr;
    return std::unique_ptr<juce::AudioProcessorEditor>(instance->createEditorIfNeeded());
}
} // namespace morvek::host
