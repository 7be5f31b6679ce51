// The dilated convolution: weight order (general, grouped, depthwise), causality and dilation,
// history across blocks and rewinds, and refused sizes.
#include "conv1d.h"

#include "RealtimeGuard.h"

#include <gtest/gtest.h>

#include "ThrownMessage.h"

#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
struct Shape
{
    int in, out, kernel, dilation, groups;
    bool bias;
};

// Gives 0.1, -0.2, 0.3 and so on: no two weights are equal and the signs alternate, so a weight
// read into the wrong place changes the result.
std::vector<float> counting_weights(std::size_t n)
{
    std::vector<float> w(n);
    for (std::size_t i = 0; i < n; ++i)
        w[i] = 0.1f * static_cast<float>(i + 1) * (i % 2 ? -1.0f : 1.0f);
    return w;
}

std::size_t weight_count(const Shape& s)
{
    // The product is formed before the division, which is exact because groups divides both
    // channel counts. For 6 in, 4 out, kernel 2 and 2 groups it is 2 * 4 * 6 / 2 = 24, and a bias
    // would add 4 more.
    return static_cast<std::size_t>(s.kernel * s.out * s.in / s.groups + (s.bias ? s.out : 0));
}

// Sizes go in first, then weights, then the block size. set_weights_ advances the iterator it is
// given, so comparing it with the end shows whether the shape used up exactly the list. The list
// is a local copy that dies on return, while the convolution goes on being used.
neural::Conv1D make_conv(const Shape& s, std::vector<float> weights, int maxBlock)
{
    neural::Conv1D conv;
    conv.set_size_(s.in, s.out, s.kernel, s.bias, s.dilation, s.groups);
    auto it = weights.begin();
    conv.set_weights_(it);
    EXPECT_EQ(it, weights.end()) << "consumed a different number of weights";
    conv.SetMaxBufferSize(maxBlock);
    return conv;
}

// Tap matrices as the flat list describes them: group outermost, then output channel, then input
// channel, tap fastest; the depthwise form channel outer, tap fastest.
std::vector<Eigen::MatrixXf> expected_taps(const Shape& s, const std::vector<float>& w)
{
    // Entries that link different groups are never written below and stay zero.
    std::vector<Eigen::MatrixXf> taps(s.kernel, Eigen::MatrixXf::Zero(s.out, s.in));
    std::size_t i = 0;
    // With as many groups as channels both counts are 1, so the same loops yield the depthwise
    // order. For 4 channels and kernel 2, w[2] and w[3] land at (1, 1) of taps[0] and taps[1].
    const int op = s.out / s.groups, ip = s.in / s.groups;
    for (int g = 0; g < s.groups; ++g)
        for (int o = 0; o < op; ++o)
            for (int c = 0; c < ip; ++c)
                for (int k = 0; k < s.kernel; ++k)
                    taps[k](g * op + o, g * ip + c) = w[i++];
    return taps;
}

// Direct evaluation of output(t) = bias + sum_k W_k x(t - dilation (K - 1 - k)).
Eigen::MatrixXf reference(const Shape& s, const std::vector<float>& w, const Eigen::MatrixXf& x)
{
    const auto taps = expected_taps(s, w);
    Eigen::VectorXf bias = Eigen::VectorXf::Zero(s.out);
    // The bias is the last s.out values of the list, after all the taps.
    if (s.bias)
        for (int o = 0; o < s.out; ++o)
            bias(o) = w[w.size() - s.out + o];
    Eigen::MatrixXf y(s.out, x.cols());
    for (long t = 0; t < x.cols(); ++t)
    {
        y.col(t) = bias;
        for (int k = 0; k < s.kernel; ++k)
        {
            // The last tap reads the current frame and the first reaches furthest back: with
            // kernel 3 and dilation 2, taps 0, 1 and 2 read t-4, t-2 and t.
            const long source = t - static_cast<long>(s.dilation) * (s.kernel - 1 - k);
            // Frames before the start count as silence, which is the state a freshly prepared
            // convolution must match.
            if (source >= 0)
                y.col(t) += taps[k] * x.col(source);
        }
    }
    return y;
}

// Cycles through the block sizes until the input is used up, trimming the last block to what
// remains. The list must not be empty and its sizes must be positive, or the loop would divide by
// zero or never advance.
Eigen::MatrixXf run_in_blocks(neural::Conv1D& conv, const Eigen::MatrixXf& x, const std::vector<int>& blocks)
{
    Eigen::MatrixXf y(conv.get_out_channels(), x.cols());
    long t = 0;
    for (std::size_t b = 0; t < x.cols(); ++b)
    {
        const int n = static_cast<int>(std::min<long>(blocks[b % blocks.size()], x.cols() - t));
        // A fresh copy for each call, gone before the next one, so earlier frames can only come
        // from the history the convolution keeps itself.
        Eigen::MatrixXf block = x.middleCols(t, n);
        conv.Process(block, n);
        // Taken out before the next call overwrites it; only the first n columns are read, as the
        // output may be wider than this block.
        y.middleCols(t, n) = conv.GetOutput().leftCols(n);
        t += n;
    }
    return y;
}

template <typename Exception>
std::string size_failure(int in, int out, int kernel, int dilation, int groups)
{
    neural::Conv1D conv;
    return morvek::test::thrownMessage<Exception>([&] { conv.set_size_(in, out, kernel, true, dilation, groups); });
}
} // namespace

TEST(DilatedConvolution, ImpulseShowsTapsInReverseOrderAtDilationSpacing)
{
    const Shape s{1, 1, 3, 2, 1, false};
    auto conv = make_conv(s, {2.0f, 3.0f, 5.0f}, 8); // a, b, c
    EXPECT_EQ(conv.get_in_channels(), 1);
    EXPECT_EQ(conv.get_out_channels(), 1);
    Eigen::MatrixXf x = Eigen::MatrixXf::Zero(1, 8);
    x(0, 0) = 1.0f;
    conv.Process(x, 8);
    Eigen::RowVectorXf expected(8);
    // The last tap, 5, answers at once, 3 follows two frames later and 2 after four, then the
    // impulse has left the kernel's reach.
    expected << 5, 0, 3, 0, 2, 0, 0, 0;
    EXPECT_EQ(Eigen::RowVectorXf(conv.GetOutput().row(0)), expected);
}

TEST(DilatedConvolution, MatchesDirectEvaluationForEveryFormAndBlockSplit)
{
    const std::vector<Shape> shapes = {
        {2, 3, 2, 1, 1, true},   // general
        {3, 2, 4, 5, 1, false},  // general, long dilation
        {4, 4, 3, 2, 2, true},   // grouped, not depthwise
        {6, 4, 2, 3, 2, false},  // grouped, different channel counts
        {4, 4, 3, 7, 4, true},   // depthwise
        {1, 1, 2, 1, 1, true},   // single channel is depthwise
        {3, 5, 1, 1, 1, true},   // kernel 1: no history at all
        {2, 3, 3, 0, 1, true},   // dilation 0: every tap reads the current frame
        {8, 8, 6, 101, 1, true}, // the benchmark shape
        {128, 130, 2, 3, 1, true}, // wide: the product's packing workspace, sized ahead
        {0, 3, 3, 2, 1, true},   // no inputs (a WaveNet head fed by a bottleneck of 0): only the bias
        {4, 0, 3, 1, 2, true},   // no outputs: reads no weights, yields no rows
    };
    // The fixed seed repeats the same noise on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise;
    for (const auto& s : shapes)
    {
        const auto w = counting_weights(weight_count(s));
        // The longest reach in the list is (6 - 1) * 101 = 505 frames, so 1500 frames leave about
        // a thousand computed from a full history.
        Eigen::MatrixXf x(s.in, 1500);
        for (long i = 0; i < x.size(); ++i)
            x.data()[i] = noise(rng);
        const Eigen::MatrixXf expected = reference(s, w, x);

        // A steady full block, single frames, and an uneven cycle that moves the block edges
        // against the dilation. None exceeds the 64 announced.
        for (const std::vector<int>& blocks : {std::vector<int>{64}, {1}, {37, 64, 5, 1, 63}})
        {
            // Built anew for each split, since history left by the previous run would break the
            // silent start that the reference assumes.
            auto conv = make_conv(s, w, 64);
            const Eigen::MatrixXf y = run_in_blocks(conv, x, blocks);
            // The message is evaluated only on failure, which matters for the shape without
            // outputs: maxCoeff needs at least one coefficient.
            EXPECT_TRUE(y.isApprox(expected, 1e-5f))
                << "in " << s.in << " out " << s.out << " kernel " << s.kernel << " dilation " << s.dilation
                << " groups " << s.groups << ", first block " << blocks[0] << ", max error "
                << (y - expected).cwiseAbs().maxCoeff();
        }
    }
}

TEST(DilatedConvolution, GroupsOnlyConnectTheirOwnChannels)
{
    // in 4, out 4, two groups, kernel 1: group 0's 2x2 values come first, then group 1's.
    const Shape s{4, 4, 1, 1, 2, false};
    auto conv = make_conv(s, {1, 2, 3, 4, 5, 6, 7, 8}, 4);
    // With kernel 1 and an identity input, output column j is column j of the weight matrix, so
    // the output is the matrix itself.
    Eigen::MatrixXf x = Eigen::MatrixXf::Identity(4, 4);
    conv.Process(x, 4);
    Eigen::MatrixXf expected(4, 4);
    expected << 1, 2, 0, 0, //
        3, 4, 0, 0,         //
        0, 0, 5, 6,         //
        0, 0, 7, 8;
    EXPECT_EQ(conv.GetOutput(), expected);
}

TEST(DilatedConvolution, DepthwiseReadsChannelByChannelWithTapsFastest)
{
    const Shape s{4, 4, 2, 1, 4, false};
    auto conv = make_conv(s, {1, 2, 3, 4, 5, 6, 7, 8}, 2);
    Eigen::MatrixXf x = Eigen::MatrixXf::Zero(4, 2);
    x.col(0).setOnes(); // impulse: frame 0 shows the last tap, frame 1 the first
    conv.Process(x, 2);
    Eigen::MatrixXf expected(4, 2);
    // Channel 1 owns weights 3 and 4, so it shows 4 in frame 0 and 3 in frame 1.
    expected << 2, 1, //
        4, 3,         //
        6, 5,         //
        8, 7;
    EXPECT_EQ(conv.GetOutput(), expected);
}

TEST(DilatedConvolution, AnnouncingASizeSilencesTheHistory)
{
    const Shape s{1, 1, 2, 3, 1, false};
    auto conv = make_conv(s, {1.0f, 0.0f}, 4); // output(t) = x(t - 3)
    Eigen::MatrixXf x = Eigen::MatrixXf::Ones(1, 4);
    conv.Process(x, 4);
    // The history now holds ones. If they survived this call, the first three outputs below would
    // be 1 instead of 0, while frame 3 reads frame 0 of the new block and is 1 either way.
    conv.SetMaxBufferSize(4);
    conv.Process(x, 4);
    EXPECT_EQ(conv.GetOutput().leftCols(3), Eigen::MatrixXf::Zero(1, 3));
    EXPECT_EQ(conv.GetOutput()(0, 3), 1.0f);
}

TEST(DilatedConvolution, OversizedBlockStillGivesTheRightResult)
{
    const Shape s{2, 2, 3, 4, 1, true};
    const auto w = counting_weights(weight_count(s));
    Eigen::MatrixXf x = Eigen::MatrixXf::Random(2, 300);
    const Eigen::MatrixXf expected = reference(s, w, x);

    auto conv = make_conv(s, w, 16); // then blocks of up to 100
    // The cycle adds up to 203 frames, then 10 more and a last block trimmed from 100 to 87, so
    // oversized blocks come both early and late.
    EXPECT_TRUE(run_in_blocks(conv, x, {10, 100, 16, 77}).isApprox(expected, 1e-5f));

    // SetMaxBufferSize is never called on this one, so Process has to cope without any announced
    // size.
    neural::Conv1D unannounced;
    unannounced.set_size_(2, 2, 3, true, 4, 1);
    std::vector<float> copy = w;
    auto it = copy.begin();
    unannounced.set_weights_(it);
    EXPECT_TRUE(run_in_blocks(unannounced, x, {50}).isApprox(expected, 1e-5f));
}

TEST(DilatedConvolution, RefusesSizesThatCannotBeComputed)
{
    // In each of these two calls just one channel count fails to divide, so the message must name
    // the right one.
    EXPECT_EQ(size_failure<std::runtime_error>(6, 4, 3, 1, 3), "out_channels (4) must be divisible by numGroups (3)");
    EXPECT_EQ(size_failure<std::runtime_error>(5, 4, 3, 1, 2), "in_channels (5) must be divisible by numGroups (2)");

    struct Case
    {
        int in, out, kernel, dilation, groups;
    };
    // These must raise invalid_argument, which is not a runtime_error, so the two kinds of refusal
    // stay apart. Zero is refused for kernel and groups only; zero channels and zero dilation are
    // valid shapes above.
    for (const Case& c : std::vector<Case>{
             {4, 4, 0, 1, 1}, {4, 4, -2, 1, 1}, {4, 4, 3, -1, 1},
             {4, -4, 3, 1, 1}, {-2, 4, 3, 1, 1}, {4, 4, 3, 1, 0}, {4, 4, 3, 1, -2}})
    {
        EXPECT_NE(size_failure<std::invalid_argument>(c.in, c.out, c.kernel, c.dilation, c.groups), "<no exception>")
            << c.in << " " << c.out << " " << c.kernel << " " << c.dilation << " " << c.groups;
        EXPECT_NE(size_failure<std::invalid_argument>(c.in, c.out, c.kernel, c.dilation, c.groups), "<other exception>");
    }
}

TEST(DilatedConvolution, ProcessingAllocatesNothing)
{
    for (const Shape& s : {Shape{8, 8, 6, 101, 1, true}, Shape{4, 4, 3, 2, 4, true}})
    {
        auto conv = make_conv(s, counting_weights(weight_count(s)), 512);
        Eigen::MatrixXf x = Eigen::MatrixXf::Random(s.in, 512);
        // Created after the convolution and the input, so their own allocations stay out of the
        // count.
        morvek::test::RealtimeGuard guard;
        // Each third call, starting with the first, is a short block of 100, so the write position
        // does not move in equal steps. The 40 calls cover 14712 frames.
        for (int i = 0; i < 40; ++i) // passes several rewinds
            conv.Process(x, i % 3 ? 512 : 100);
        EXPECT_EQ(guard.counts().total(), 0) << guard.counts().describe();
    }
}
