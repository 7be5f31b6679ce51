#include "ImpulseResponse.h"
#include "RealtimeGuard.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace
{
// The numerator is divided by the host rate: 6042.84 / 48000 is about 0.1259, and at 96000 the
// gain is half that.
constexpr double kGainAt48k = 6042.841976612003 / 48000.0; // -18 dB

// Exposes the convolver's state to the checks below.
struct Cabinet : dsp::ImpulseResponse
{
    using dsp::ImpulseResponse::ImpulseResponse;
    using dsp::ImpulseResponse::historyBuffer;
    using dsp::ImpulseResponse::historyLength;
    using dsp::ImpulseResponse::rateMatched;
    using dsp::ImpulseResponse::taps;
    using dsp::ImpulseResponse::writePosition;

    // The calling order the processor uses after building a cabinet.
    Cabinet& prepared(size_t maxBlock)
    {
        // Only one channel is prepared, even for the test that later asks Process for two.
        _PrepareBuffers(1, maxBlock);
        _ReserveHistory(maxBlock);
        return *this;
    }
};

// The fixed seed makes a failure repeatable, and different seeds keep the response and the input
// unrelated.
std::vector<float> randomSignal(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v)
        x = dist(rng);
    return v;
}

// Takes the samples by value, so a caller that passes a named vector keeps its own copy for
// computing expected values.
dsp::ImpulseResponse::IRData response(std::vector<float> samples, double rate = 48000.0)
{
    return {std::move(samples), rate};
}

// Feeds `input` through the cabinet in blocks of the given sizes (cycled) and collects channel 0.
std::vector<double> run(dsp::ImpulseResponse& cabinet, const std::vector<double>& input, const std::vector<size_t>& blocks)
{
    std::vector<double> out;
    size_t pos = 0;
    for (size_t b = 0; pos < input.size(); ++b)
    {
        // The last block is cut to what is left: 6000 frames in blocks of 1024 give five full
        // blocks and one of 880. `blocks` must hold at least one non-zero size, or the loop cannot
        // advance.
        const size_t n = std::min(blocks[b % blocks.size()], input.size() - pos);
        double* in = const_cast<double*>(input.data() + pos);
        double** result = cabinet.Process(&in, 1, n);
        // The output is copied out before the next Process call, so nothing here depends on how
        // long the returned buffers keep their contents.
        out.insert(out.end(), result[0], result[0] + n);
        pos += n;
    }
    return out;
}

// Direct convolution in double with the same scaled, truncated response.
std::vector<double> convolve(const std::vector<double>& input, const std::vector<float>& ir, size_t taps, double gain)
{
    std::vector<double> out(input.size(), 0.0);
    // Input before frame 0 counts as silence, hence the bound i + 1: frame 2 with five taps sums
    // only k = 0 to 2. Each scaled tap and each input sample is rounded to float first, and only
    // the sum runs in double.
    for (size_t i = 0; i < input.size(); ++i)
        for (size_t k = 0; k < std::min(taps, i + 1); ++k)
            out[i] += static_cast<double>(static_cast<float>(ir[k] * static_cast<float>(gain))) * static_cast<float>(input[i - k]);
    return out;
}
} // namespace

TEST(ImpulseResponse, ImpulseAtTheResponseRateReproducesTheScaledTruncatedResponse)
{
    const auto ir = randomSignal(10000, 1);
    Cabinet cabinet(response(ir), 48000.0);
    cabinet.prepared(512);

    // 10000 samples exceed the limit of 8192 taps. The history is one shorter than the taps,
    // because the newest input of each frame comes from the current block.
    ASSERT_EQ(cabinet.taps.size(), 8192);
    EXPECT_EQ(cabinet.historyLength, 8191u);

    std::vector<double> impulse(10000, 0.0);
    impulse[0] = 1.0;
    const auto out = run(cabinet, impulse, {512});
    // The gain is rounded to float before multiplying. The comparison below is exact, and a
    // product with the double gain could round differently.
    const float gain = static_cast<float>(kGainAt48k);
    for (size_t i = 0; i < 8192; ++i)
        ASSERT_EQ(out[i], static_cast<double>(ir[i] * gain)) << "frame " << i;
    for (size_t i = 8192; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0.0) << "frame " << i << " lies past the kept 8192 taps";
}

// Random input in several block patterns, long enough for many history rewinds.
TEST(ImpulseResponse, MatchesDirectConvolutionForAnyBlockPattern)
{
    const auto ir = randomSignal(300, 2);
    std::vector<double> input(6000);
    const auto noise = randomSignal(input.size(), 3);
    std::copy(noise.begin(), noise.end(), input.begin());
    const auto expected = convolve(input, ir, ir.size(), kGainAt48k);

    // With 300 taps the history is 299 frames, so blocks of 299 and 300 sit right at that boundary
    // and 1024 exceeds the whole response. The mixed pattern adds up to 203 frames; after 29
    // rounds and a block of 7, its last block is cut from 128 to 106.
    const std::vector<std::vector<size_t>> patterns = {{1}, {64}, {299}, {300}, {1024}, {7, 128, 3, 64, 1}};
    for (const auto& blocks : patterns)
    {
        Cabinet cabinet(response(ir), 48000.0);
        size_t largest = *std::max_element(blocks.begin(), blocks.end());
        cabinet.prepared(largest);
        const auto out = run(cabinet, input, blocks);
        for (size_t i = 0; i < input.size(); ++i)
            ASSERT_NEAR(out[i], expected[i], 1e-4) << "first block " << blocks[0] << ", frame " << i;
    }
}

// The sixteen-lane filter must give every output the bits of the eight-lane one, whatever the block
// size: a host's block split must not change the sound, nor must the processor it runs on. Lengths
// with whole blocks of eight taps; with a remainder of taps and of blocks past the wide kernels'
// unrolled steps (each of one to three blocks past the two halves of the blocks); with fewer blocks
// than those keep in flight. Block sizes on either side of one and two runs of 16 and of a run of 48.
TEST(ImpulseResponse, SixteenLaneFilterGivesTheBitsOfTheEightLaneOneForAnyBlockSize)
{
    if (!Cabinet(response(randomSignal(64, 9)), 48000.0).usesWideKernels())
        GTEST_SKIP() << "this processor runs no sixteen-lane kernels";

    std::vector<double> input(12000);
    const auto noise = randomSignal(input.size(), 10);
    std::copy(noise.begin(), noise.end(), input.begin());
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };

    for (size_t length : {2048u, 1019u, 1037u, 1042u, 13u})
    {
        const auto ir = randomSignal(length, 11);
        Cabinet reference(response(ir), 48000.0, false);
        ASSERT_FALSE(reference.usesWideKernels());
        const auto expected = run(reference.prepared(1), input, {1});

        for (size_t block : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 64u, 100u, 512u, 4097u})
        {
            Cabinet narrow(response(ir), 48000.0, false), wide(response(ir), 48000.0);
            const auto eightLanes = run(narrow.prepared(block), input, {block});
            const auto sixteenLanes = run(wide.prepared(block), input, {block});
            for (size_t i = 0; i < input.size(); ++i)
            {
                ASSERT_EQ(bits(sixteenLanes[i]), bits(eightLanes[i]))
                    << length << " taps, blocks of " << block << ", frame " << i << ": " << sixteenLanes[i] << " vs " << eightLanes[i];
                ASSERT_EQ(bits(sixteenLanes[i]), bits(expected[i]))
                    << length << " taps, blocks of " << block << ", frame " << i << " differs from single frames";
            }
        }
    }
}

TEST(ImpulseResponse, ABlockThatExactlyFillsTheRemainingRoomRewindsFirst)
{
    // 5 taps: history length 4, buffer 10 x max(4, 4) = 40, blocks of 4 start at 4, 8, ..., 36.
    const std::vector<float> ir = {1.0f, 0.5f, -0.25f, 0.125f, 2.0f};
    Cabinet cabinet(response(ir), 48000.0);
    cabinet.prepared(4);
    ASSERT_EQ(cabinet.historyBuffer.size(), 40u);

    std::vector<double> input(4 * 8);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = std::sin(0.3 * static_cast<double>(i));
    run(cabinet, input, {4});
    ASSERT_EQ(cabinet.writePosition, 36u) << "eight blocks committed from position 4";

    // writePosition 36 + 4 frames == 40: this block must rewind before it is written.
    std::vector<double> block = {0.9, -0.4, 0.2, 0.7};
    input.insert(input.end(), block.begin(), block.end());
    double* in = block.data();
    double** out = cabinet.Process(&in, 1, 4);
    // The rewind puts the position back to the history length, 4, and the block's own 4 frames
    // bring it to 8.
    EXPECT_EQ(cabinet.writePosition, 8u);
    // Frame 32 needs inputs 28 to 32, and 28 to 31 were written before the rewind. The oldest tap
    // is the largest, 2.0, so a lost past would show clearly.
    const auto expected = convolve(input, ir, ir.size(), kGainAt48k);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(out[0][i], expected[32 + i], 1e-6) << "the past survived the rewind";
}

TEST(ImpulseResponse, DoubleRateInterpolatesBetweenResponseSamples)
{
    // A slow sine: the points between samples must follow the curve.
    std::vector<float> ir(2000);
    for (size_t i = 0; i < ir.size(); ++i)
        ir[i] = static_cast<float>(std::sin(2.0 * M_PI * 200.0 * static_cast<double>(i) / 48000.0));
    Cabinet cabinet(response(ir), 96000.0);

    ASSERT_GE(cabinet.rateMatched.size(), 2 * ir.size() - 1);
    EXPECT_EQ(cabinet.rateMatched[0], ir[0]) << "the first output lies exactly on the first sample";
    // k stops at 1997, so every checked midpoint has at least one further response sample beyond
    // the pair around it; the ends are left out of the curve comparison.
    for (size_t k = 1; k + 2 < ir.size(); ++k)
    {
        ASSERT_NEAR(cabinet.rateMatched[2 * k], ir[k], 1e-5) << "response sample " << k;
        const double between = std::sin(2.0 * M_PI * 200.0 * (static_cast<double>(k) + 0.5) / 48000.0);
        ASSERT_NEAR(cabinet.rateMatched[2 * k + 1], between, 1e-4) << "between samples " << k << " and " << k + 1;
    }
    // The gain follows the rate: half at 96 kHz, and the taps hold the response reversed.
    const auto last = cabinet.taps.size() - 1;
    EXPECT_FLOAT_EQ(cabinet.taps(last), cabinet.rateMatched[0] * static_cast<float>(kGainAt48k / 2));
}

TEST(ImpulseResponse, LowerHostRateShortensTheResponseButKeeps8192Taps)
{
    Cabinet cabinet(response(randomSignal(24000, 4)), 44100.0);
    // 24000 samples x 44100 / 48000 = 22050, which is still above the 8192-tap limit. The
    // tolerance leaves room for how the resampler treats the end.
    EXPECT_NEAR(static_cast<double>(cabinet.rateMatched.size()), 22050.0, 2.0);
    EXPECT_EQ(cabinet.taps.size(), 8192);
    EXPECT_EQ(cabinet.historyLength, 8191u);
}

TEST(ImpulseResponse, EveryChannelGetsTheSameOutputAndZeroChannelsThrow)
{
    Cabinet cabinet(response(randomSignal(64, 5)), 48000.0);
    cabinet.prepared(32);
    std::vector<double> block(32, 0.0);
    block[3] = 1.0;
    double* in = block.data();

    // `in` is a single pointer, so Process must take its input from channel 0 alone; reading a
    // second entry would run past it. The impulse at frame 3 makes the compared outputs more than
    // silence.
    double** out = cabinet.Process(&in, 2, 32);
    for (size_t i = 0; i < 32; ++i)
        ASSERT_EQ(out[0][i], out[1][i]);
    EXPECT_NE(out[0], out[1]) << "each channel has its own buffer";

    // Caught by hand rather than with EXPECT_THROW so that the message can be checked as well.
    try
    {
        cabinet.Process(&in, 0, 32);
        FAIL() << "zero channels must throw";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Zero channels?");
    }
}

// Degenerate responses and rates must neither hang, nor wrap the history length, nor read out of bounds.
TEST(ImpulseResponse, DegenerateResponsesAndRatesGiveAFiniteConvolver)
{
    struct Case
    {
        const char* what;
        size_t samples;
        double responseRate, hostRate;
    };
    // NaN makes every ordered comparison false, and an infinite rate gives a sample period of
    // zero, so a resampling loop that relies on either to finish might never do so.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"empty response at the same rate", 0, 48000.0, 48000.0},
        {"empty response resampled", 0, 48000.0, 44100.0},
        {"response rate NaN", 100, nan, 48000.0},
        {"negative host rate", 100, 48000.0, -48000.0},
        {"infinite host rate", 100, 48000.0, inf},
        {"negative infinite host rate", 100, 48000.0, -inf},
    };
    for (const auto& c : cases)
    {
        Cabinet cabinet(response(std::vector<float>(c.samples, 0.5f), c.responseRate), c.hostRate);
        EXPECT_LE(cabinet.rateMatched.size(), 1u) << c.what;
        // Written as length + 1 so that a wrapped length shows up: with no taps the history must
        // be 0, while 0 - 1 in size_t would become 0 again here and fail against 1.
        EXPECT_EQ(cabinet.historyLength + 1, static_cast<size_t>(std::max<Eigen::Index>(cabinet.taps.size(), 1))) << c.what;
        cabinet.prepared(16);
        std::vector<double> block(16, 1.0);
        double* in = block.data();
        double** out = cabinet.Process(&in, 1, 16);
        if (cabinet.taps.size() == 0)
        {
            for (size_t i = 0; i < 16; ++i)
                ASSERT_EQ(out[0][i], 0.0) << c.what;
        }
    }
}

// The cabinet that is not heard keeps its history current, so switching to it starts right.
TEST(ImpulseResponse, UpdatingHistoryWithoutProcessingKeepsTheCabinetInStep)
{
    const auto ir = randomSignal(500, 6);
    std::vector<double> input(4096);
    const auto noise = randomSignal(input.size(), 7);
    std::copy(noise.begin(), noise.end(), input.begin());

    Cabinet heard(response(ir), 48000.0), silent(response(ir), 48000.0);
    heard.prepared(256);
    silent.prepared(256);
    for (size_t pos = 0; pos < input.size(); pos += 256)
    {
        double* in = input.data() + pos;
        double** a = heard.Process(&in, 1, 256);
        if (pos < 2048)
        {
            // These two calls stand in for Process on the first eight blocks. Frame 2048 is the
            // first one compared, and its 500 taps reach back to frame 1549, so its whole past
            // arrived this way.
            silent._UpdateHistory(&in, 1, 256);
            silent._CommitFrames(256);
            continue;
        }
        double** b = silent.Process(&in, 1, 256);
        for (size_t i = 0; i < 256; ++i)
            ASSERT_EQ(a[0][i], b[0][i]) << "frame " << pos + i;
    }
}

TEST(ImpulseResponse, ProcessingWithinTheReservedBlockSizeNeitherAllocatesNorLocks)
{
    for (double rate : {44100.0, 48000.0, 96000.0})
    {
        Cabinet cabinet(response(randomSignal(24000, 8)), rate);
        cabinet.prepared(512);
        std::vector<double> block(512, 0.25);
        double* in = block.data();

        // Created after the cabinet and the block, whose construction allocates, so that only the
        // processing loop falls under the guard.
        morvek::test::RealtimeGuard guard;
        // Enough blocks for several rewinds, with sizes that shrink and grow back.
        for (int b = 0; b < 200; ++b)
        {
            // The sizes cycle through 512, 17 and 256, while every fifth block takes the
            // history-only path. As 3 and 5 share no factor, each size meets both paths within 15
            // blocks: b = 4 sends 17 frames that way, b = 9 sends 512 and b = 14 sends 256.
            const size_t n = (b % 3 == 0) ? 512 : (b % 3 == 1 ? 17 : 256);
            if (b % 5 == 4)
            {
                cabinet._UpdateHistory(&in, 1, n);
                cabinet._CommitFrames(n);
            }
            else
            {
                cabinet.Process(&in, 1, n);
            }
        }
        EXPECT_EQ(guard.counts().total(), 0) << rate << " Hz: " << guard.counts().describe();
    }
}
