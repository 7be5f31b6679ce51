// The command-line renderer: its options, its files and what it writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "PluginHost.h"
#include "ProcessorTestSupport.h"
#include "Renderer.h"

using namespace morvek::render;

namespace
{
// Words are cut at whitespace and quotes have no special meaning, so a path put into a command
// line here must not contain spaces.
std::vector<std::string> split(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Gives a test its own folder for the WAV and state files it makes. Files are named with path(),
// written with writeWav, rendered with run and read back with readWav. googletest builds a new
// fixture object for each test, so no files carry over from one test to the next.
class RendererFiles : public testing::Test
{
protected:
    // createTempFile picks an unused name in the temporary directory but creates nothing, so the
    // folder exists only once SetUp has run.
    juce::File folder = juce::File::createTempFile("morvek-render");

    // A fatal failure in SetUp makes googletest skip the test body, so no test runs without its
    // folder.
    void SetUp() override { ASSERT_TRUE(folder.createDirectory()); }
    void TearDown() override { folder.deleteRecursively(); }

    // The name may hold a subfolder, as in "missing/s.state"; nothing is created or checked here.
    std::string path(const char* name) const { return folder.getChildFile(name).getFullPathName().toStdString(); }

    // Needs at least one channel. The length is that of the first channel, and the others must be
    // at least as long because that many samples are copied from them. The default of 24 bits
    // means samples are rounded on the way to the file, so a test that compares exactly has to
    // read its input back rather than use the vector it wrote.
    void writeWav(const std::string& file, const std::vector<std::vector<float>>& channels, double rate, int bits = 24)
    {
        juce::AudioBuffer<float> buffer(int(channels.size()), int(channels[0].size()));
        for (size_t c = 0; c < channels.size(); ++c)
            buffer.copyFrom(int(c), 0, channels[c].data(), buffer.getNumSamples());
        juce::WavAudioFormat wav;
        auto* stream = new juce::FileOutputStream(juce::File(file));
        // The writer owns the stream and completes the WAV header when it is destroyed, so the
        // file can be read once this method has returned.
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(stream, rate, unsigned(channels.size()), bits, {}, 0));
        ASSERT_NE(writer, nullptr);
        writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
    }

    // A file that cannot be opened as WAV gives an empty buffer and leaves rate and bits as the
    // caller set them. Otherwise both are overwritten with the file's own values, and integer
    // samples arrive as floats scaled to full scale 1.0.
    juce::AudioBuffer<float> readWav(const std::string& file, double& rate, int& bits)
    {
        juce::WavAudioFormat wav;
        // The final true makes the format delete the stream if no reader can be made; otherwise
        // the reader owns it.
        std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(new juce::FileInputStream(juce::File(file)), true));
        if (reader == nullptr)
            return {};
        juce::AudioBuffer<float> buffer(int(reader->numChannels), int(reader->lengthInSamples));
        reader->read(&buffer, 0, buffer.getNumSamples(), 0, true, true);
        rate = reader->sampleRate;
        bits = int(reader->bitsPerSample);
        return buffer;
    }

    // Renders in this process. Exceptions from parsing and from rendering both pass through to the
    // caller, which lets the tests wrap a run in EXPECT_THROW. The log is discarded, so tests that
    // check messages call render themselves.
    void run(const std::string& line)
    {
        std::ostringstream log;
        render(parseOptions(split(line)), log);
    }
};
} // namespace

TEST(RenderOptions, ParsesEveryOptionAndRefusesBadValues)
{
    // The fractional value 72.5 is exact in a float, as are the whole numbers, so the comparisons
    // below can ask for equality.
    const auto options = parseOptions(split("in.wav -o out.wav --amp 72.5 --amplifier 2 --input-gain -12 --output-gain 20 "
                                            "--state s.state --save-state t.state --sample-rate 96000 --block-size 64 "
                                            "--format float -q"));
    EXPECT_EQ(options.inputPath, "in.wav");
    EXPECT_EQ(options.outputPath, "out.wav");
    EXPECT_EQ(options.amp, 72.5f);
    EXPECT_EQ(options.amplifier, 2);
    EXPECT_EQ(options.inputGainDb, -12.0f);
    EXPECT_EQ(options.outputGainDb, 20.0f);
    EXPECT_EQ(options.statePath, "s.state");
    EXPECT_EQ(options.saveStatePath, "t.state");
    EXPECT_EQ(options.sampleRate, 96000.0);
    EXPECT_EQ(options.blockSize, 64);
    EXPECT_EQ(options.format, SampleFormat::float32);
    EXPECT_TRUE(options.quiet);
    EXPECT_TRUE(parseOptions({}).inputPath.empty()) << "no input plays the demo take";

    // Covers values just outside a range, text where a number belongs, a missing value, a fraction
    // where a whole number is needed, an unknown option and a second input. NaN has its own entry
    // because it compares false with both limits, so a check written as "below the minimum or
    // above the maximum" would let it through.
    const char* refused[] = {"--amp 100.1",      "--amp -1",          "--amp loud",       "--amp",
                             "--amplifier 3",    "--input-gain 12.5", "--output-gain -21", "--block-size 0",
                             "--block-size 2.5", "--block-size 70000", "--sample-rate 100", "--format mp3",
                             "--amp nan",        "--frobnicate",      "a.wav b.wav"};
    for (const char* line : refused)
        EXPECT_THROW(parseOptions(split(line)), UsageError) << line;
}

// Checks the files' shape first, then compares the mono render sample by sample with a direct pass
// through the processor. The comparison is exact, so both sides need the same amp, rate, layout
// and input samples.
TEST_F(RendererFiles, KeepsRateAndChannelsAndCompensatesTheLatency)
{
    const double rate = 44100;
    const auto left = morvek::test::testSignal(int(0.5 * rate), rate, 1);
    const auto right = morvek::test::testSignal(int(0.5 * rate), rate, 2);
    writeWav(path("mono.wav"), {left}, rate);
    writeWav(path("stereo.wav"), {left, right}, rate);

    // Float output keeps the samples unrounded for the exact comparison below; the stereo run
    // leaves the format out and so shows the 24-bit default.
    run(path("mono.wav") + " -o " + path("mono-out.wav") + " --amp 30 --format float -q");
    run(path("stereo.wav") + " -o " + path("stereo-out.wav") + " -q");

    double outRate = 0;
    int bits = 0;
    const auto mono = readWav(path("mono-out.wav"), outRate, bits);
    EXPECT_EQ(mono.getNumChannels(), 1);
    EXPECT_EQ(mono.getNumSamples(), int(left.size()));
    EXPECT_EQ(outRate, rate);
    EXPECT_EQ(bits, 32);
    const auto stereo = readWav(path("stereo-out.wav"), outRate, bits);
    EXPECT_EQ(stereo.getNumChannels(), 2);
    EXPECT_EQ(bits, 24);

    // The same input through the processor directly comes out `latency` samples later.
    double inRate = 0;
    // The input is read back from the file because the renderer saw the 24-bit rounded samples,
    // not the values in left.
    const auto input = readWav(path("mono.wav"), inRate, bits);
    morvek::host::PluginHost host;
    ASSERT_TRUE(host.setLayout(1, 1));
    host.setParameter("amp", 30.0f);
    host.prepare(rate, 512);
    const int latency = host.latencySamples();
    // With zero latency the shifted comparison below would say nothing about compensation.
    ASSERT_GT(latency, 0);
    juce::AudioBuffer<float> direct(1, input.getNumSamples());
    direct.makeCopyOf(input);
    // The 22050 samples make 43 blocks of 512 and a last one of 34, which the minimum keeps inside
    // the buffer.
    for (int start = 0; start < direct.getNumSamples(); start += 512)
    {
        const int n = std::min(512, direct.getNumSamples() - start);
        // This buffer refers to the memory of direct and copies nothing, so rendering the block
        // changes direct in place.
        juce::AudioBuffer<float> block(direct.getArrayOfWritePointers(), 1, start, n);
        host.render(block);
    }
    // Sample i of the file must equal sample i + latency of the direct pass. The file's last
    // latency samples are not compared, because the direct pass stops at the input's length and
    // never produces their counterparts.
    for (int i = 0; i + latency < mono.getNumSamples(); ++i)
        ASSERT_EQ(mono.getSample(0, i), direct.getSample(0, i + latency)) << "sample " << i;
    // Two silent renders would also be equal, so the output must hold some signal.
    EXPECT_GT(mono.getMagnitude(0, 0, mono.getNumSamples()), 1e-3f);
}

namespace
{
std::vector<float> sine(int length, double rate, double hz, float amplitude)
{
    std::vector<float> v(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
        v[size_t(i)] = amplitude * float(std::sin(2.0 * juce::MathConstants<double>::pi * hz * i / rate));
    return v;
}

// Amplitude of the component at hz in the second half of channel 0 (Hann window).
double amplitudeAt(const juce::AudioBuffer<float>& buffer, double rate, double hz)
{
    // Measuring from the middle leaves the processor's settling at the start out of the result.
    const int begin = buffer.getNumSamples() / 2, n = buffer.getNumSamples() - begin;
    double re = 0.0, im = 0.0, window = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos(2.0 * juce::MathConstants<double>::pi * i / n);
        // Phase counts from the start of the measured half, not of the buffer. That turns re and
        // im together but leaves their combined length unchanged.
        const double phase = 2.0 * juce::MathConstants<double>::pi * hz * i / rate;
        re += w * buffer.getSample(0, begin + i) * std::cos(phase);
        im += w * buffer.getSample(0, begin + i) * std::sin(phase);
        window += w;
    }
    // A tone of amplitude A contributes about A/2 times the window's sum, so doubling and dividing
    // by that sum gives A back: a tone of 0.03 reads as about 0.03.
    return 2.0 * std::hypot(re, im) / window;
}

// The shift (in samples, within +-range) that best lines b up with a.
int bestLag(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int range)
{
    // A positive result means b is later than a, since sample i of a is matched with sample i +
    // lag of b. On a tie the lowest lag stays, because a later sum has to be strictly greater.
    int best = 0;
    double bestSum = -1e300;
    for (int lag = -range; lag <= range; ++lag)
    {
        double sum = 0.0;
        // Leaving range samples free at both ends keeps i + lag inside b and gives all lags the
        // same number of products, so their sums compare fairly. Buffers with no more than 2 *
        // range samples would skip the loop and return -range.
        for (int i = range; i + range < std::min(a.getNumSamples(), b.getNumSamples()); ++i)
            sum += double(a.getSample(0, i)) * b.getSample(0, i + lag);
        if (sum > bestSum)
        {
            bestSum = sum;
            best = lag;
        }
    }
    return best;
}
} // namespace

// --sample-rate converts the input as a host's own conversion would: what lies above the new
// rate's Nyquist frequency is gone, not folded into the band, and the output is in time with the
// input, as the same take recorded at the new rate plays.
TEST_F(RendererFiles, SampleRateOptionNeitherFoldsNorDelays)
{
    // A 15 kHz tone taken down to 22050 Hz would fold to 7050 Hz.
    writeWav(path("high.wav"), {sine(48000, 48000, 15000, 0.03f)}, 48000);
    // The reference has the frequency a folded tone would land on, at the same level and already
    // at the new rate. Both runs use the same settings, so the processor treats the reference as
    // it would treat a folded tone.
    writeWav(path("band.wav"), {sine(22050, 22050, 7050, 0.03f)}, 22050);
    run(path("high.wav") + " -o " + path("high-out.wav") + " --sample-rate 22050 --amp 0 --format float -q");
    run(path("band.wav") + " -o " + path("band-out.wav") + " --amp 0 --format float -q");
    double rate = 0;
    int bits = 0;
    const auto high = readWav(path("high-out.wav"), rate, bits);
    EXPECT_EQ(rate, 22050);
    const auto folded = amplitudeAt(high, rate, 7050);
    const auto inBand = amplitudeAt(readWav(path("band-out.wav"), rate, bits), 22050, 7050);
    // The ratio below means something only if the reference tone came through clearly.
    ASSERT_GT(inBand, 1e-4);
    // Below -60 dB means under a thousandth of the reference: if that measures 0.03, the folded
    // part must stay under 0.00003. A folded amplitude of exactly zero gives minus infinity and
    // passes.
    EXPECT_LT(20 * std::log10(folded / inBand), -60.0) << "folded " << folded << ", a 7050 Hz tone " << inBand;

    // A pluck-like burst at 0.25 s, at 48 kHz converted up and down, against the same burst
    // written at those rates.
    const auto burst = [](int length, double r) {
        std::vector<float> v(static_cast<size_t>(length), 0.0f);
        // At a quarter of a second the burst starts on sample 12000 at 48 kHz, 24000 at 96 kHz and
        // 11025 at 44.1 kHz. These are whole samples, so the start falls at the same instant at
        // all three rates.
        for (int i = int(0.25 * r); i < length; ++i)
        {
            const double t = (i - 0.25 * r) / r;
            v[size_t(i)] = float(0.5 * std::exp(-t * 40.0) * std::sin(2.0 * juce::MathConstants<double>::pi * 330.0 * t));
        }
        return v;
    };
    writeWav(path("burst48.wav"), {burst(24000, 48000)}, 48000);
    for (double to : {96000.0, 44100.0})
    {
        const std::string name = std::to_string(int(to));
        // Puts the target rate into the names, as in burst96000.wav, so the two passes of the loop
        // do not share files.
        const auto file = [&](const std::string& stem) { return path((stem + name + ".wav").c_str()); };
        writeWav(file("burst"), {burst(int(0.5 * to), to)}, to);
        run(path("burst48.wav") + " -o " + file("converted") + " --sample-rate " + name + " --format float -q");
        run(file("burst") + " -o " + file("native") + " --format float -q");
        const auto converted = readWav(file("converted"), rate, bits);
        const auto native = readWav(file("native"), rate, bits);
        // Half a second must stay half a second: the 24000 input samples become 48000 at 96 kHz
        // and 22050 at 44.1 kHz.
        EXPECT_EQ(converted.getNumSamples(), native.getNumSamples()) << to;
        // The search reaches 400 samples either way, about 4 ms at 96 kHz and 9 ms at 44.1 kHz,
        // and a shift of a single sample fails.
        EXPECT_EQ(bestLag(native, converted, 400), 0) << "converted to " << to << " Hz";
    }
}

// A render louder than full scale loses its peaks in a 24-bit file: the renderer says so, even when
// quiet, and a float file keeps them.
TEST_F(RendererFiles, SaysWhatA24BitOutputClips)
{
    writeWav(path("in.wav"), {morvek::test::testSignal(9600, 48000.0, 1, 0.9f)}, 48000.0);
    // Each call renders the same input over the same out.wav, so the file on disk is the one from
    // the latest call.
    const auto logOf = [&](const std::string& options) {
        std::ostringstream log;
        render(parseOptions(split(path("in.wav") + " -o " + path("out.wav") + " -q " + options)), log);
        return log.str();
    };
    const std::string hot = "--input-gain 12 --output-gain 20 --amp 0";
    EXPECT_NE(logOf(hot).find("beyond full scale"), std::string::npos);
    EXPECT_EQ(logOf(hot + " --format float"), "");
    double rate = 0;
    int bits = 0;
    // Reads the float file of the call just above, so this has to come before the next logOf. A
    // peak above 1.0 shows that the settings really do exceed full scale and that the float file
    // kept it.
    EXPECT_GT(readWav(path("out.wav"), rate, bits).getMagnitude(0, 9600), 1.0f);
    EXPECT_EQ(logOf(""), "") << "the default levels stay below full scale";
}

// Run a sets three parameters by option and saves them, run b takes them from the state alone, and
// run c loads the same state but names another amplifier. So b must equal a, and c must not.
TEST_F(RendererFiles, StateFileSetsTheParametersAndOptionsOverrideIt)
{
    const auto signal = morvek::test::testSignal(24000, 48000, 3);
    writeWav(path("in.wav"), {signal}, 48000);
    run(path("in.wav") + " -o " + path("a.wav") + " --amp 90 --amplifier 2 --output-gain -6 --save-state " + path("s.state") + " -q");
    run(path("in.wav") + " -o " + path("b.wav") + " --state " + path("s.state") + " -q");
    run(path("in.wav") + " -o " + path("c.wav") + " --state " + path("s.state") + " --amplifier 1 -q");

    double rate = 0;
    int bits = 0;
    const auto a = readWav(path("a.wav"), rate, bits);
    const auto b = readWav(path("b.wav"), rate, bits);
    const auto c = readWav(path("c.wav"), rate, bits);
    ASSERT_EQ(a.getNumSamples(), b.getNumSamples());
    for (int i = 0; i < a.getNumSamples(); ++i)
        ASSERT_EQ(a.getSample(0, i), b.getSample(0, i)) << "sample " << i;
    bool differs = false;
    // Stops at the first sample that differs; one is enough to show that the option took effect.
    for (int i = 0; i < a.getNumSamples() && !differs; ++i)
        differs = a.getSample(0, i) != c.getSample(0, i);
    EXPECT_TRUE(differs) << "--amplifier 1 must override the state's amplifier 2";
}

TEST_F(RendererFiles, RefusesMissingUnreadableAndItsOwnInput)
{
    writeWav(path("in.wav"), {morvek::test::testSignal(4800, 48000)}, 48000);
    // This file exists and can be read, unlike missing.wav, but holds no audio.
    juce::File(path("text.wav")).replaceWithText("not audio");
    const auto before = juce::File(path("in.wav")).getSize();

    EXPECT_THROW(run(path("missing.wav") + " -o " + path("x.wav") + " -q"), FileError);
    EXPECT_THROW(run(path("text.wav") + " -o " + path("x.wav") + " -q"), FileError);
    EXPECT_THROW(run(path("in.wav") + " -o " + path("in.wav") + " -q"), UsageError);
    // The same file spelled with an extra "/./", which a plain comparison of the two path strings
    // would take for a different one.
    EXPECT_THROW(run(path("in.wav") + " -o " + folder.getFullPathName().toStdString() + "/./in.wav -q"), UsageError);
    EXPECT_THROW(run(path("in.wav") + " -o " + path("x.wav") + " --state " + path("nothing.state") + " -q"), FileError);
    EXPECT_EQ(juce::File(path("in.wav")).getSize(), before);
    // All the runs aimed at x.wav were refused, so none may have created it.
    EXPECT_FALSE(juce::File(path("x.wav")).exists());
}

TEST_F(RendererFiles, NeverOverwritesAFileItReadsHoweverItIsNamed)
{
    writeWav(path("in.wav"), {morvek::test::testSignal(4800, 48000)}, 48000);
    // Makes a valid state file for the cases below that load one.
    run(path("in.wav") + " -o " + path("first.wav") + " --save-state " + path("my.state") + " -q");
    // A relative link target is resolved from the folder holding the link, so link1.wav leads to
    // this folder's in.wav whatever the working directory is.
    std::filesystem::create_symlink("in.wav", path("link1.wav"));
    std::filesystem::create_symlink("link1.wav", path("link2.wav"));
    std::filesystem::create_directory_symlink(folder.getFullPathName().toStdString(), path("alias"));
    // A hard link is a second name for the same file, with no link to follow. Resolving paths
    // cannot reveal it; the files themselves have to be compared.
    std::filesystem::create_hard_link(path("in.wav"), path("hard.wav"));

    struct Case
    {
        const char* what;
        std::string arguments;
        std::string kept; // the file the run reads
    };
    // The clash can be between the output and the input, the saved state and the input, or the
    // output and the loaded state. In all of them kept names the file whose bytes must survive.
    const Case cases[] = {
        {"two symlinks deep", path("link2.wav") + " -o " + path("in.wav"), path("in.wav")},
        {"through a symlinked folder", path("alias") + "/in.wav -o " + path("in.wav"), path("in.wav")},
        {"a hard link", path("hard.wav") + " -o " + path("in.wav"), path("in.wav")},
        {"--save-state over the input", path("in.wav") + " -o " + path("x.wav") + " --save-state " + path("in.wav"), path("in.wav")},
        {"the output over the --state file",
         path("in.wav") + " -o " + path("my.state") + " --state " + path("my.state"), path("my.state")},
    };
    for (const auto& c : cases)
    {
        // Whole contents are compared, as a rewritten file could have the same size as before.
        juce::MemoryBlock before;
        juce::File(c.kept).loadFileAsData(before);
        EXPECT_THROW(run(c.arguments + " -q"), UsageError) << c.what;
        juce::MemoryBlock after;
        juce::File(c.kept).loadFileAsData(after);
        EXPECT_EQ(after, before) << c.what;
    }
    // Here the two files to be written clash with each other. Neither exists yet, so the check
    // cannot depend on finding a file on disk.
    EXPECT_THROW(run(path("in.wav") + " -o " + path("same") + " --save-state " + path("same") + " -q"), UsageError);
    // The one overlap that is allowed: a state may be loaded from a file and saved back to it.
    EXPECT_NO_THROW(run(path("in.wav") + " -o " + path("y.wav") + " --state " + path("my.state") + " --save-state "
                        + path("my.state") + " -q"));
}

// When the state cannot be saved, the audio output must not have been replaced either, so a failed
// run leaves neither half of its result.
TEST_F(RendererFiles, AStateThatCannotBeWrittenLeavesTheOutputAsItWas)
{
    writeWav(path("in.wav"), {morvek::test::testSignal(4800, 48000)}, 48000);
    juce::File(path("out.wav")).replaceWithText("keep me");
    try
    {
        run(path("in.wav") + " -o " + path("out.wav") + " --save-state " + path("missing/s.state") + " -q");
        // Reached if the run throws nothing. An exception of another type leaves the test body,
        // and googletest reports that as a failure too.
        ADD_FAILURE() << "a state in a missing folder was written";
    }
    catch (const FileError& error)
    {
        // JUCE puts "_temp" into the names of its temporary files. The message should speak of the
        // path the user gave, not of such a file.
        EXPECT_EQ(std::string(error.what()).find("_temp"), std::string::npos) << error.what();
    }
    EXPECT_EQ(juce::File(path("out.wav")).loadFileAsString(), "keep me");
    // The two files are in.wav and out.wav; a third would be a leftover temporary file.
    EXPECT_EQ(folder.getNumberOfChildFiles(juce::File::findFiles), 2);
}

namespace
{
// Overwrites four bytes of a file, little-endian, as a damaged or hostile header would have them.
void patch(const juce::File& file, juce::int64 offset, juce::uint32 value)
{
    juce::MemoryBlock bytes;
    ASSERT_TRUE(file.loadFileAsData(bytes));
    ASSERT_LE(offset + 4, static_cast<juce::int64>(bytes.getSize()));
    // The lowest byte goes first: 48000, which is 0xBB80, is stored as 80 BB 00 00.
    for (int i = 0; i < 4; ++i)
        static_cast<char*>(bytes.getData())[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    ASSERT_TRUE(file.replaceWithData(bytes.getData(), bytes.getSize()));
}

// Gives the position of the chunk's four-letter id. Its size field follows at +4 and its contents
// at +8, which is what the offsets in the cases below count from.
juce::int64 chunkOffset(const juce::File& file, const char* id)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData(bytes);
    // The explicit length keeps the zero bytes, which would otherwise end the string early.
    const std::string text(static_cast<const char*>(bytes.getData()), bytes.getSize());
    // The first 12 bytes are the RIFF id, the file size and the WAVE id, so chunks start after
    // them.
    return static_cast<juce::int64>(text.find(id, 12));
}
} // namespace

// Bad inputs and outputs, each refused (or read for what it holds) with the existing output file
// untouched and nothing half-written left behind.
TEST_F(RendererFiles, BadFilesAreRefusedOrReadForWhatTheyHold)
{
    enum class Outcome
    {
        renders,
        fileError,
        usageError
    };
    // One bad input or output: prepare builds the files, then a single run must end in the given
    // outcome.
    struct Case
    {
        const char* name;
        std::function<void()> prepare; // makes the files of the case in the folder
        std::string arguments;         // after the input, which is always in.wav
        Outcome outcome;
        int expectedLength = 0;        // samples written, when the case renders
        std::string logContains = {};
    };
    const int length = 4800;
    const auto signal = morvek::test::testSignal(length, 48000);
    const juce::File in(path("in.wav"));
    // Writes a valid input, which several cases then damage. The lambdas capture by reference, so
    // the cases must not outlive this test body.
    const auto good = [&] { writeWav(path("in.wav"), {signal}, 48000); };
    const auto headerRate = [&](juce::uint32 rate) {
        good();
        const auto format = chunkOffset(in, "fmt ");
        // The rate lies 12 bytes after the chunk id: 4 for the id, 4 for the size, 2 for the
        // format tag and 2 for the channel count.
        patch(in, format + 12, rate);     // the format chunk's sample rate
        patch(in, format + 16, rate * 3); // and its byte rate (24-bit mono)
    };
    // Shortens the file without touching its header, which goes on declaring the original length.
    // The minimum keeps a count beyond the end from reading past the data.
    const auto keepBytes = [&](juce::int64 count) {
        juce::MemoryBlock bytes;
        in.loadFileAsData(bytes);
        in.replaceWithData(bytes.getData(), static_cast<size_t>(std::min<juce::int64>(count, juce::int64(bytes.getSize()))));
    };
    const std::string out = " -o " + path("out.wav") + " -q";
    const std::vector<Case> cases = {
        {"missing input", [] {}, out, Outcome::fileError},
        {"empty input", [&] { in.replaceWithText(""); }, out, Outcome::fileError},
        {"input cut inside its header", [&] { good(); keepBytes(30); }, out, Outcome::fileError},
        {"header declaring 0xFFFFFFFE bytes",
         [&] {
             good();
             // The data chunk now claims almost 4 GB while the file still holds 4800 samples. The
             // render must go by what is there and mention the difference in its log.
             patch(in, chunkOffset(in, "data") + 4, 0xFFFFFFFEu);
         },
         out, Outcome::renders, length, "declares"},
        {"data cut short",
         [&] {
             good();
             // Keeps the chunk's 8-byte id and size and then 1000 samples of 3 bytes, while the
             // header still declares 4800 samples.
             keepBytes(chunkOffset(in, "data") + 8 + 3 * 1000);
         },
         out, Outcome::renders, 1000, "holds 1000"},
        {"1 Hz header", [&] { headerRate(1); }, out, Outcome::fileError},
        {"1 MHz header", [&] { headerRate(1000000); }, out, Outcome::fileError},
        {"output is a folder", [&] { good(); juce::File(path("folder")).createDirectory(); },
         " -o " + path("folder") + " -q", Outcome::fileError},
        {"output is a device node", good, " -o /dev/null -q", Outcome::fileError},
        {"output is the input", good, " -o " + path("in.wav") + " -q", Outcome::usageError},
        {"state file that is not a state", [&] { good(); juce::File(path("s.state")).replaceWithText("<a/>"); },
         " --state " + path("s.state") + out, Outcome::fileError},
        {"saved state to a folder", [&] { good(); juce::File(path("folder")).createDirectory(); },
         " --save-state " + path("folder") + out, Outcome::fileError},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Starting from an empty folder matters because the cases reuse names such as in.wav and
        // folder.
        folder.deleteRecursively();
        ASSERT_TRUE(folder.createDirectory());
        c.prepare();
        const juce::File output(path("out.wav"));
        // Written after prepare, so an old output exists in all cases, including those whose run
        // names another output.
        output.replaceWithText("what was there before");
        // Counted once the old output is in place. A successful render replaces that file, so the
        // number must stay the same whether the run succeeds or is refused.
        const auto filesBefore = folder.findChildFiles(juce::File::findFilesAndDirectories, false).size();

        std::ostringstream log;
        Outcome outcome = Outcome::renders;
        try
        {
            // The catches below turn the two expected exception types into outcomes; any other
            // type ends the whole test as a failure.
            render(parseOptions(split(path("in.wav") + c.arguments)), log);
        }
        catch (const FileError& error)
        {
            outcome = Outcome::fileError;
            EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos) << "one line: " << error.what();
        }
        catch (const UsageError&)
        {
            outcome = Outcome::usageError;
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_NE(log.str().find(c.logContains), std::string::npos) << log.str();
        EXPECT_EQ(folder.findChildFiles(juce::File::findFilesAndDirectories, false).size(), filesBefore)
            << "a temporary file was left behind";
        // A renderer that finishes by moving a temporary file over its target could replace the
        // device node with an ordinary file, given the rights to do so.
        EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
        if (c.outcome == Outcome::renders)
        {
            double rate = 0.0;
            int bits = 0;
            EXPECT_EQ(readWav(path("out.wav"), rate, bits).getNumSamples(), c.expectedLength);
        }
        else
            EXPECT_EQ(output.loadFileAsString(), "what was there before");
    }
}
