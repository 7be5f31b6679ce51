// The LSTM architecture: weight order, recurrence, the head, refused configurations and real time.
#include "model_file.h"

#include "RealtimeGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

using engine_test::load;
using nlohmann::json;

namespace
{
// input_size and in_channels are separate arguments so that a test can make them disagree; the
// loader has to refuse that.
json lstmConfig(int layers, int inputSize, int hidden, int in = 1, int out = 1)
{
    return {{"num_layers", layers}, {"input_size", inputSize}, {"hidden_size", hidden}, {"in_channels", in}, {"out_channels", out}};
}

// Must match what the ReferenceLSTM constructor takes. One layer with one input, one hidden unit
// and one output: 4*1*(1+1) = 8 weights, 6 for biases and initial state, 2 for the head, 16 in
// all.
std::size_t lstmWeightCount(int layers, int inputSize, int hidden, int out)
{
    std::size_t total = 0;
    for (int l = 0; l < layers; ++l)
    {
        // Layers after the first are fed by the hidden state below them, so their input width is
        // the hidden size.
        const int I = l == 0 ? inputSize : hidden;
        // The 6 * hidden are 4 biases per unit plus one initial hidden and one initial cell value.
        total += static_cast<std::size_t>(4 * hidden * (I + hidden) + 6 * hidden);
    }
    return total + static_cast<std::size_t>(out * (hidden + 1));
}

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// Independent double-precision evaluation of the stack, read straight from the flat weight list.
struct ReferenceLSTM
{
    // W and b stay as loaded, while h and c are the running state that step() overwrites.
    struct Layer
    {
        int I, H;
        // W is stored row by row, with 4 * H rows of I + H columns. b has 4 * H entries; h and c
        // have H each.
        std::vector<double> W, b, h, c;
    };
    std::vector<Layer> layers;
    int out, hidden;
    std::vector<double> headW, headB;

    ReferenceLSTM(int numLayers, int inputSize, int H, int outChannels, const std::vector<float>& w)
        : out(outChannels)
        , hidden(H)
    {
        std::size_t i = 0;
        // Copies the next n values and advances the cursor, so the order of the calls below is the
        // file order. It does no bounds check: the list must hold at least the count given by
        // lstmWeightCount.
        auto take = [&](std::size_t n) {
            std::vector<double> v(w.begin() + static_cast<long>(i), w.begin() + static_cast<long>(i + n));
            i += n;
            return v;
        };
        for (int l = 0; l < numLayers; ++l)
        {
            const int I = l == 0 ? inputSize : H;
            Layer layer{I, H, {}, {}, {}, {}};
            layer.W = take(static_cast<std::size_t>(4 * H * (I + H)));
            layer.b = take(static_cast<std::size_t>(4 * H));
            // The state starts from values stored in the file, not from zero, hidden before cell.
            layer.h = take(static_cast<std::size_t>(H));
            layer.c = take(static_cast<std::size_t>(H));
            layers.push_back(layer);
        }
        // All head weights for all outputs come first, then all head biases.
        headW = take(static_cast<std::size_t>(outChannels * H));
        headB = take(static_cast<std::size_t>(outChannels));
    }

    // Advances the stack by one frame. The state persists between calls, so one object must be fed
    // every frame in order, starting at frame 0.
    std::vector<double> step(std::vector<double> x)
    {
        // Taken by reference, as the new state has to survive into the next call.
        for (auto& L : layers)
        {
            // The layer's input followed by its own hidden state of the previous frame, matching
            // the columns of W.
            std::vector<double> z = x;
            z.insert(z.end(), L.h.begin(), L.h.end());
            // Holds four groups of H sums: input gate at 0, forget gate at H, candidate at 2H,
            // output gate at 3H. All are computed before h and c change, so every gate sees the
            // previous hidden state.
            std::vector<double> g(static_cast<std::size_t>(4 * L.H));
            for (int r = 0; r < 4 * L.H; ++r)
            {
                g[r] = L.b[r];
                for (int col = 0; col < L.I + L.H; ++col)
                    g[r] += L.W[static_cast<std::size_t>(r * (L.I + L.H) + col)] * z[col];
            }
            for (int k = 0; k < L.H; ++k)
                L.c[k] = sigmoid(g[L.H + k]) * L.c[k] + sigmoid(g[k]) * std::tanh(g[2 * L.H + k]);
            // Runs after the cell update because the hidden state is taken from the new cell
            // value.
            for (int k = 0; k < L.H; ++k)
                L.h[k] = sigmoid(g[3 * L.H + k]) * std::tanh(L.c[k]);
            // The new hidden state is the input of the next layer in this same frame, without
            // delay.
            x = L.h;
        }
        // x now holds the hidden state of the top layer, which is what the head weighs. This
        // relies on there being at least one layer.
        std::vector<double> y(static_cast<std::size_t>(out));
        for (int o = 0; o < out; ++o)
        {
            y[o] = headB[o];
            for (int k = 0; k < hidden; ++k)
                y[o] += headW[static_cast<std::size_t>(o * hidden + k)] * x[k];
        }
        return y;
    }
};
} // namespace

TEST(LSTMArchitecture, TwoStepsOfOneCellByHand)
{
    // Gate rows (input, forget, candidate, output) as [w_x, w_h]; then biases, h0, c0, head.
    const std::vector<float> w = {0.5f, -0.3f, 0.2f, 0.4f, -0.7f, 0.1f, 0.3f, 0.6f, // gate weights
                                  0.1f, -0.2f, 0.05f, 0.0f,                         // gate biases
                                  0.2f,                                             // initial hidden
                                  -0.1f,                                            // initial cell
                                  1.5f,                                             // head weight
                                  0.25f};                                           // head bias
    // All 16 weights differ, apart from their signs no two are interchangeable, and the initial
    // state is not zero, so a mixed-up order shows in the result.
    auto model = load("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 1}}, w);

    // Frame 0, x = 0.8, h = 0.2, c = -0.1:
    //   i = s(0.5*0.8 - 0.3*0.2 + 0.1) = s(0.44), f = s(0.2*0.8 + 0.4*0.2 - 0.2) = s(0.04)
    //   g = tanh(-0.7*0.8 + 0.1*0.2 + 0.05) = tanh(-0.49), o = s(0.3*0.8 + 0.6*0.2) = s(0.36)
    const double c1 = sigmoid(0.04) * -0.1 + sigmoid(0.44) * std::tanh(-0.49);
    // c1 is about -0.33 and h1 about -0.19, so the first output, 1.5 * h1 + 0.25, is about -0.03.
    const double h1 = sigmoid(0.36) * std::tanh(c1);
    // Frame 1, x = -0.4, recurrent h1.
    const double i2 = sigmoid(0.5 * -0.4 - 0.3 * h1 + 0.1);
    const double f2 = sigmoid(0.2 * -0.4 + 0.4 * h1 - 0.2);
    const double g2 = std::tanh(-0.7 * -0.4 + 0.1 * h1 + 0.05);
    const double o2 = sigmoid(0.3 * -0.4 + 0.6 * h1);
    // Uses c1 and h1, so the second frame is right only if the first one left its state behind.
    const double c2 = f2 * c1 + i2 * g2;
    const double h2 = o2 * std::tanh(c2);

    std::vector<double> in = {0.8, -0.4}, out(2);
    double* inputs[] = {in.data()};
    double* outputs[] = {out.data()};
    // Both frames go through in one call; the expected values assume that frame 0 starts from the
    // stored state 0.2 and -0.1.
    model->process(inputs, outputs, 2);
    EXPECT_NEAR(out[0], 1.5 * h1 + 0.25, 1e-6);
    EXPECT_NEAR(out[1], 1.5 * h2 + 0.25, 1e-6);
}

TEST(LSTMArchitecture, StackedMultiChannelModelMatchesAReference)
{
    // Inputs and hidden units differ in number, so the two layers have rows of different width, 2
    // + 3 = 5 and 3 + 3 = 6, and swapped dimensions would show.
    const int layers = 2, inputs = 2, hidden = 3, outputs = 2;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-0.6f, 0.6f);
    std::vector<float> w(lstmWeightCount(layers, inputs, hidden, outputs));
    for (auto& v : w)
        v = dist(rng);
    auto model = load("LSTM", lstmConfig(layers, inputs, hidden, inputs, outputs), w);
    ReferenceLSTM reference(layers, inputs, hidden, outputs, w);

    std::vector<std::vector<double>> x(2, std::vector<double>(300));
    for (auto& channel : x)
        for (auto& v : channel)
            v = dist(rng) * 2.0;
    // Block sizes must not matter, since the state is carried across calls. The reference below
    // always goes frame by frame.
    const auto y = engine_test::run(*model, x, outputs, {1, 7, 64});
    for (std::size_t t = 0; t < 300; ++t)
    {
        const auto expected = reference.step({x[0][t], x[1][t]});
        // Stops at the first differing frame: an error in the state would carry on into the frames
        // after it.
        ASSERT_NEAR(y[0][t], expected[0], 1e-5) << "frame " << t;
        ASSERT_NEAR(y[1][t], expected[1], 1e-5) << "frame " << t;
    }
}

TEST(LSTMArchitecture, CommonWidthsMatchTheReference)
{
    // One input and 16 or 32 hidden units take a fixed-size path. A strong drive (first-layer input
    // weights and all gate biases scaled up) pushes gates deep into saturation, where approximations
    // of the nonlinearities go wrong first; the recurrent weights stay small, so the stack is not
    // chaotic and single precision can follow the double-precision reference.
    struct Case
    {
        int layers, hidden, outputs;
        float drive;
    };
    for (const Case& c : {Case{1, 16, 1, 1.0f}, Case{1, 32, 1, 1.0f}, Case{1, 16, 1, 30.0f}, Case{1, 32, 1, 30.0f},
                          Case{2, 16, 2, 6.0f}, Case{3, 32, 3, 6.0f}})
    {
        SCOPED_TRACE(testing::Message() << c.layers << " x " << c.hidden << " -> " << c.outputs << ", drive " << c.drive);
        const int H = c.hidden;
        // The seed leaves out the drive, so the cases with drive 1 and 30 of the same shape start
        // from identical weights and differ only in the scaling.
        std::mt19937 rng(static_cast<unsigned>(c.layers * 100 + H));
        std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
        std::vector<float> w(lstmWeightCount(c.layers, 1, H, c.outputs));
        for (auto& v : w)
            v = dist(rng);
        // Walks the flat list in the order of the reference constructor; a change of layout has to
        // be made in both.
        std::size_t at = 0;
        for (int l = 0; l < c.layers; ++l)
        {
            const int I = l == 0 ? 1 : H;
            // Each row has I + H columns, and with one input column 0 is the input weight. For 16
            // units these lie at 0, 17, 34 and so on; the recurrent columns between them are left
            // alone.
            for (int row = 0; row < 4 * H; ++row)
                if (l == 0)
                    w[at + static_cast<std::size_t>(row * (I + H))] *= c.drive;
            // Moves to the biases. Multiplied by 30 they reach up to 9 in size, as do the input
            // weights.
            at += static_cast<std::size_t>(4 * H * (I + H));
            for (int row = 0; row < 4 * H; ++row)
                w[at++] *= c.drive;
            // Leaves the initial hidden and cell values unscaled and lands on the next layer, or
            // on the head after the last one.
            at += static_cast<std::size_t>(2 * H);
        }
        auto model = load("LSTM", lstmConfig(c.layers, 1, H, 1, c.outputs), w);
        ReferenceLSTM reference(c.layers, 1, H, c.outputs, w);

        std::uniform_real_distribution<double> signal(-1.5, 1.5);
        std::vector<std::vector<double>> x(1, std::vector<double>(400));
        for (auto& v : x[0])
            v = signal(rng);
        const auto y = engine_test::run(*model, x, c.outputs, {1, 5, 128, 33});
        for (std::size_t t = 0; t < x[0].size(); ++t)
        {
            // Called exactly once per frame, outside the loop over outputs, because each call
            // moves the reference's state forward.
            const auto expected = reference.step({x[0][t]});
            for (int o = 0; o < c.outputs; ++o)
                ASSERT_NEAR(y[static_cast<std::size_t>(o)][t], expected[static_cast<std::size_t>(o)], 2e-6)
                    << "frame " << t << ", output " << o;
        }
    }
}

TEST(LSTMArchitecture, WeightCountShortIsRefusedLongIsIgnored)
{
    const json config = {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 1}};
    // Checks the helper itself first, since the sizes 15, 16 and 17 below mean nothing if its
    // count is off.
    ASSERT_EQ(lstmWeightCount(1, 1, 1, 1), 16u);
    EXPECT_NO_THROW(load("LSTM", config, std::vector<float>(16, 0.1f)));
    // Unlike ConvNet and Linear, this architecture accepts a surplus value.
    EXPECT_NO_THROW(load("LSTM", config, std::vector<float>(17, 0.1f)));
    EXPECT_THROW(load("LSTM", config, std::vector<float>(15, 0.1f)), std::runtime_error);
    EXPECT_THROW(load("LSTM", lstmConfig(3, 1, 32), {}), std::runtime_error);
    // Sizes whose count would not fit any list are refused as too short, not allocated.
    EXPECT_THROW(load("LSTM", lstmConfig(1000000, 1, 2000000000), {}), std::runtime_error);
}

TEST(LSTMArchitecture, ZeroWeightsGiveTheHeadBias)
{
    std::vector<float> w(lstmWeightCount(1, 1, 4, 1), 0.0f);
    // With a single output the head bias is the last value of the list.
    w.back() = 0.75f;
    auto model = load("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", 4}}, w);
    const auto y = engine_test::run(*model, {{1.0, -3.0, 0.5, 10.0}}, 1, {4});
    // The head weights are zero, so the input cannot reach the output, and 0.75 is exact in
    // binary, which allows an exact comparison.
    EXPECT_EQ(y[0], std::vector<double>(4, 0.75));
}

TEST(LSTMArchitecture, NoLayersPassesSharedChannelsThrough)
{
    // in 2, out 3: the head still reads out x (hidden + 1) values but is not used.
    auto model = load("LSTM", lstmConfig(0, 2, 1, 2, 3), std::vector<float>(6, 0.5f));
    // Two of the three outputs have an input of the same index and copy it; the third has none and
    // must be zero.
    const auto y = engine_test::run(*model, {{1.0, 2.0}, {3.0, 4.0}}, 3, {2});
    EXPECT_EQ(y[0], (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(y[1], (std::vector<double>{3.0, 4.0}));
    EXPECT_EQ(y[2], (std::vector<double>{0.0, 0.0}));
}

TEST(LSTMArchitecture, RefusesConfigurationsItCannotRun)
{
    // More than the largest configuration below needs, and surplus values are ignored, so no
    // refusal here can come from a short list.
    const std::vector<float> plenty(2000, 0.1f);
    // Input size other than the input channel count: each frame would write past the cell input.
    EXPECT_THROW(load("LSTM", lstmConfig(1, 1, 4, 2, 1), plenty), std::runtime_error);
    EXPECT_THROW(load("LSTM", lstmConfig(1, 3, 4, 1, 1), plenty), std::runtime_error);

    // Negative sizes raise std::invalid_argument, a different type from the mismatch above and the
    // zero channel counts below.
    for (const json& config : {lstmConfig(-1, 1, 4), lstmConfig(1, 1, -2), lstmConfig(1, -1, 4)})
        EXPECT_THROW(load("LSTM", config, plenty), std::invalid_argument) << config;
    // The second case sets input_size to 0 along with the input channels, so the two agree and the
    // mismatch check is not what refuses it.
    for (const json& config : {lstmConfig(1, 1, 4, 1, 0), lstmConfig(1, 0, 4, 0)})
    {
        // The text is compared because a size mismatch throws std::runtime_error as well.
        // ADD_FAILURE, unlike FAIL, lets the loop go on to the next case.
        try
        {
            load("LSTM", config, plenty);
            ADD_FAILURE() << "zero channels accepted: " << config;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "Channel counts must be positive") << config;
        }
    }
    for (const char* key : {"num_layers", "input_size", "hidden_size"})
    {
        json config = lstmConfig(1, 1, 4);
        config.erase(key);
        EXPECT_THROW(load("LSTM", config, plenty), json::out_of_range) << key;
    }
    // The string "1" is not converted to a number.
    EXPECT_THROW(load("LSTM", {{"num_layers", "1"}, {"input_size", 1}, {"hidden_size", 1}}, plenty), json::type_error);
}

TEST(LSTMArchitecture, PrewarmsHalfASecondOfItsOwnRate)
{
    const std::vector<float> w(lstmWeightCount(1, 1, 1, 1), 0.0f);
    // Half the rate, rounded down, but at least one frame: 3 Hz gives 1.5 and so 1, 4 Hz gives 2,
    // and a rate of -1 gives 1.
    for (auto [rate, frames] : {std::pair{48000.0, 24000}, {44100.0, 22050}, {3.0, 1}, {4.0, 2}, {-1.0, 1}})
        EXPECT_EQ(load("LSTM", lstmConfig(1, 1, 1), w, rate)->GetPrewarmSamples(), frames) << rate;

    json noRate = engine_test::modelFile("LSTM", lstmConfig(1, 1, 1), w);
    // A file without a rate behaves like the rate of -1 above and prewarms one frame.
    noRate.erase("sample_rate");
    EXPECT_EQ(neural::get_dsp(noRate)->GetPrewarmSamples(), 1);
}

TEST(LSTMArchitecture, ProcessingAllocatesNothing)
{
    // These are the two widths that take the fixed-size path when there is one input.
    for (int hidden : {16, 32})
    {
        auto model = load("LSTM", lstmConfig(2, 1, hidden), std::vector<float>(lstmWeightCount(2, 1, hidden, 1), 0.05f));
        model->Reset(48000.0, 512);
        std::vector<double> in(512, 0.3), out(512);
        double* inputs[] = {in.data()};
        double* outputs[] = {out.data()};
        // Starts after loading and Reset, so that only the two calls below are counted: a full
        // block and a shorter one.
        morvek::test::RealtimeGuard guard;
        model->process(inputs, outputs, 512);
        model->process(inputs, outputs, 100);
        EXPECT_EQ(guard.counts().total(), 0) << guard.counts().describe();
    }
}
