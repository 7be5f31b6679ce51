#include "Renderer.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <optional>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "AntiAliasFilter.h"
#include "PluginHost.h"
#include "PluginProcessor.h"

namespace morvek::render
{
namespace
{
// getChildFile returns an absolute path as it is, so only relative paths are taken from the
// current folder.
juce::File resolve(const std::string& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(path));
}

std::string name(const juce::File& file)
{
    return file.getFullPathName().toStdString();
}

// Frames the file really holds after its "data" chunk header, or nothing when the chunk is not
// found (the reader's own length then stands).
std::optional<std::int64_t> framesHeld(const juce::File& file, const juce::AudioFormatReader& reader)
{
    juce::FileInputStream in(file);
    if (!in.openedOk())
        return std::nullopt;
    char riff[12];
    if (in.read(riff, 12) != 12)
        return std::nullopt;
    while (!in.isExhausted())
    {
        char id[4];
        if (in.read(id, 4) != 4)
            return std::nullopt;
        const auto size = static_cast<std::uint32_t>(in.readInt());
        if (std::string(id, 4) == "data")
        {
            const std::int64_t frameBytes =
                static_cast<std::int64_t>(reader.numChannels) * std::max(1u, reader.bitsPerSample / 8);
            return (file.getSize() - in.getPosition()) / frameBytes;
        }
        if (!in.setPosition(in.getPosition() + size + (size & 1)))
            return std::nullopt;
    }
    return std::nullopt;
}

juce::AudioBuffer<float> readWav(const juce::File& file, double& sampleRate, std::ostream& log)
{
    if (!file.existsAsFile())
        throw FileError("cannot read " + file.getFullPathName().toStdString() + ": no such file");
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    if (reader == nullptr)
        throw FileError("cannot read " + file.getFullPathName().toStdString() + ": not a readable audio file");
    if (reader->numChannels < 1 || reader->numChannels > 2)
        throw FileError("cannot render " + file.getFullPathName().toStdString() + ": "
                        + std::to_string(reader->numChannels) + " channels (mono or stereo only)");
    // A header rate outside what the option accepts would make the processor and the resampler
    // size buffers for absurd ratios.
    if (!(reader->sampleRate >= EqAudioProcessor::lowestSampleRate
          && reader->sampleRate <= EqAudioProcessor::highestSampleRate))
        throw FileError("cannot render " + name(file) + ": its header says " + juce::String(reader->sampleRate).toStdString()
                        + " Hz (8000 to 384000 only)");

    // A damaged or hostile header can declare more audio than the file holds: read what is there.
    std::int64_t frames = reader->lengthInSamples;
    if (const auto held = framesHeld(file, *reader); held && *held < frames)
    {
        log << "morvek-talum-render: " << name(file) << " declares " << frames << " samples but holds " << *held
            << "; rendering those\n";
        frames = *held;
    }
    if (frames > std::numeric_limits<int>::max())
        throw FileError("cannot render " + file.getFullPathName().toStdString() + ": too long");

    const int length = static_cast<int>(frames);
    juce::AudioBuffer<float> samples(static_cast<int>(reader->numChannels), length);
    if (!reader->read(&samples, 0, length, 0, true, true))
        throw FileError("cannot read " + file.getFullPathName().toStdString() + ": read failed");
    sampleRate = reader->sampleRate;
    return samples;
}

juce::AudioBuffer<float> resampled(const juce::AudioBuffer<float>& source, double fromRate, double toRate)
{
    const double ratio = fromRate / toRate;
    const int samples = source.getNumSamples();
    const int length = static_cast<int>(std::ceil(samples / ratio));
    juce::AudioBuffer<float> result(source.getNumChannels(), length);

    // Going down, what lies above the new rate's Nyquist frequency is filtered out first: the
    // interpolator's kernel band-limits to the rate it reads from, so it would fold back.
    constexpr int piece = 8192;
    ::dsp::AntiAliasFilter<float> antiAlias;
    if (toRate < fromRate)
        antiAlias.Design(fromRate, 0.45 * toRate, 0.5 * toRate, 90.0, piece);
    // The interpolator lags by this many source samples; it reads them before the first output.
    const int lag = static_cast<int>(juce::WindowedSincInterpolator::getBaseLatency());

    // The interpolator reads ahead; silence after the source keeps the last outputs defined.
    const int padded = samples + 256;
    std::vector<float> band(static_cast<size_t>(padded), 0.0f);
    std::vector<float> in(static_cast<size_t>(piece)), skipped(static_cast<size_t>(lag));
    for (int channel = 0; channel < source.getNumChannels(); ++channel)
    {
        const float* x = source.getReadPointer(channel);
        std::fill(band.begin(), band.end(), 0.0f);
        if (antiAlias.IsActive())
        {
            // Filtered sample k belongs to source sample k - delay.
            antiAlias.Clear();
            const int delay = antiAlias.Delay();
            for (int start = 0; start < padded + delay; start += piece)
            {
                const int n = std::min(piece, padded + delay - start);
                for (int i = 0; i < n; ++i)
                    in[static_cast<size_t>(i)] = start + i < samples ? x[start + i] : 0.0f;
                const float* y = antiAlias.Process(in.data(), n);
                for (int i = 0; i < n; ++i)
                    if (start + i >= delay)
                        band[static_cast<size_t>(start + i - delay)] = y[i];
            }
        }
        else
            std::copy(x, x + samples, band.begin());

        juce::WindowedSincInterpolator interpolator;
        interpolator.process(1.0, band.data(), skipped.data(), lag);
        interpolator.process(ratio, band.data() + lag, result.getWritePointer(channel), length);
    }
    return result;
}

// An output path may be a new file or an existing regular one; a folder or a device node is never
// replaced (as root, "-o /dev/null" would otherwise delete the device).
void requireWritableTarget(const juce::File& file, const char* what)
{
    std::error_code error;
    const auto status = std::filesystem::status(file.getFullPathName().toStdString(), error);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw FileError(std::string("cannot write ") + what + name(file) + ": not a regular file");
}

// True when both paths name one file, however spelt (symlinks at any depth, symlinked folders,
// hard links); a path that does not exist yet names no existing file.
bool sameFile(const juce::File& a, const juce::File& b)
{
    std::error_code error;
    return a == b
           || std::filesystem::equivalent(a.getFullPathName().toStdString(), b.getFullPathName().toStdString(), error);
}

// Written to a temporary file beside the target first; `commit` renames it into place, so a failed
// render never leaves a half-written file and never disturbs what was there.
class StagedFile
{
public:
    StagedFile(const juce::File& target, const std::function<void(const juce::File&)>& write, const char* what)
        : target(target), temporary(target), what(what)
    {
        requireWritableTarget(target, what);
        try
        {
            write(temporary.getFile());
        }
        catch (const FileError& error)
        {
            // Name the file the user asked for, not the temporary one.
            throw FileError(juce::String(error.what()).replace(temporary.getFile().getFullPathName(), target.getFullPathName())
                                .toStdString());
        }
    }

    void commit()
    {
        std::error_code error;
        std::filesystem::rename(temporary.getFile().getFullPathName().toStdString(),
                                target.getFullPathName().toStdString(), error);
        if (error)
            throw FileError(std::string("cannot write ") + what + name(target) + ": " + error.message());
    }

private:
    juce::File target;
    juce::TemporaryFile temporary;
    const char* what;
};

void writeWav(const juce::File& file, const juce::AudioBuffer<float>& samples, double sampleRate, SampleFormat format)
{
    auto stream = std::make_unique<juce::FileOutputStream>(file);
    if (!stream->openedOk())
        throw FileError("cannot write " + file.getFullPathName().toStdString() + ": "
                        + stream->getStatus().getErrorMessage().toStdString());
    juce::WavAudioFormat wav;
    const int bits = format == SampleFormat::float32 ? 32 : 24;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), sampleRate, static_cast<unsigned int>(samples.getNumChannels()), bits, {}, 0));
    if (writer == nullptr)
        throw FileError("cannot write " + file.getFullPathName().toStdString() + ": unsupported format");
    stream.release(); // the writer owns it now
    if (!writer->writeFromAudioSampleBuffer(samples, 0, samples.getNumSamples()) || !writer->flush())
        throw FileError("cannot write " + file.getFullPathName().toStdString() + ": write failed");
}

juce::MemoryBlock readState(const juce::File& file)
{
    juce::MemoryBlock state;
    if (!file.existsAsFile() || !file.loadFileAsData(state))
        throw FileError("cannot read state " + file.getFullPathName().toStdString() + ": no such file");
    if (EqAudioProcessor::readState(state.getData(), static_cast<int>(state.getSize())) == nullptr)
        throw FileError("cannot read state " + name(file) + ": not a complete saved state of this plug-in");
    return state;
}

// Rewrites one console line through a carriage return, and only when the whole percentage changes,
// so small blocks do not flood the log. The stream is held by reference and must outlive the
// object.
class Progress
{
public:
    Progress(std::ostream& log, bool enabled) : log(log), enabled(enabled) {}

    void update(int64_t done, int64_t total)
    {
        // Also keeps a zero total out of the division below.
        if (!enabled || total <= 0)
            return;
        // Multiplied before dividing, as done / total in whole numbers would stay 0 until the end.
        // The 64-bit type leaves room for the factor of 100.
        const int percent = static_cast<int>(100 * done / total);
        if (percent != shown)
        {
            shown = percent;
            log << "\rrendering: " << percent << "%" << std::flush;
        }
    }

    // Ends the progress line also when rendering throws, so that a following message starts on a
    // new line. Nothing is written if no percentage was shown.
    ~Progress()
    {
        if (enabled && shown >= 0)
            log << "\n";
    }

private:
    std::ostream& log;
    bool enabled;
    // -1 differs from any real percentage, so the first update prints even at 0%.
    int shown = -1;
};
} // namespace

// The path is fixed when the program is built, through a macro.
std::string demoTakePath()
{
    return MORVEK_DEMO_TAKE;
}

void render(const RenderOptions& options, std::ostream& log)
{
    const juce::File input = resolve(options.inputPath.empty() ? demoTakePath() : options.inputPath);
    const juce::File output = options.outputPath.empty()
                                  ? juce::File::getCurrentWorkingDirectory().getChildFile(
                                      input.getFileNameWithoutExtension() + "-morvek.wav")
                                  : resolve(options.outputPath);
    const std::optional<juce::File> stateFile =
        options.statePath.empty() ? std::nullopt : std::optional<juce::File>(resolve(options.statePath));
    const std::optional<juce::File> saveStateFile =
        options.saveStatePath.empty() ? std::nullopt : std::optional<juce::File>(resolve(options.saveStatePath));
    // What the run reads is never overwritten; --state and --save-state may name one file.
    const std::pair<const juce::File*, const juce::File*> collisions[] = {
        {&input, &output},
        {&input, saveStateFile ? &*saveStateFile : nullptr},
        {stateFile ? &*stateFile : nullptr, &output}};
    for (const auto& [read, written] : collisions)
        if (read != nullptr && written != nullptr && sameFile(*read, *written))
            throw UsageError("refusing to overwrite " + name(*written) + ": it is " + name(*read) + ", which this run reads");
    if (saveStateFile && sameFile(output, *saveStateFile))
        throw UsageError("the output and the --save-state file are the same file: " + name(output));

    double fileRate = 0.0;
    requireWritableTarget(output, "");
    if (!options.saveStatePath.empty())
        requireWritableTarget(resolve(options.saveStatePath), "state ");
    juce::AudioBuffer<float> audio = readWav(input, fileRate, log);
    double sampleRate = fileRate;
    if (options.sampleRate && *options.sampleRate != fileRate)
    {
        audio = resampled(audio, fileRate, *options.sampleRate);
        sampleRate = *options.sampleRate;
    }
    const juce::MemoryBlock savedState = options.statePath.empty() ? juce::MemoryBlock{} : readState(resolve(options.statePath));

    host::PluginHost host;
    const int channels = audio.getNumChannels();
    if (!host.setLayout(channels, channels))
        throw FileError("the processor refuses a " + std::to_string(channels) + "-channel layout");
    if (!options.statePath.empty())
        host.restoreState(savedState);
    if (options.amp)
        host.setParameter("amp", *options.amp);
    if (options.amplifier)
        host.setParameter("is amp 1", *options.amplifier == 1 ? 1.0f : 0.0f);
    if (options.inputGainDb)
        host.setParameter("input gain", *options.inputGainDb);
    if (options.outputGainDb)
        host.setParameter("output gain", *options.outputGainDb);

    host.prepare(sampleRate, options.blockSize);

    // Render latency samples past the end and drop as many from the front, so the output lines up.
    const int length = audio.getNumSamples();
    const int latency = host.latencySamples();
    const int64_t total = static_cast<int64_t>(length) + latency;
    const bool showProgress = !options.quiet && total > static_cast<int64_t>(30.0 * sampleRate);
    juce::AudioBuffer<float> rendered(channels, length);
    juce::AudioBuffer<float> block(channels, options.blockSize);
    {
        Progress progress(log, showProgress);
        for (int64_t start = 0; start < total; start += options.blockSize)
        {
            const int count = static_cast<int>(std::min<int64_t>(options.blockSize, total - start));
            block.setSize(channels, count, false, false, true);
            block.clear();
            for (int channel = 0; channel < channels; ++channel)
                if (start < length)
                    block.copyFrom(channel, 0, audio, channel, static_cast<int>(start),
                                   static_cast<int>(std::min<int64_t>(count, length - start)));
            host.render(block);

            // Samples start - latency .. of the aligned output.
            const int64_t first = std::max<int64_t>(start, latency);
            for (int64_t i = first; i < start + count; ++i)
                for (int channel = 0; channel < channels; ++channel)
                    rendered.setSample(channel, static_cast<int>(i - latency), block.getSample(channel, static_cast<int>(i - start)));
            progress.update(start + count, total);
        }
    }

    // Integer samples stop at full scale: say what the 24-bit file loses, even when quiet.
    if (options.format == SampleFormat::int24)
    {
        int64_t clipped = 0;
        for (int channel = 0; channel < channels; ++channel)
        {
            const float* samples = rendered.getReadPointer(channel);
            clipped += std::count_if(samples, samples + length, [](float s) { return std::abs(s) > 1.0f; });
        }
        if (clipped > 0)
            log << "morvek-talum-render: " << clipped << " samples beyond full scale (peak +"
                << juce::String(juce::Decibels::gainToDecibels(rendered.getMagnitude(0, length)), 1)
                << " dBFS) are clipped in the 24-bit output; --format float keeps them\n";
    }

    // Both files are written before either is renamed into place: a failure leaves both as they were.
    StagedFile staged(output, [&](const juce::File& file) { writeWav(file, rendered, sampleRate, options.format); }, "");
    std::optional<StagedFile> stagedState;
    if (saveStateFile)
    {
        const auto state = host.saveState();
        stagedState.emplace(*saveStateFile, [&](const juce::File& file) {
            if (!file.replaceWithData(state.getData(), state.getSize()))
                throw FileError("cannot write state " + name(file));
        }, "state ");
    }
    staged.commit();
    if (stagedState)
        stagedState->commit();

    if (!options.quiet)
        log << "wrote " << output.getFullPathName() << " (" << length << " samples, " << channels << (channels == 1 ? " channel, " : " channels, ")
            << sampleRate << " Hz, amp " << host.getParameter("amp") << ", amplifier "
            << (host.getParameter("is amp 1") > 0.5f ? 1 : 2) << ")\n";
}
} // namespace morvek::render
