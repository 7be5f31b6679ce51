// The tuner against tones of known pitch, silence and noise; its hold, confirmation and smoothing.
#include "RealtimeGuard.h"
#include "TunerProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using morvek::test::RealtimeGuard;

namespace
{
// The little of juce::AudioBuffer<float> that the tuner reads.
struct TestBuffer
{
    // One inner vector per channel. The sample count is taken from channel 0, so the channels of
    // one buffer must have equal length.
    std::vector<std::vector<float>> channels;

    int getNumChannels() const { return static_cast<int>(channels.size()); }
    int getNumSamples() const { return channels.empty() ? 0 : static_cast<int>(channels[0].size()); }
    const float* getReadPointer(int channel) const { return channels[static_cast<std::size_t>(channel)].data(); }
};

// A phase-continuous tone generator, so a change of pitch makes no click.
class Tone
{
public:
    explicit Tone(double rate) : rate(rate) {}

    // The phase carries over from one call to the next, so consecutive blocks join into one
    // waveform even when `hz` differs between them. At the default amplitude the RMS level is 0.3
    // / sqrt(2), about 0.212.
    TestBuffer next(int length, double hz, float amplitude = 0.3f)
    {
        TestBuffer buffer{{std::vector<float>(static_cast<std::size_t>(length))}};
        for (auto& s : buffer.channels[0])
        {
            s = amplitude * static_cast<float>(std::sin(phase));
            phase += 2.0 * M_PI * hz / rate;
        }
        return buffer;
    }

private:
    double rate;
    double phase = 0.0;
};

TestBuffer silence(int length) { return TestBuffer{{std::vector<float>(static_cast<std::size_t>(length), 0.0f)}}; }

// A plucked string as a guitar pickup gives it: up to 30 harmonics below 6 kHz, falling as 1/n
// with the comb of the plucking point, the upper ones dying faster, the whole peak-normalised.
std::vector<float> pluckedString(double rate, double hz, double seconds, float peak = 0.3f, double fundamentalDb = 0.0)
{
    std::vector<float> out(static_cast<std::size_t>(rate * seconds), 0.0f);
    const double pluckPoint = 0.13; // of the string's length, from the bridge
    const double decaySeconds = hz < 100.0 ? 1.5 : 0.8;
    for (int h = 1; h <= 30 && h * hz < std::min(0.45 * rate, 6000.0); ++h)
    {
        double amplitude = std::fabs(std::sin(M_PI * h * pluckPoint)) / h;
        if (h == 1)
            amplitude *= std::pow(10.0, fundamentalDb / 20.0);
        const double tau = decaySeconds / (1.0 + 0.4 * (h - 1));
        const double phase = 0.7 * h * h;
        for (std::size_t i = 0; i < out.size(); ++i)
        {
            const double t = static_cast<double>(i) / rate;
            out[i] += static_cast<float>(amplitude * std::exp(-t / tau) * std::sin(2.0 * M_PI * h * hz * t + phase));
        }
    }
    float largest = 0.0f;
    for (const float s : out)
        largest = std::max(largest, std::fabs(s));
    for (auto& s : out)
        s *= peak / largest;
    return out;
}

// Plays `signal` in blocks, calling `seen` with the reading after each one.
template <typename Seen>
void play(TunerProcessor& tuner, const std::vector<float>& signal, int block, Seen&& seen)
{
    for (std::size_t start = 0; start + static_cast<std::size_t>(block) <= signal.size(); start += static_cast<std::size_t>(block))
    {
        tuner.processBlock(TestBuffer{{std::vector<float>(signal.begin() + static_cast<std::ptrdiff_t>(start),
                                                          signal.begin() + static_cast<std::ptrdiff_t>(start) + block)}});
        seen(tuner.getResult());
    }
}

// Signed distance in cents, 1200 to the octave and positive when `hz` is the higher: 111 Hz
// against 110 Hz gives about +15.7.
double centsBetween(double hz, double reference) { return 1200.0 * std::log2(hz / reference); }
} // namespace

struct PitchCase
{
    double rate;
    double hz;
    // The frequency of A4, MIDI note 69, from which the expected pitch of `note` is worked out.
    float reference;
    int note;
    // Name without octave: notes 40 and 64 are both "E".
    const char* name;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of PitchCase.
void PrintTo(const PitchCase& c, std::ostream* os)
{
    *os << c.hz << " Hz at " << c.rate << " Hz against " << c.reference << " Hz";
}

class TunerPitch : public ::testing::TestWithParam<PitchCase>
{
};

// Note, cents and frequency of steady tones, from the low E string up, at host rates up to 192 kHz
// and against several reference pitches.
TEST_P(TunerPitch, ReadsNoteCentsAndFrequency)
{
    const auto& c = GetParam();
    TunerProcessor tuner;
    tuner.referenceHz.store(c.reference);
    tuner.prepare(c.rate);
    Tone tone(c.rate);
    const int block = 512;
    // The division is cut to whole blocks: 48000 / 512 = 93.75 runs 93 blocks, just under a
    // second, while 192000 gives exactly 375.
    for (int i = 0; i < static_cast<int>(c.rate / block); ++i) // one second
        tuner.processBlock(tone.next(block, c.hz));

    const auto result = tuner.getResult();
    ASSERT_TRUE(result.hasPitch);
    EXPECT_TRUE(result.hasSignal);
    EXPECT_EQ(result.midiNote, c.note);
    EXPECT_EQ(TunerProcessor::midiNoteToName(result.midiNote), c.name);
    // The tempered frequency of the note moves with the reference. Against 432 Hz, note 45 lies at
    // 432 * 2^(-24/12) = 108 Hz, so a 110 Hz tone is expected about 31.8 cents sharp; against 440
    // Hz the same tone is expected at 0.
    const double expectedCents = centsBetween(c.hz, c.reference * std::pow(2.0, (c.note - 69) / 12.0));
    EXPECT_NEAR(result.cents, expectedCents, 1.5);
    // A tenth of a percent, about 1.7 cents, so this bound is close to the one on the cents.
    EXPECT_NEAR(result.frequencyHz, c.hz, c.hz * 0.001);
    EXPECT_GT(result.confidence, 0.9f);
    EXPECT_NEAR(result.level, 0.3 / std::sqrt(2.0), 0.01);
    EXPECT_EQ(result.referenceHz, c.reference);
}

INSTANTIATE_TEST_SUITE_P(
    Tones, TunerPitch,
    ::testing::Values(PitchCase{48000, 110.0, 440, 45, "A"}, PitchCase{48000, 110.0, 432, 45, "A"},
                      PitchCase{44100, 440.0, 432, 69, "A"}, PitchCase{48000, 440.0, 448, 69, "A"},
                      PitchCase{44100, 82.41, 440, 40, "E"}, PitchCase{48000, 82.41, 440, 40, "E"},
                      PitchCase{88200, 82.41, 440, 40, "E"}, PitchCase{96000, 82.41, 440, 40, "E"},
                      PitchCase{176400, 82.41, 440, 40, "E"}, PitchCase{192000, 82.41, 440, 40, "E"},
                      PitchCase{32000, 82.41, 440, 40, "E"}, PitchCase{96000, 329.63, 440, 64, "E"},
                      PitchCase{44100, 196.0, 440, 55, "G"}, PitchCase{192000, 110.0, 436, 45, "A"},
                      PitchCase{48000, 277.18, 440, 61, "C#"}),
    [](const auto& info) {
        // GoogleTest wants unique names of letters, digits and underscores, so the frequency is
        // written in hundredths, without a decimal point. The reference is needed too:
        // 48000_11000_ref440 and 48000_11000_ref432 differ in nothing else.
        return std::to_string(static_cast<int>(info.param.rate)) + "_" + std::to_string(static_cast<int>(info.param.hz * 100))
               + "_ref" + std::to_string(static_cast<int>(info.param.reference));
    });

struct StringCase
{
    const char* what;
    double hz; // at A4 = 440 Hz
    int note;
};

void PrintTo(const StringCase& c, std::ostream* os) { *os << c.what; }

class TunerPluckedString : public ::testing::TestWithParam<StringCase>
{
};

// Plucked strings from a seven-string's low B to the high E's 24th fret, at every usual host rate
// and with the reference from 432 to 448 Hz: the right note from the first analysis on, and cents
// a guitarist can tune by.
TEST_P(TunerPluckedString, ReadsTheNoteFromTheFirstAnalysis)
{
    const auto& c = GetParam();
    for (const double rate : {44100.0, 48000.0, 96000.0, 192000.0})
        for (const float reference : {432.0f, 440.0f, 448.0f})
        {
            SCOPED_TRACE(std::to_string(rate) + " Hz, A4 = " + std::to_string(reference));
            const double detune = 12.0; // cents sharp
            const double hz = c.hz * reference / 440.0 * std::pow(2.0, detune / 1200.0);
            TunerProcessor tuner;
            tuner.referenceHz.store(reference);
            tuner.prepare(rate);
            double seconds = 0.0, firstReading = -1.0;
            int wrongNotes = 0;
            double worstCents = 0.0;
            play(tuner, pluckedString(rate, hz, 0.5), 256, [&](const TunerProcessor::Result& r) {
                seconds += 256.0 / rate;
                if (!r.hasPitch)
                    return;
                if (firstReading < 0.0)
                    firstReading = seconds;
                if (r.midiNote != c.note)
                    ++wrongNotes;
                else
                    worstCents = std::max(worstCents, std::fabs(r.cents - detune));
            });
            EXPECT_GT(firstReading, 0.0);
            EXPECT_LT(firstReading, 0.07) << "the first analysis comes after 2560 samples at 48 kHz";
            EXPECT_EQ(wrongNotes, 0);
            EXPECT_LT(worstCents, c.hz < 800.0 ? 1.5 : 3.0);
        }
}

INSTANTIATE_TEST_SUITE_P(Strings, TunerPluckedString,
                         ::testing::Values(StringCase{"B1_seven_string", 61.74, 35}, StringCase{"D2_drop_D", 73.42, 38},
                                           StringCase{"E2", 82.41, 40}, StringCase{"A2", 110.0, 45},
                                           StringCase{"D3", 146.83, 50}, StringCase{"G3", 196.0, 55},
                                           StringCase{"B3", 246.94, 59}, StringCase{"E4", 329.63, 64},
                                           StringCase{"E5_12th_fret", 659.26, 76}, StringCase{"E6_24th_fret", 1318.51, 88}),
                         [](const auto& info) { return std::string(info.param.what); });

// A string below the lowest lag (an eight-string's low E, a low F# against A4 = 432) must not be
// read as the note of the longest lag searched.
TEST(Tuner, StringBelowTheRangeShowsNoOtherNote)
{
    struct Case
    {
        double rate;
        double hz;
        float reference;
    };
    for (const auto& c : {Case{44100, 41.20, 440}, Case{48000, 41.20, 440}, Case{96000, 41.20, 440},
                          Case{192000, 41.20, 440}, Case{48000, 45.40, 432}, Case{48000, 46.25, 440}})
    {
        SCOPED_TRACE(std::to_string(c.hz) + " Hz at " + std::to_string(c.rate));
        TunerProcessor tuner;
        tuner.referenceHz.store(c.reference);
        tuner.prepare(c.rate);
        const double position = 12.0 * std::log2(c.hz / c.reference) + 69.0;
        const int note = static_cast<int>(std::lround(position));
        const double cents = 100.0 * (position - note);
        int shown = 0;
        play(tuner, pluckedString(c.rate, c.hz, 1.5), 256, [&](const TunerProcessor::Result& r) {
            if (!r.hasPitch || shown++ > 0)
                return;
            EXPECT_EQ(TunerProcessor::midiNoteToName(r.midiNote), TunerProcessor::midiNoteToName(note))
                << r.frequencyHz << " Hz";
            EXPECT_NEAR(r.cents, cents, 5.0) << r.frequencyHz << " Hz";
        });
    }
}

// Once the reading has dropped ("--"), the next pluck is read on its own: neither the cents of the
// same string pulled towards zero, nor the note before it brought back.
TEST(Tuner, PluckAfterTheReadingHasDroppedStartsAfresh)
{
    struct Case
    {
        double firstHz;
        double secondHz;
        int secondNote;
        double secondCents;
    };
    const double rate = 48000.0;
    for (const auto& c : {Case{111.28, 111.28, 45, 20.0}, Case{110.0, 146.83, 50, 0.0}, Case{329.63, 82.41, 40, 0.0}})
    {
        SCOPED_TRACE(std::to_string(c.firstHz) + " Hz, then " + std::to_string(c.secondHz) + " Hz");
        TunerProcessor tuner;
        tuner.prepare(rate);
        play(tuner, pluckedString(rate, c.firstHz, 0.5), 256, [](const TunerProcessor::Result&) {});
        ASSERT_TRUE(tuner.getResult().hasPitch);
        bool dropped = false;
        for (int i = 0; i < 400 && !dropped; ++i) // the string dies away: the hold runs out
        {
            tuner.processBlock(silence(256));
            dropped = !tuner.getResult().hasPitch;
        }
        ASSERT_TRUE(dropped);

        int readings = 0;
        play(tuner, pluckedString(rate, c.secondHz, 0.3), 256, [&](const TunerProcessor::Result& r) {
            if (!r.hasPitch)
                return;
            EXPECT_EQ(r.midiNote, c.secondNote) << "reading " << readings;
            if (readings++ == 0)
            {
                // Its window may begin before the pluck: a little off, but not pulled to zero.
                EXPECT_NEAR(r.cents, c.secondCents, 3.0) << "the first reading";
            }
        });
        EXPECT_GT(readings, 0);
    }
}

// The editor reads the fields while the audio thread publishes them: every reading it gets must
// be one the tuner published, never the note of one block with the frequency of another, nor a
// pitch without a note.
TEST(Tuner, EditorReadsWholeReadingsWhileBlocksArePublished)
{
    TunerProcessor tuner;
    tuner.prepare(48000.0);
    Tone tone(48000.0);
    const std::vector<TestBuffer> blocks = {tone.next(2560, 110.0), tone.next(2560, 110.0), tone.next(2560, 146.83),
                                            tone.next(2560, 146.83)};

    std::atomic<bool> done{false};
    std::atomic<long> inconsistent{0};
    std::thread editor([&] {
        while (!done.load())
        {
            const auto r = tuner.getResult();
            bool whole = r.hasPitch ? r.hasSignal && r.midiNote >= 0 && r.frequencyHz > 0.0f
                                          && std::lround(12.0 * std::log2(r.frequencyHz / 440.0) + 69.0) == r.midiNote
                                    : !r.isHeld && r.midiNote == -1 && r.frequencyHz == 0.0f;
            if (!whole)
                inconsistent.fetch_add(1);
        }
    });
    for (int round = 0; round < 1500; ++round)
    {
        tuner.reset(); // drops the reading: the next note is accepted at once
        for (const auto& block : blocks)
            tuner.processBlock(block);
    }
    done.store(true);
    editor.join();
    EXPECT_EQ(inconsistent.load(), 0);
}

TEST(Tuner, FirstReadingNeedsAHopOfSignalAndIsRepublishedAsHeldBetweenAnalyses)
{
    TunerProcessor tuner;
    tuner.prepare(48000.0);
    Tone tone(48000.0);
    tuner.processBlock(silence(4096)); // below the level threshold: does not count
    int samples = 0;
    // Stops one block short of 2560 samples: nine blocks make 2304, and none of them may show a
    // pitch. The tenth block, after the loop, completes the hop.
    while (samples + 256 < 2560)
    {
        tuner.processBlock(tone.next(256, 110.0));
        samples += 256;
        ASSERT_FALSE(tuner.getResult().hasPitch) << "after " << samples;
    }
    tuner.processBlock(tone.next(256, 110.0));
    const auto first = tuner.getResult();
    ASSERT_TRUE(first.hasPitch);
    EXPECT_FALSE(first.isHeld);
    EXPECT_EQ(first.midiNote, 45);

    // These 256 samples are too few for another analysis, so the previous reading comes back
    // marked as held, with its values bit for bit the same.
    tuner.processBlock(tone.next(256, 110.0));
    const auto between = tuner.getResult();
    EXPECT_TRUE(between.isHeld);
    EXPECT_EQ(between.midiNote, first.midiNote);
    EXPECT_EQ(between.frequencyHz, first.frequencyHz);
    EXPECT_EQ(between.cents, first.cents);
}

// In short blocks one block must not carry a whole analysis (two 2048-point transforms, several
// times such a block's other work): it is spread over the blocks of the next 256 samples, on the
// frame taken when it began, so the reading is the one a single longer block gives.
TEST(Tuner, SpreadsAnAnalysisOverShortBlocksWithoutChangingTheReading)
{
    struct Case
    {
        double rate;
        int block;
        int hop; // samples of signal before the first analysis
    };
    for (const Case c : {Case{48000.0, 16, 2560}, Case{48000.0, 32, 2560}, Case{96000.0, 16, 5120}, Case{44100.0, 64, 2560}})
    {
        SCOPED_TRACE(testing::Message() << c.block << " samples at " << c.rate << " Hz");
        // The same signal, but for its first 256 samples (so that both level gates open at once) in
        // one block: the whole analysis runs in it.
        TunerProcessor whole;
        whole.prepare(c.rate);
        Tone wholeTone(c.rate);
        whole.processBlock(wholeTone.next(256, 110.0));
        whole.processBlock(wholeTone.next(c.hop - 256, 110.0));
        const auto reference = whole.getResult();
        ASSERT_TRUE(reference.hasPitch);

        TunerProcessor spread;
        spread.prepare(c.rate);
        Tone tone(c.rate);
        spread.processBlock(tone.next(256, 110.0));
        int samples = 256;
        for (; samples < c.hop; samples += c.block)
            spread.processBlock(tone.next(c.block, 110.0));
        EXPECT_FALSE(spread.getResult().hasPitch) << "the whole analysis ran in the block that began it";
        while (!spread.getResult().hasPitch && samples < c.hop + 256)
        {
            spread.processBlock(tone.next(c.block, 110.0));
            samples += c.block;
        }
        const auto reading = spread.getResult();
        ASSERT_TRUE(reading.hasPitch) << "not done within 256 samples";
        EXPECT_EQ(reading.midiNote, reference.midiNote);
        EXPECT_EQ(reading.frequencyHz, reference.frequencyHz);
        EXPECT_EQ(reading.cents, reference.cents);
        EXPECT_EQ(reading.confidence, reference.confidence);
    }
}

// A shared analysis whose signal falls below the level gate before it ends is dropped: finished
// when the signal comes back, it would show the note that had stopped as the new one's reading.
TEST(Tuner, DropsASharedAnalysisWhenTheSignalStopsBeforeItEnds)
{
    TunerProcessor tuner;
    tuner.prepare(48000.0);
    Tone tone(48000.0);
    tuner.processBlock(tone.next(256, 110.0));
    for (int samples = 256; samples < 2560; samples += 16)
        tuner.processBlock(tone.next(16, 110.0)); // the last one begins an analysis of A2
    ASSERT_FALSE(tuner.getResult().hasPitch);
    tuner.processBlock(silence(24000)); // half a second: the level falls below the gate
    ASSERT_FALSE(tuner.getResult().hasSignal);
    for (int samples = 0; samples < 256; samples += 16)
    {
        tuner.processBlock(tone.next(16, 146.83)); // D3
        ASSERT_FALSE(tuner.getResult().hasPitch) << "a reading of the stopped note after " << samples + 16;
    }
}

TEST(Tuner, HoldsTheLastReadingForFourTenthsOfASecond)
{
    TunerProcessor tuner;
    tuner.prepare(48000.0);
    Tone tone(48000.0);
    for (int i = 0; i < 10; ++i)
        tuner.processBlock(tone.next(2560, 110.0)); // every block analyses: the last one is fresh
    ASSERT_FALSE(tuner.getResult().isHeld);

    // 35 * 480 = 16800 samples, still inside the hold of 0.4 s.
    for (int i = 0; i < 35; ++i) // 0.35 s of silence
        tuner.processBlock(silence(480));
    auto held = tuner.getResult();
    EXPECT_TRUE(held.hasSignal) << "a held reading counts as signal";
    EXPECT_TRUE(held.hasPitch);
    EXPECT_TRUE(held.isHeld);
    EXPECT_EQ(held.midiNote, 45);

    // Ten more blocks bring the silence to 21600 samples, 0.45 s, which is past the hold.
    for (int i = 0; i < 10; ++i)
        tuner.processBlock(silence(480));
    // The smoothed level is still above the threshold, so the filter tails reach the analysis:
    // they must not pass for a note.
    const auto gone = tuner.getResult();
    EXPECT_FALSE(gone.hasPitch);
    EXPECT_EQ(gone.midiNote, -1);
    EXPECT_EQ(gone.frequencyHz, 0.0f);
    // The small margin lets the check pass when the held cents are already zero and cannot shrink
    // further.
    EXPECT_LT(std::fabs(gone.cents), std::fabs(held.cents) + 1e-6f) << "cents decay";
}

// A new note is only shown on its second confident sighting; the old one stays held meanwhile.
TEST(Tuner, ChangesNoteOnlyAfterTwoConfidentSightings)
{
    TunerProcessor tuner;
    tuner.prepare(48000.0);
    Tone tone(48000.0);
    // Each block of 2560 samples completes one hop, so in this test one call to processBlock is
    // one sighting.
    for (int i = 0; i < 4; ++i)
        tuner.processBlock(tone.next(2560, 110.0));
    ASSERT_EQ(tuner.getResult().midiNote, 45);

    tuner.processBlock(tone.next(2560, 146.83)); // D3: first sighting
    auto first = tuner.getResult();
    EXPECT_EQ(first.midiNote, 45);
    EXPECT_TRUE(first.isHeld);
    EXPECT_TRUE(first.hasPitch);

    tuner.processBlock(tone.next(2560, 146.83)); // second sighting: accepted
    auto second = tuner.getResult();
    EXPECT_EQ(second.midiNote, 50);
    EXPECT_FALSE(second.isHeld);
    EXPECT_NEAR(second.frequencyHz, 146.83, 0.2);
    // D3 is note 50, 19 semitones below A4. No share of the old note's cents may be mixed in,
    // unlike the smoothing between readings of the same note.
    EXPECT_NEAR(second.cents, centsBetween(146.83, 440.0 * std::pow(2.0, -19.0 / 12.0)), 1.5)
        << "a confirmed note takes its raw cents";
}

TEST(Tuner, SmoothsCentsOfTheSameNote)
{
    TunerProcessor tuner;
    tuner.prepare(48000.0);
    Tone tone(48000.0);
    // With no earlier note to replace, a single analysis is enough for a reading; the second
    // sighting is asked for only on a change.
    tuner.processBlock(tone.next(2560, 110.0));
    const float first = tuner.getResult().cents;
    ASSERT_EQ(tuner.getResult().midiNote, 45);

    tuner.processBlock(tone.next(2560, 111.0)); // still A2, about +15.7 cents
    const auto second = tuner.getResult();
    ASSERT_EQ(second.midiNote, 45);
    // A new reading of the same note weighs 0.18 and the shown value 0.82. From about 0 cents, the
    // step to 15.7 shows only about 2.8, so the tolerance of 1.0 still tells smoothed from raw
    // cents.
    EXPECT_NEAR(second.cents, 0.18 * centsBetween(111.0, 110.0) + 0.82 * first, 1.0);
}

TEST(Tuner, SilenceAndNoiseGiveNoPitch)
{
    TunerProcessor tuner;
    tuner.prepare(44100.0);
    for (int i = 0; i < 50; ++i)
        tuner.processBlock(silence(512));
    auto quiet = tuner.getResult();
    EXPECT_FALSE(quiet.hasSignal);
    EXPECT_FALSE(quiet.hasPitch);
    EXPECT_EQ(quiet.midiNote, -1);
    EXPECT_EQ(quiet.level, 0.0f);

    std::mt19937 random(11);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    // Uniform noise in ±0.5 has an RMS of about 0.29, louder than the test tones, so the level
    // cannot be what rejects it. Each block is checked, because a single false reading between two
    // others would otherwise go unseen.
    for (int i = 0; i < 200; ++i)
    {
        TestBuffer block{{std::vector<float>(512)}};
        for (auto& s : block.channels[0])
            s = uniform(random);
        tuner.processBlock(block);
        const auto noisy = tuner.getResult();
        ASSERT_TRUE(noisy.hasSignal);
        ASSERT_FALSE(noisy.hasPitch) << "block " << i << " read " << noisy.frequencyHz << " Hz";
    }

    // Stereo is averaged: opposite channels cancel.
    Tone tone(44100.0);
    auto left = tone.next(512, 220.0);
    // Both channels start as copies of the same tone and the second is then negated, so each pair
    // of samples averages to exactly zero. Repeating the block is harmless for the same reason:
    // the jump at its edges cancels too.
    TestBuffer stereo{{left.channels[0], left.channels[0]}};
    for (auto& s : stereo.channels[1])
        s = -s;
    // Clears what the noise left behind; otherwise its level could still count as signal during
    // the stereo blocks.
    tuner.reset();
    for (int i = 0; i < 20; ++i)
        tuner.processBlock(stereo);
    EXPECT_FALSE(tuner.getResult().hasSignal);
}

TEST(Tuner, DefaultsBeforeAnyBlockAndUnpreparedBlocksDoNothing)
{
    TunerProcessor tuner;
    tuner.referenceHz.store(432.0f);
    Tone tone(48000.0);
    // 4096 samples exceed a hop of 2560, so the block is long enough to give a reading on a
    // prepared tuner.
    tuner.processBlock(tone.next(4096, 110.0)); // never prepared
    const auto result = tuner.getResult();
    EXPECT_FALSE(result.hasSignal);
    EXPECT_FALSE(result.hasPitch);
    EXPECT_FALSE(result.isHeld);
    EXPECT_EQ(result.frequencyHz, 0.0f);
    EXPECT_EQ(result.midiNote, -1);
    EXPECT_EQ(result.cents, 0.0f);
    EXPECT_EQ(result.confidence, 0.0f);
    EXPECT_EQ(result.level, 0.0f);
    // The reference is reported even when nothing has been analysed; the other fields keep their
    // defaults.
    EXPECT_EQ(result.referenceHz, 432.0f);

    tuner.prepare(48000.0);
    EXPECT_EQ(tuner.referenceHz.load(), 432.0f) << "prepare keeps the reference";
    // With no channel there is no read pointer to ask for: getReadPointer(0) would index an empty
    // vector.
    tuner.processBlock(TestBuffer{}); // no channel
    EXPECT_EQ(tuner.getResult().level, 0.0f);
}

TEST(Tuner, NoteNames)
{
    // The valid range is 0 to 127, with both ends and their outer neighbours tried. -1 is also the
    // note of a result without pitch, so it must map to a name too.
    const std::vector<std::pair<int, std::string>> cases = {{60, "C"}, {61, "C#"}, {70, "A#"}, {69, "A"}, {0, "C"},
                                                            {127, "G"}, {-1, "?"}, {128, "?"}};
    for (const auto& [note, name] : cases)
        EXPECT_EQ(TunerProcessor::midiNoteToName(note), name) << note;
}

TEST(Tuner, ProcessBlockNeitherAllocatesNorLocks)
{
    for (const double rate : {44100.0, 192000.0})
    {
        TunerProcessor tuner;
        tuner.prepare(rate);
        Tone tone(rate);
        // Filled before the guard exists, since building the buffers allocates and would be
        // counted against the tuner.
        std::vector<TestBuffer> blocks;
        // 15 blocks of A2, 15 of D3 and 10 of silence, so the guarded run takes in a first
        // reading, a change of note and a held one.
        for (int i = 0; i < 40; ++i)
            blocks.push_back(i < 30 ? tone.next(1024, i < 15 ? 110.0 : 146.83) : silence(1024));

        RealtimeGuard guard;
        for (const auto& block : blocks)
            tuner.processBlock(block);
        tuner.reset();
        tuner.processBlock(blocks[0]);
        EXPECT_EQ(guard.counts().total(), 0) << rate << ": " << guard.counts().describe();
    }
}
