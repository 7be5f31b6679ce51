// The pointwise convolution: weight order, groups, the depthwise form and view inputs.
#include "conv1x1.h"

#include "RealtimeGuard.h"

#include <gtest/gtest.h>

#include "ThrownMessage.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace
{
// The constructor fixes the sizes, so weights can be read at once. The iterator must end exactly
// at the end of the list, which catches a wrong weight count for any mix of groups and bias.
neural::Conv1x1 make_conv(int in, int out, bool bias, int groups, std::vector<float> weights, int maxBlock)
{
    neural::Conv1x1 conv(in, out, bias, groups);
    auto it = weights.begin();
    conv.set_weights_(it);
    EXPECT_EQ(it, weights.end()) << "consumed a different number of weights";
    conv.SetMaxBufferSize(maxBlock);
    return conv;
}

template <typename Exception>
std::string construction_failure(int in, int out, int groups)
{
    // The object is built inside the lambda because it is the constructor itself that must throw.
    return morvek::test::thrownMessage<Exception>([&] { neural::Conv1x1 conv(in, out, true, groups); });
}
} // namespace

TEST(PointwiseConvolution, ReadsWeightsRowMajorThenBias)
{
    // The rows are (1, 2), (3, 4) and (5, 6), followed by the biases 0.5, 0 and -1. An input of
    // ones sums each row: 3 + 0.5, 7 + 0 and 11 - 1.
    auto conv = make_conv(2, 3, true, 1, {1, 2, 3, 4, 5, 6, 0.5f, 0, -1}, 4);
    EXPECT_EQ(conv.get_in_channels(), 2);
    EXPECT_EQ(conv.get_out_channels(), 3);
    Eigen::MatrixXf x = Eigen::MatrixXf::Ones(2, 1);
    conv.process_(x, 1);
    EXPECT_EQ(Eigen::Vector3f(conv.GetOutput().col(0)), Eigen::Vector3f(3.5f, 7.0f, 10.0f));
}

TEST(PointwiseConvolution, GroupsAreBlockDiagonal)
{
    // Each group maps two inputs to one output, so the four weights fill two 1x2 blocks and the
    // cross entries are zero.
    auto conv = make_conv(4, 2, false, 2, {1, 2, 3, 4}, 4);
    Eigen::MatrixXf x = Eigen::MatrixXf::Identity(4, 4);
    conv.process_(x, 4);
    Eigen::MatrixXf expected(2, 4);
    expected << 1, 2, 0, 0, //
        0, 0, 3, 4;
    EXPECT_EQ(conv.GetOutput(), expected);
}

TEST(PointwiseConvolution, DepthwiseScalesEachChannel)
{
    // One factor per channel, then one bias per channel: channel 1 gives -1 * 3 + 20 = 17 and -1 *
    // 4 + 20 = 16.
    auto conv = make_conv(3, 3, true, 3, {2, -1, 0.5f, 10, 20, 30}, 2);
    Eigen::MatrixXf x(3, 2);
    x << 1, 2, //
        3, 4,  //
        5, 6;
    conv.process_(x, 2);
    Eigen::MatrixXf expected(3, 2);
    expected << 12, 14, //
        17, 16,         //
        32.5f, 33;
    EXPECT_EQ(conv.GetOutput(), expected);

    auto single = make_conv(1, 1, false, 1, {3}, 1);
    Eigen::MatrixXf one = Eigen::MatrixXf::Constant(1, 1, 2.0f);
    single.process_(one, 1);
    EXPECT_EQ(single.GetOutput()(0, 0), 6.0f);
}

TEST(PointwiseConvolution, ReadsViewsInPlaceAndLeavesLaterColumns)
{
    auto conv = make_conv(2, 1, false, 1, {1, 10}, 4);
    Eigen::MatrixXf tall(5, 4); // only the first two rows are the input
    tall << 1, 2, 3, 4, //
        5, 6, 7, 8,     //
        100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100;
    // The view's columns lie five floats apart, not two, so reading it as packed data would pull
    // in the 100s. The first output is 1 + 10 * 5 = 51.
    conv.process_(tall.topRows(2), 4);
    EXPECT_EQ(Eigen::RowVector4f(conv.GetOutput().row(0)), Eigen::RowVector4f(51, 62, 73, 84));

    // The view starts at the third column and just one frame is processed: column 0 becomes 3 + 10
    // * 7 = 73, and the other three keep the values of the previous call.
    conv.process_(tall.topRows(2).rightCols(2), 1);
    EXPECT_EQ(Eigen::RowVector4f(conv.GetOutput().row(0)), Eigen::RowVector4f(73, 62, 73, 84));

    // A block larger than announced is still computed in full.
    Eigen::MatrixXf wide = Eigen::MatrixXf::Ones(2, 9);
    conv.process_(wide, 9);
    // Asserted first, because the output must have grown from 4 columns to 9 before its values
    // mean anything.
    ASSERT_EQ(conv.GetOutput().cols(), 9);
    EXPECT_TRUE((conv.GetOutput().array() == 11.0f).all());
}

// A WaveNet layer with a bottleneck of 0 has such convolutions: they read only their bias.
TEST(PointwiseConvolution, WithoutInputsOrOutputsReadsOnlyItsBias)
{
    Eigen::MatrixXf none(0, 3);
    // Zero inputs divide evenly by two groups, so this size is accepted, and the two values given
    // are the biases.
    auto noInputs = make_conv(0, 2, true, 2, {0.5f, -1.0f}, 3);
    noInputs.process_(none, 3);
    EXPECT_EQ(noInputs.GetOutput(), (Eigen::MatrixXf(2, 3) << 0.5f, 0.5f, 0.5f, -1, -1, -1).finished());

    // Without outputs there is no bias to read either, so an empty weight list must be enough.
    auto noOutputs = make_conv(4, 0, true, 1, {}, 3);
    noOutputs.process_(Eigen::MatrixXf::Ones(4, 3), 3);
    EXPECT_EQ(noOutputs.GetOutput().rows(), 0);
}

TEST(PointwiseConvolution, RefusesSizesThatCannotBeComputed)
{
    EXPECT_EQ(construction_failure<std::runtime_error>(3, 2, 2), "in_channels (3) must be divisible by numGroups (2)");
    EXPECT_EQ(construction_failure<std::runtime_error>(4, 3, 2), "out_channels (3) must be divisible by numGroups (2)");
    // The first entry spells out the tuple type and the braced ones after it take that type.
    for (auto [in, out, groups] : {std::tuple{2, -1, 1}, {-1, 2, 1}, {2, 2, 0}, {2, 2, -1}})
    {
        const auto failure = construction_failure<std::invalid_argument>(in, out, groups);
        EXPECT_NE(failure, "<no exception>") << in << " " << out << " " << groups;
        EXPECT_NE(failure, "<other exception>") << in << " " << out << " " << groups;
    }
}

TEST(PointwiseConvolution, ProcessingAllocatesNothing)
{
    // The general form needs 8 * 16 / 2 = 64 weights plus 16 biases, the depthwise one 8 factors
    // plus 8 biases.
    auto general = make_conv(8, 16, true, 2, std::vector<float>(8 * 16 / 2 + 16, 0.25f), 512);
    auto depthwise = make_conv(8, 8, true, 8, std::vector<float>(16, 0.5f), 512);
    // Twelve rows make both eight-row views strided, and the lower one also starts at row 4
    // instead of at the start of a column.
    Eigen::MatrixXf x = Eigen::MatrixXf::Random(12, 512);
    morvek::test::RealtimeGuard guard;
    general.process_(x.topRows(8), 512);
    general.process_(x.topRows(8), 100);
    depthwise.process_(x.bottomRows(8), 512);
    EXPECT_EQ(guard.counts().total(), 0) << guard.counts().describe();
}

TEST(PointwiseConvolution, WideProductsAreExactAndAllocateNothing)
{
    // Wide enough that a plain product would allocate its packing workspace; a strided view as input.
    for (const int width : {96, 256})
    {
        std::vector<float> weights(static_cast<std::size_t>(width) * width + width);
        // The index is cast to int before 6 is subtracted, as an unsigned value would wrap for
        // remainders below 6. The weights run from -6/64 to 6/64, all exact in a float.
        for (std::size_t i = 0; i < weights.size(); ++i)
            weights[i] = static_cast<float>(static_cast<int>(i % 13) - 6) / 64.0f;
        for (const int block : {64, 4096})
        {
            auto conv = make_conv(width, width, true, 1, weights, block);
            Eigen::MatrixXf x = Eigen::MatrixXf::Random(width + 3, block);
            // Filled entry by entry because the list runs row by row, while Eigen stores a matrix
            // by columns unless told otherwise.
            Eigen::MatrixXf w(width, width);
            for (int r = 0; r < width; ++r)
                for (int c = 0; c < width; ++c)
                    w(r, c) = weights[static_cast<std::size_t>(r) * width + c];
            const Eigen::Map<const Eigen::VectorXf> bias(weights.data() + static_cast<std::size_t>(width) * width, width);
            // lazyProduct works out each coefficient directly, without the packed kernel of a
            // plain wide product, so it serves as an independent reference. It is finished before
            // the guard starts counting.
            const Eigen::MatrixXf expected = (w.lazyProduct(x.topRows(width))).colwise() + bias;
            morvek::test::RealtimeGuard guard;
            conv.process_(x.topRows(width), block);
            conv.process_(x.topRows(width), block / 2);
            // Read before any expectation runs, so nothing the test framework allocates can enter
            // the count.
            const auto counts = guard.counts();
            EXPECT_EQ(counts.total(), 0) << width << " x " << block << ": " << counts.describe();
            // The previous call covered half a block, so a full one is run again before the whole
            // output is compared.
            conv.process_(x.topRows(width), block);
            EXPECT_TRUE(conv.GetOutput().isApprox(expected, 1e-5f)) << width << " x " << block;
        }
    }
}
