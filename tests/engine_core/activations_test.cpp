// The eleven nonlinearities, their descriptions in a model file and the shared-instance rules.
#include "activations.h"

#include "RealtimeGuard.h"

#include <gtest/gtest.h>

#include "ThrownMessage.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace neural::activations;
using nlohmann::json;

namespace
{
// Parses the description, then asks for an instance, so a test using it covers both steps. The
// result may be shared with other callers.
std::shared_ptr<Activation> activation_for(const json& description)
{
    return Activation::get_activation(ActivationConfig::from_json(description));
}

// Works in place on its own copy of the values, so callers can pass literals and compare the
// returned list.
std::vector<float> apply_to(const json& description, std::vector<float> values)
{
    activation_for(description)->apply(values.data(), static_cast<long>(values.size()));
    return values;
}

std::string failure_of(const json& description)
{
    return morvek::test::thrownMessage([&] { ActivationConfig::from_json(description); });
}
} // namespace

TEST(ActivationDescription, ReadsEveryNameInBothForms)
{
    const std::vector<std::pair<const char*, ActivationType>> names = {
        {"Tanh", ActivationType::Tanh},           {"Hardtanh", ActivationType::Hardtanh},
        {"Fasttanh", ActivationType::Fasttanh},   {"ReLU", ActivationType::ReLU},
        {"LeakyReLU", ActivationType::LeakyReLU}, {"PReLU", ActivationType::PReLU},
        {"Sigmoid", ActivationType::Sigmoid},     {"SiLU", ActivationType::SiLU},
        {"Hardswish", ActivationType::Hardswish}, {"LeakyHardtanh", ActivationType::LeakyHardtanh},
        {"LeakyHardTanh", ActivationType::LeakyHardtanh}, {"Softsign", ActivationType::Softsign},
    };
    for (const auto& [name, type] : names)
    {
        // The bare string converts to json; the object carries the name under "type". Both
        // spellings of LeakyHardtanh must give the same type.
        EXPECT_EQ(ActivationConfig::from_json(name).type, type) << name;
        EXPECT_EQ(ActivationConfig::from_json({{"type", name}}).type, type) << name;
    }
    // Pins the last enumerator's number: eleven kinds counted from 0 end at 10, so inserting one
    // before it fails here.
    EXPECT_EQ(static_cast<int>(ActivationType::Softsign), 10);
}

TEST(ActivationDescription, RefusesUnknownNamesAndOtherJsonTypes)
{
    // Names are case-sensitive, and an empty string is treated as an unknown name, not as a
    // missing one.
    for (const char* name : {"Swish", "tanh", ""})
    {
        EXPECT_EQ(failure_of(name), std::string("Unknown activation type: ") + name);
        EXPECT_EQ(failure_of({{"type", name}}), std::string("Unknown activation type: ") + name);
    }
    for (const json& description : {json(1.5), json::array({"Tanh"}), json(nullptr), json(true)})
        EXPECT_EQ(failure_of(description), "Invalid activation config: expected string or object") << description;

    // Without a "type" key some exception must come out; the next two ask for json's own type
    // error. The slope "0.1" is a string and must not be converted to a number.
    EXPECT_THROW(ActivationConfig::from_json(json::object()), std::exception);
    EXPECT_THROW(ActivationConfig::from_json({{"type", 3}}), json::type_error);
    EXPECT_THROW(ActivationConfig::from_json({{"type", "LeakyReLU"}, {"negative_slope", "0.1"}}), json::type_error);
}

TEST(ActivationDescription, ObjectFormFillsParametersAndDefaults)
{
    // The object form fills in the default slope at parsing, while the bare name leaves it unset.
    const auto leaky = ActivationConfig::from_json({{"type", "LeakyReLU"}});
    EXPECT_EQ(leaky.negative_slope, 0.01f);
    EXPECT_FALSE(ActivationConfig::from_json("LeakyReLU").negative_slope.has_value());

    // One given value leaves the other three at their defaults, and the integer 2 is read as 2.0f.
    const auto knees = ActivationConfig::from_json({{"type", "LeakyHardtanh"}, {"max_val", 2}});
    EXPECT_EQ(knees.min_val, -1.0f);
    EXPECT_EQ(knees.max_val, 2.0f);
    EXPECT_EQ(knees.min_slope, 0.01f);
    EXPECT_EQ(knees.max_slope, 0.01f);

    // With both keys present the single slope wins and the list is dropped.
    const auto single = ActivationConfig::from_json({{"type", "PReLU"}, {"negative_slope", 0.2}, {"negative_slopes", {0.1, 0.3}}});
    EXPECT_EQ(single.negative_slope, 0.2f);
    EXPECT_FALSE(single.negative_slopes.has_value());

    // PReLU gets no slope at parsing; the 0.01 appears only in the built activation, where -2
    // becomes -0.02.
    const auto bare = ActivationConfig::from_json({{"type", "PReLU"}});
    EXPECT_FALSE(bare.negative_slope.has_value());
    EXPECT_FALSE(bare.negative_slopes.has_value());
    EXPECT_EQ(apply_to({{"type", "PReLU"}}, {-1.0f, -2.0f, 3.0f}), (std::vector<float>{-0.01f, -0.02f, 3.0f}));

    // Parameters of other kinds are ignored.
    EXPECT_FALSE(ActivationConfig::from_json({{"type", "Tanh"}, {"negative_slope", 0.5}}).negative_slope.has_value());
}

TEST(ActivationDescription, RefusesAPReLUWithoutSlopes)
{
    // An empty list would leave a channel with no slope to pick. Both ways in are covered: the
    // parser and the constructor called directly.
    EXPECT_THROW(ActivationConfig::from_json({{"type", "PReLU"}, {"negative_slopes", json::array()}}),
                 std::invalid_argument);
    EXPECT_THROW(ActivationPReLU(std::vector<float>{}), std::invalid_argument);
}

TEST(ActivationInstances, ParameterFreeDescriptionsShareOneInstance)
{
    for (const char* name : {"Tanh", "Hardtanh", "Fasttanh", "ReLU", "Sigmoid", "SiLU", "Hardswish", "Softsign", "LeakyReLU"})
    {
        const auto first = activation_for(name);
        // Compares pointers, not behaviour: equal means the very same object, which is also the
        // one in the registry.
        EXPECT_EQ(first, activation_for(name)) << name;
        EXPECT_EQ(first, Activation::_activations.at(name)) << name;
    }
    EXPECT_EQ(Activation::_activations.size(), 11u);

    // Descriptions with parameters of their own always get a fresh instance.
    for (const json& description : {json({{"type", "LeakyReLU"}}), json("PReLU"), json({{"type", "PReLU"}}),
                                     json("LeakyHardtanh"), json({{"type", "LeakyHardTanh"}})})
    {
        // instance stays alive during the comparison, so the second object cannot reuse its
        // address. The object form of LeakyReLU belongs here even without a slope, unlike its bare
        // name.
        const auto instance = activation_for(description);
        EXPECT_NE(instance, activation_for(description)) << description;
        for (const auto& [name, shared] : Activation::_activations)
            EXPECT_NE(instance, shared) << description << " handed out " << name;
    }
}

TEST(ActivationKinds, ComputeTheirFunctions)
{
    // The points lie on both sides of the knees at -3, -1, 0, 1 and 3, so the piecewise kinds are
    // tested in each branch.
    const std::vector<float> x = {-4.0f, -1.5f, -0.25f, 0.0f, 0.3f, 2.0f, 5.0f};
    struct Case
    {
        json description;
        float (*reference)(float);
    };
    // Expected values come from plain formulas. With the custom LeakyHardtanh, -4 gives -0.5 + 0.1
    // * -3.5 = -0.85 and 5 gives 2 + 0.5 * 3 = 3.5; Hardswish at 2 gives 2 * 5 / 6.
    const std::vector<Case> cases = {
        {"Tanh", [](float v) { return std::tanh(v); }},
        {"Hardtanh", [](float v) { return std::fmin(1.0f, std::fmax(-1.0f, v)); }},
        {"ReLU", [](float v) { return v > 0 ? v : 0.0f; }},
        {"LeakyReLU", [](float v) { return v > 0 ? v : 0.01f * v; }},
        {json({{"type", "LeakyReLU"}, {"negative_slope", 0.2}}), [](float v) { return v > 0 ? v : 0.2f * v; }},
        {"Sigmoid", [](float v) { return 1.0f / (1.0f + std::exp(-v)); }},
        {"SiLU", [](float v) { return v / (1.0f + std::exp(-v)); }},
        {"Hardswish", [](float v) { return v * std::fmin(6.0f, std::fmax(0.0f, v + 3.0f)) / 6.0f; }},
        {"LeakyHardtanh", [](float v) { return v < -1 ? -1 + 0.01f * (v + 1) : (v > 1 ? 1 + 0.01f * (v - 1) : v); }},
        {json({{"type", "LeakyHardtanh"}, {"min_val", -0.5}, {"max_val", 2}, {"min_slope", 0.1}, {"max_slope", 0.5}}),
         [](float v) { return v < -0.5f ? -0.5f + 0.1f * (v + 0.5f) : (v > 2 ? 2 + 0.5f * (v - 2) : v); }},
        {"Softsign", [](float v) { return v / (1.0f + std::fabs(v)); }},
    };
    for (const auto& c : cases)
    {
        const auto result = apply_to(c.description, x);
        for (std::size_t i = 0; i < x.size(); ++i)
            EXPECT_NEAR(result[i], c.reference(x[i]), 1e-6f) << c.description << " at " << x[i];
    }
}

TEST(ActivationKinds, FastTanhMatchesItsRationalApproximation)
{
    const auto result = apply_to("Fasttanh", {0.0f, 1.0f, -1.0f, 10.0f, -10.0f, 0.5f, -0.5f});
    EXPECT_EQ(result[0], 0.0f);
    EXPECT_NEAR(result[1], 0.761844f, 2e-6f);
    EXPECT_EQ(result[2], -result[1]);
    // Slightly above 1, a value tanh itself cannot reach, so code using this kind must not count
    // on a bound of 1.
    EXPECT_NEAR(result[3], 1.00033f, 1e-5f);
    EXPECT_EQ(result[4], -result[3]);
    EXPECT_EQ(result[6], -result[5]);
    EXPECT_NEAR(result[5], std::tanh(0.5f), 1e-3f);
    // Not clamped: tends to c / e.
    EXPECT_NEAR(apply_to("Fasttanh", {1e6f})[0], 0.821226656f / 0.814642727f, 1e-5f);
}

TEST(ActivationKinds, SpecialValues)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto relu = apply_to("ReLU", {-0.0f, nan});
    EXPECT_EQ(relu[0], 0.0f);
    // -0.0 equals 0.0 in the comparison above, so the sign bit is checked separately.
    EXPECT_FALSE(std::signbit(relu[0]));
    // NaN comes out as 0 here, whereas Hardtanh passes it on; rewriting either with min and max
    // can change that.
    EXPECT_EQ(relu[1], 0.0f);

    EXPECT_TRUE(std::isnan(apply_to("Hardtanh", {nan})[0]));
    EXPECT_EQ(apply_to("LeakyReLU", {0.0f})[0], 0.0f);

    for (float v : {-3.0f, -3.5f, -100.0f})
        EXPECT_EQ(apply_to("Hardswish", {v})[0], 0.0f) << v;
    for (float v : {3.0f, 4.5f, 100.0f})
        EXPECT_NEAR(apply_to("Hardswish", {v})[0], v, v * 1e-6f) << v;
}

TEST(ActivationKinds, PReLUSlopesFollowTheChannels)
{
    const json twoSlopes = {{"type", "PReLU"}, {"negative_slopes", {0.1, 0.2}}};
    // Element i takes slope i modulo 2, so the third value uses 0.1 again; positive values pass
    // unchanged.
    const auto array = apply_to(twoSlopes, {-1, -1, -1, 1});
    EXPECT_EQ(array, (std::vector<float>{-0.1f, -0.2f, -0.1f, 1.0f}));

    // Matrix form: one slope per row, whatever the column count.
    Eigen::MatrixXf m(2, 3);
    m << -1, -2, 3, //
        -1, -2, -3;
    activation_for(twoSlopes)->apply(m);
    Eigen::MatrixXf expected(2, 3);
    expected << -0.1f, -0.2f, 3.0f, //
        -0.2f, -0.4f, -0.6f;
    EXPECT_TRUE(m.isApprox(expected));

    // More rows than slopes: cycles through the slopes instead of reading past them.
    Eigen::MatrixXf tall = Eigen::MatrixXf::Constant(3, 1, -1.0f);
    activation_for(twoSlopes)->apply(tall);
    // Row 2 takes slope 2 modulo 2 = 0, hence 0.1.
    EXPECT_FLOAT_EQ(tall(2, 0), -0.1f);
}

TEST(ActivationKinds, ColumnBlockFormChangesOnlyItsColumns)
{
    Eigen::MatrixXf m = Eigen::MatrixXf::Constant(3, 5, -2.0f);
    // leftCols gives a view, so the change lands in m itself and the other three columns must keep
    // -2.
    activation_for("ReLU")->apply(m.leftCols(2));
    EXPECT_TRUE(m.leftCols(2).isZero());
    EXPECT_TRUE((m.rightCols(3).array() == -2.0f).all());

    Eigen::MatrixXf whole = Eigen::MatrixXf::Constant(2, 2, 0.5f);
    activation_for("Tanh")->apply(whole);
    // Exact equality: Tanh has to agree with std::tanh to the last bit here, so a faster
    // approximation would fail.
    EXPECT_TRUE((whole.array() == std::tanh(0.5f)).all());
}

TEST(ActivationKinds, ApplyingAllocatesNothing)
{
    std::vector<std::shared_ptr<Activation>> all;
    for (const json& d : {json("Tanh"), json("Hardtanh"), json("Fasttanh"), json("ReLU"), json("LeakyReLU"),
                          json("PReLU"), json("Sigmoid"), json("SiLU"), json("Hardswish"), json("LeakyHardtanh"),
                          json("Softsign")})
        all.push_back(activation_for(d));
    // The instances and the matrix are made before the guard starts, since building them
    // allocates.
    Eigen::MatrixXf m = Eigen::MatrixXf::Random(8, 64);

    morvek::test::RealtimeGuard guard;
    for (auto& activation : all)
    {
        activation->apply(m);
        activation->apply(m.leftCols(10));
        activation->apply(m.data(), 16);
    }
    EXPECT_EQ(guard.counts().total(), 0) << guard.counts().describe();
}
