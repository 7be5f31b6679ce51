// One WaveNet layer, its FiLM stages and its gated and blended nonlinearities, against small cases
// computed by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "WaveNetBuilder.h"
#include "model.h"

using neural::FiLM;
using neural::activations::ActivationConfig;
using neural::wavenet::GatingMode;
using neural::wavenet::LayerParams;
using neural::wavenet::detail::Layer;
using nlohmann::json;

namespace
{
// A separate reference for the gate, so that expected values do not come from the library under
// test. For example, -0.2 gives about 0.450.
float sigmoid(float x) { return 1.0f / (std::exp(-x) + 1.0f); }

// A layer with one condition row, dilation 1, an active layer1x1 and no head1x1. Tests adjust
// single fields of the result, and must do so before building the Layer and counting its weights,
// since both take their shape from these values.
LayerParams layerParams(GatingMode mode, int channels, int bottleneck, int kernel_size, const json& activation,
                        const json& secondary = "Sigmoid")
{
    LayerParams p;
    p.condition_size = 1;
    p.channels = channels;
    p.bottleneck = bottleneck;
    p.kernel_size = kernel_size;
    p.dilation = 1;
    p.activation_config = ActivationConfig::from_json(activation);
    p.gating_mode = mode;
    p.layer1x1_params = {true, 1};
    // The fields are active, output channels and groups, in that order.
    p.head1x1_params = {false, channels, 1};
    p.secondary_activation_config = ActivationConfig::from_json(secondary);
    return p;
}

// set_weights_ receives an iterator but no end, so the count has to be right before it reads
// anything. The second check proves that the layer consumed exactly as many values as weight_count
// promised.
void loadWeights(Layer& layer, std::vector<float> weights, const LayerParams& params)
{
    ASSERT_EQ(static_cast<long long>(weights.size()), Layer::weight_count(params));
    auto it = weights.begin();
    layer.set_weights_(it);
    ASSERT_EQ(it, weights.end());
}

// Columns are frames and rows are channels, so this builds one channel over time.
Eigen::MatrixXf row(std::vector<float> values)
{
    Eigen::MatrixXf m(1, static_cast<long>(values.size()));
    for (std::size_t j = 0; j < values.size(); ++j)
        m(0, static_cast<long>(j)) = values[j];
    return m;
}

// Runs one block through a freshly sized layer.
void run(Layer& layer, const Eigen::MatrixXf& input, const Eigen::MatrixXf& condition)
{
    // The buffers must be sized before Process, here to exactly the block's frame count. Frames
    // before the block count as silence, so the first output has no contribution from older taps.
    layer.SetMaxBufferSize(static_cast<int>(input.cols()));
    layer.Process(input, condition, static_cast<int>(input.cols()));
}
} // namespace

TEST(WaveNetLayer, UngatedLayerFeedsItsActivatedSumToTheHeadAndAddsTheResidual)
{
    // conv taps (oldest, current) 0.5 and 2, bias 0.1; mixin 1; layer1x1 3 with bias 0.25.
    const auto p = layerParams(GatingMode::NONE, 1, 1, 2, {{"type", "LeakyReLU"}});
    // Six weights are read in the order in which the layer uses them: the two conv taps, the conv
    // bias, the mixin, then the layer1x1 weight and its bias.
    Layer layer(p);
    loadWeights(layer, {0.5f, 2.0f, 0.1f, 1.0f, 3.0f, 0.25f}, p);
    run(layer, row({1.0f, 2.0f}), row({0.5f, -5.0f}));

    // z0 = 2*1 + 0.1 + 0.5 = 2.6; z1 = 0.5*1 + 2*2 + 0.1 - 5 = -0.4, leaky: -0.004.
    const auto& head = layer.GetHeadContribution();
    EXPECT_NEAR(head(0, 0), 2.6f, 1e-6f);
    EXPECT_NEAR(head(0, 1), -0.004f, 1e-6f);
    const auto& out = layer.GetLayerOutput();
    // The input is added back to the 1x1 output: 1 + 7.8 + 0.25 = 9.05 in frame 0, and 2 - 0.012 +
    // 0.25 = 2.238 in frame 1.
    EXPECT_NEAR(out(0, 0), 1.0f + 3.0f * 2.6f + 0.25f, 1e-5f);
    EXPECT_NEAR(out(0, 1), 2.0f + 3.0f * -0.004f + 0.25f, 1e-5f);
}

TEST(WaveNetLayer, GatedAndBlendedLayersCombineTheTwoHalvesOfTheConvolution)
{
    // C = 1: conv and mixin have two output rows. conv rows (1, -2), bias (0.1, 0.3); mixin (0.2, 0.5).
    // Without layer1x1 the residual stream passes unchanged.
    const std::vector<float> weights = {1.0f, -2.0f, 0.1f, 0.3f, 0.2f, 0.5f};
    const Eigen::MatrixXf x = row({0.5f, -1.0f});
    const Eigen::MatrixXf u = row({1.0f, 2.0f});
    // The top row goes through the primary activation and the bottom row through the secondary
    // one, which yields the gate or blend factor.
    const float top[] = {0.5f + 0.1f + 0.2f, -1.0f + 0.1f + 0.4f}; // 0.8, -0.5
    const float bottom[] = {-1.0f + 0.3f + 0.5f, 2.0f + 0.3f + 1.0f}; // -0.2, 3.3

    struct Case
    {
        GatingMode mode;
        const char* secondary;
        float expected[2];
    };
    // Blending mixes g times the activated value with 1 - g times the raw one. In frame 1 g is
    // 3.3, outside 0 to 1, and the formula still holds: 3.3 * tanh(-0.5) + (1 - 3.3) * -0.5 is
    // about -0.375.
    const Case cases[] = {
        {GatingMode::GATED,
         "Sigmoid",
         {std::tanh(top[0]) * sigmoid(bottom[0]), std::tanh(top[1]) * sigmoid(bottom[1])}},
        // ReLU gives g = 0 in frame 0, so that frame keeps the raw sum.
        {GatingMode::BLENDED, "ReLU", {top[0], std::tanh(top[1]) * bottom[1] + (1.0f - bottom[1]) * top[1]}},
    };
    for (const auto& c : cases)
    {
        auto p = layerParams(c.mode, 1, 1, 1, "Tanh", c.secondary);
        // Switching layer1x1 off also removes its weight and bias, which leaves the six values
        // listed above: two conv weights, two biases and two mixin weights.
        p.layer1x1_params.active = false;
        Layer layer(p);
        loadWeights(layer, weights, p);
        run(layer, x, u);
        const auto& head = layer.GetHeadContribution();
        // The two convolution rows must have merged into one, the bottleneck width.
        ASSERT_EQ(head.rows(), 1);
        EXPECT_NEAR(head(0, 0), c.expected[0], 1e-6f) << static_cast<int>(c.mode);
        EXPECT_NEAR(head(0, 1), c.expected[1], 1e-6f) << static_cast<int>(c.mode);
        EXPECT_EQ(layer.GetLayerOutput().leftCols(2), x) << static_cast<int>(c.mode);
    }
}

TEST(WaveNetLayer, Head1x1ProjectsTheActivatedRowsIntoTheHead)
{
    auto p = layerParams(GatingMode::NONE, 1, 1, 1, "ReLU");
    // The head gets 2 rows although the layer has 1 channel, so its width comes from head1x1. The
    // activated value is 1.5 * 2 = 3, which gives 6.5 and -2.75.
    p.head1x1_params = {true, 2, 1};
    Layer layer(p);
    // conv 1.5 bias 0; mixin 0; layer1x1 1 bias 0; head1x1 rows (2, -1) bias (0.5, 0.25).
    loadWeights(layer, {1.5f, 0.0f, 0.0f, 1.0f, 0.0f, 2.0f, -1.0f, 0.5f, 0.25f}, p);
    run(layer, row({2.0f}), row({0.0f}));
    const auto& head = layer.GetHeadContribution();
    ASSERT_EQ(head.rows(), 2);
    EXPECT_FLOAT_EQ(head(0, 0), 2.0f * 3.0f + 0.5f);
    EXPECT_FLOAT_EQ(head(1, 0), -1.0f * 3.0f + 0.25f);
}

// Every modulation point in one scalar layer, each with its own weights: a stage applied in the
// wrong place, or weights read in the wrong order, changes both results.
TEST(WaveNetLayer, AppliesAllEightFilmStagesInTheirPlaces)
{
    auto p = layerParams(GatingMode::NONE, 1, 1, 1, "ReLU");
    p.head1x1_params = {true, 1, 1};
    // The order of this list matches the index k used for s, t and f below: 0 is the stage before
    // the convolution, 7 the one after head1x1. Each stage is active, without shift, in one group.
    for (auto* film : {&p.conv_pre_film_params, &p.conv_post_film_params, &p.input_mixin_pre_film_params,
                       &p.input_mixin_post_film_params, &p.activation_pre_film_params, &p.activation_post_film_params,
                       &p.layer1x1_post_film_params, &p.head1x1_post_film_params})
        *film = {true, false, 1};
    Layer layer(p);

    const float w = 1.5f, b = 0.1f, m = 0.7f, a = 0.9f, ab = 0.05f, h = -1.2f, hb = 0.3f;
    const float s[8] = {0.5f, -0.25f, 0.75f, 0.2f, -0.1f, 0.6f, 0.3f, -0.4f};
    const float t[8] = {1.0f, 1.1f, 0.9f, 1.2f, 0.8f, 1.3f, 0.7f, 1.4f};
    // The layer's own seven weights come first, then a projection weight and a bias for each FiLM
    // stage.
    std::vector<float> weights = {w, b, m, a, ab, h, hb};
    for (int k = 0; k < 8; ++k)
    {
        weights.push_back(s[k]);
        weights.push_back(t[k]);
    }
    loadWeights(layer, weights, p);

    const float x = 0.8f, u = 0.5f;
    run(layer, row({x}), row({u}));

    float f[8];
    // Each stage multiplies by its projected condition. With u = 0.5 the first factor is 0.5 * 0.5
    // + 1.0 = 1.25 and the second -0.25 * 0.5 + 1.1 = 0.975.
    for (int k = 0; k < 8; ++k)
        f[k] = s[k] * u + t[k];
    const float conv = (w * (x * f[0]) + b) * f[1];
    const float mix = m * (u * f[2]) * f[3];
    // The value entering ReLU is about 1.605. It has to stay positive if these numbers are
    // changed: a negative one would become zero and hide stages 0 to 5 from both results.
    const float activated = std::max(0.0f, (conv + mix) * f[4]) * f[5];
    const float residual = x + (a * activated + ab) * f[6];
    const float head = (h * activated + hb) * f[7];

    EXPECT_NEAR(layer.GetLayerOutput()(0, 0), residual, 1e-6f);
    EXPECT_NEAR(layer.GetHeadContribution()(0, 0), head, 1e-6f);
}

TEST(WaveNetLayer, Layer1x1PostFilmScalesTheResidualInEveryGatingMode)
{
    for (const GatingMode mode : {GatingMode::NONE, GatingMode::GATED, GatingMode::BLENDED})
    {
        const auto plainParams = layerParams(mode, 2, 2, 2, "Tanh");
        auto filmParams = plainParams;
        filmParams.layer1x1_post_film_params = {true, false, 1};
        Layer plain(plainParams);
        Layer filmed(filmParams);
        auto weights = wavenet_test::randomWeights(Layer::weight_count(plainParams), 11);
        loadWeights(plain, weights, plainParams);
        // The extra FiLM weights go after the shared ones. Zero projection weights cancel the
        // condition and leave the biases, so the scale is 0 * u + 2 = 2 in each frame.
        weights.insert(weights.end(), {0.0f, 0.0f, 2.0f, 2.0f}); // a constant scale of 2 on both rows
        loadWeights(filmed, weights, filmParams);

        Eigen::MatrixXf x = Eigen::MatrixXf::Random(2, 5);
        Eigen::MatrixXf u = Eigen::MatrixXf::Random(1, 5);
        run(plain, x, u);
        run(filmed, x, u);
        // Subtracting the input leaves only the layer1x1 part, the one thing the FiLM stage may
        // double. Comparing full outputs would mix in the unscaled residual.
        const Eigen::MatrixXf plainDelta = plain.GetLayerOutput() - x;
        const Eigen::MatrixXf filmDelta = filmed.GetLayerOutput() - x;
        EXPECT_TRUE(filmDelta.isApprox(2.0f * plainDelta, 1e-5f)) << static_cast<int>(mode);
        // Two zero deltas would also satisfy the comparison above, so the plain one must be
        // clearly nonzero.
        EXPECT_GT(plainDelta.norm(), 1e-3f);
    }
}

TEST(WaveNetLayer, RefusesInconsistentLayerShapes)
{
    struct Case
    {
        const char* name;
        void (*edit)(LayerParams&);
        std::string message;
    };
    const Case cases[] = {
        {"narrow bottleneck without layer1x1",
         [](LayerParams& p) {
             // Without layer1x1 nothing maps the bottleneck back to the 3 channels of the residual
             // stream, so the two widths have to agree.
             p.layer1x1_params.active = false;
             p.bottleneck = 2;
         },
         "When layer1x1.active is false, bottleneck (2) must equal channels (3)"},
        {"layer1x1 post FiLM without layer1x1",
         [](LayerParams& p) {
             // The bottleneck stays at 3, equal to the channels, so the width rule is met and the
             // FiLM rule is the one that refuses.
             p.layer1x1_params.active = false;
             p.layer1x1_post_film_params.active = true;
         },
         "layer1x1_post_film cannot be active when layer1x1 is not active"},
        {"head1x1 post FiLM without head1x1", [](LayerParams& p) { p.head1x1_post_film_params.active = true; },
         "Do not use post-head 1x1 FiLM if there is no head 1x1"},
    };
    for (const auto& c : cases)
    {
        auto p = layerParams(GatingMode::NONE, 3, 3, 2, "Tanh");
        c.edit(p);
        try
        {
            // The refusal comes from the constructor, before any weights are loaded or buffers
            // sized.
            Layer layer(p);
            ADD_FAILURE() << c.name << ": accepted";
        }
        catch (const std::invalid_argument& error)
        {
            EXPECT_EQ(std::string(error.what()), c.message) << c.name;
        }
    }
    EXPECT_THROW(neural::gating_activations::GatingActivation(nullptr, nullptr, 0), std::invalid_argument);
}

TEST(FiLMTest, ScalesOrScalesAndShiftsByTheProjectedCondition)
{
    const Eigen::MatrixXf condition = row({1.0f, -2.0f});
    Eigen::MatrixXf input(2, 2);
    // Filled row by row: channel 0 is (1, 2) over the two frames and channel 1 is (3, 4).
    input << 1.0f, 2.0f, 3.0f, 4.0f;

    // Without shift: projection rows (0.5, -1), bias (0.25, 2).
    FiLM scaling(1, 2, false, 1);
    std::vector<float> weights = {0.5f, -1.0f, 0.25f, 2.0f};
    auto it = weights.begin();
    scaling.set_weights_(it);
    scaling.SetMaxBufferSize(2);
    scaling.Process(input, condition, 2);
    Eigen::MatrixXf expected(2, 2);
    // The scales are 0.5 * u + 0.25 for channel 0, giving 0.75 and -0.75, and -1 * u + 2 for
    // channel 1, giving 1 and 4.
    expected << 1.0f * 0.75f, 2.0f * -0.75f, 3.0f * 1.0f, 4.0f * 4.0f;
    EXPECT_TRUE(scaling.GetOutput().isApprox(expected));

    // With shift the four projected rows split into scale (first two) and shift (last two).
    FiLM shifting(1, 2, true, 1);
    // Four projection weights, then four biases. The shift rows are 1 * u + 0, giving 1 and -2,
    // and 0 * u + 3, giving 3 in both frames.
    weights = {0.5f, -1.0f, 1.0f, 0.0f, 0.25f, 2.0f, 0.0f, 3.0f};
    // Assigning new contents may reallocate the vector, so the iterator has to be taken again.
    it = weights.begin();
    shifting.set_weights_(it);
    shifting.SetMaxBufferSize(2);
    // Modulate the top rows of a taller matrix in place; the row below stays.
    Eigen::MatrixXf tall(3, 2);
    tall.topRows(2) = input;
    tall.row(2) << 9.0f, 9.0f;
    // topRows is a view into the matrix and not a copy, so the results land in tall itself.
    shifting.Process_(tall.topRows(2), condition, 2);
    expected << 1.0f * 0.75f + 1.0f, 2.0f * -0.75f - 2.0f, 3.0f * 1.0f + 3.0f, 4.0f * 4.0f + 3.0f;
    EXPECT_TRUE(tall.topRows(2).isApprox(expected));
    // Compared exactly, because the row outside the view must not be written at all.
    EXPECT_EQ(tall(2, 0), 9.0f);
    EXPECT_EQ(tall(2, 1), 9.0f);
}
