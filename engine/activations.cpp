/*
 * Turns a JSON description of a nonlinearity into an object that applies it in place to a run of
 * floats. Parsing resolves the name to an enum value and keeps parameters only for the kinds that
 * take them; the factory then picks a shared registry instance or builds a new one. The arithmetic
 * sits in the array forms, which the base class's matrix and block forms call; PReLU overrides
 * those because its slope depends on the row. The registry is a mutable static, so replacing an
 * entry changes what later factory calls return for the kinds that read it.
 */
#include "activations.h"

#include <cmath>
#include <stdexcept>

namespace neural::activations
{
void ActivationTanh::apply(float* data, const long size)
{
    for (long i = 0; i < size; ++i)
        data[i] = tanhf(data[i]);
}

void ActivationHardTanh::apply(float* data, const long size)
{
    for (long i = 0; i < size; ++i)
    {
        // For NaN both comparisons below are false, so the last operand, x itself, is chosen.
        const float x = data[i];
        // Written so that NaN passes through unchanged.
        data[i] = x > 1.0f ? 1.0f : (x < -1.0f ? -1.0f : x);
    }
}

// At x = 1 the quotient is about 6.6255 / 8.6966 = 0.7618, against 0.7616 for the true tanh. Sign
// comes only from the trailing factor x of the numerator.
void ActivationFastTanh::apply(float* data, const long size)
{
    constexpr float a = 2.45550752f;
    constexpr float b = 0.893229842f;
    constexpr float c = 0.821226656f;
    constexpr float d = 2.44506645f;
    constexpr float e = 0.814642727f;
    for (long i = 0; i < size; ++i)
    {
        const float x = data[i];
        const float ax = std::fabs(x);
        const float x2 = x * x;
        const float numerator = ((c * ax + b) * x2 + (a * ax + a)) * x;
        // The first product is never negative, so the denominator is at least d and the division
        // cannot hit zero.
        const float denominator = std::fabs((x * e) * ax + x) * (x2 + d) + d;
        data[i] = numerator / denominator;
    }
}

// NaN fails the comparison and becomes 0 here, unlike in the leaky kinds, where the multiplication
// keeps it NaN.
void ActivationReLU::apply(float* data, const long size)
{
    for (long i = 0; i < size; ++i)
        data[i] = data[i] > 0.0f ? data[i] : 0.0f;
}

ActivationLeakyReLU::ActivationLeakyReLU(const float negative_slope)
    : negative_slope(negative_slope)
{
}

void ActivationLeakyReLU::apply(float* data, const long size)
{
    for (long i = 0; i < size; ++i)
        data[i] = data[i] > 0.0f ? data[i] : negative_slope * data[i];
}

// The parameter has the member's name and is already moved from when the body runs, hence the
// check through this->.
ActivationPReLU::ActivationPReLU(std::vector<float> negative_slopes)
    : negative_slopes(std::move(negative_slopes))
{
    // Every apply form divides the data among the slopes; none is undefined.
    if (this->negative_slopes.empty())
        throw std::invalid_argument("PReLU needs at least one negative slope");
}

namespace
{
// One slope per row (a channel); rows beyond the slope list wrap around instead of reading past it.
template <typename Columns>
void apply_per_row(Columns& columns, const std::vector<float>& slopes)
{
    // The PReLU constructor guarantees a non-empty list, which keeps the modulo below from
    // dividing by zero.
    const long slopeCount = static_cast<long>(slopes.size());
    for (long col = 0; col < columns.cols(); ++col)
        for (long row = 0; row < columns.rows(); ++row)
        {
            // A reference into the caller's storage, so the result is written in place. With 3
            // slopes, row 4 uses slope 4 % 3 = 1.
            float& x = columns(row, col);
            x = x > 0.0f ? x : slopes[static_cast<std::size_t>(row % slopeCount)] * x;
        }
}
} // namespace

void ActivationPReLU::apply(Eigen::MatrixXf& matrix) { apply_per_row(matrix, negative_slopes); }

// The block is passed by value but is only a view, so writes still reach the underlying matrix.
void ActivationPReLU::apply(Eigen::Block<Eigen::MatrixXf, -1, -1, false> block) { apply_per_row(block, negative_slopes); }

void ActivationPReLU::apply(Eigen::Block<Eigen::MatrixXf, -1, -1, true> block) { apply_per_row(block, negative_slopes); }

// Agrees with the matrix form only if the run starts at row 0 and the slope count divides the row
// count. With 2 slopes and 3 rows, row 0 of the second frame sits at i = 3 and gets slope 1, where
// the matrix form gives slope 0.
void ActivationPReLU::apply(float* data, const long size)
{
    const long slopeCount = static_cast<long>(negative_slopes.size());
    for (long i = 0; i < size; ++i)
    {
        const float slope = negative_slopes[static_cast<std::size_t>(i % slopeCount)];
        data[i] = data[i] > 0.0f ? data[i] : slope * data[i];
    }
}

void ActivationSigmoid::apply(float* data, const long size)
{
    for (long i = 0; i < size; ++i)
        data[i] = 1.0f / (expf(-data[i]) + 1.0f);
}

// For a strongly negative input such as -100, expf overflows to infinity, the sigmoid factor
// becomes 0 and so does the product.
void ActivationSwish::apply(float* data, const long size)
{
    for (long i = 0; i < size; ++i)
        data[i] = (1.0f / (expf(-data[i]) + 1.0f)) * data[i];
}

void ActivationHardSwish::apply(float* data, const long size)
{
    constexpr float oneSixth = 0.166666672f;
    for (long i = 0; i < size; ++i)
    {
        const float x = data[i];
        const float t = x + 3.0f;
        // Zero factor up to x = -3, and 6 from x = 3 on, where the result is x itself apart from
        // rounding. In between, x = 1 gives 4 * 1 / 6 = 0.667.
        const float clipped = t < 0.0f ? 0.0f : (t < 6.0f ? t : 6.0f);
        data[i] = (clipped * x) * oneSixth;
    }
}

ActivationLeakyHardTanh::ActivationLeakyHardTanh(const float min_val, const float max_val, const float min_slope,
                                                 const float max_slope)
    : min_val(min_val)
    , max_val(max_val)
    , min_slope(min_slope)
    , max_slope(max_slope)
{
}

// Slopes are measured from the bound, which keeps the curve continuous there: with bounds of -1
// and 1 and slopes of 0.01, x = 3 gives 2 * 0.01 + 1 = 1.02. Values within the bounds, and NaN,
// are not written at all.
void ActivationLeakyHardTanh::apply(float* data, const long size)
{
    for (long i = 0; i < size; ++i)
    {
        const float x = data[i];
        if (x < min_val)
            data[i] = (x - min_val) * min_slope + min_val;
        else if (x > max_val)
            data[i] = (x - max_val) * max_slope + max_val;
    }
}

void ActivationSoftsign::apply(float* data, const long size)
{
    for (long i = 0; i < size; ++i)
        data[i] = data[i] / (std::fabs(data[i]) + 1.0f);
}

namespace
{
constexpr float kDefaultSlope = 0.01f;

// The registry's deleters do nothing, so these objects must outlive every use of the pointers
// handed out for them.
ActivationTanh _TANH;
ActivationHardTanh _HARD_TANH;
ActivationFastTanh _FAST_TANH;
ActivationReLU _RELU;
ActivationLeakyReLU _LEAKY_RELU(kDefaultSlope);
ActivationSigmoid _SIGMOID;
ActivationSwish _SWISH;
ActivationHardSwish _HARD_SWISH;
ActivationLeakyHardTanh _LEAKY_HARD_TANH(-1.0f, 1.0f, kDefaultSlope, kDefaultSlope);
ActivationPReLU _PRELU(std::vector<float>{kDefaultSlope});
ActivationSoftsign _SOFTSIGN;
} // namespace

// Defined after the singletons in this unit, so they exist before the map points at them.
std::unordered_map<std::string, std::shared_ptr<Activation>> Activation::_activations = {
    {"Tanh", make_singleton_ptr(_TANH)},
    {"Hardtanh", make_singleton_ptr(_HARD_TANH)},
    {"Fasttanh", make_singleton_ptr(_FAST_TANH)},
    {"ReLU", make_singleton_ptr(_RELU)},
    {"LeakyReLU", make_singleton_ptr(_LEAKY_RELU)},
    {"Sigmoid", make_singleton_ptr(_SIGMOID)},
    {"SiLU", make_singleton_ptr(_SWISH)},
    {"Hardswish", make_singleton_ptr(_HARD_SWISH)},
    {"LeakyHardtanh", make_singleton_ptr(_LEAKY_HARD_TANH)},
    {"PReLU", make_singleton_ptr(_PRELU)},
    {"Softsign", make_singleton_ptr(_SOFTSIGN)},
};

namespace
{
const std::unordered_map<std::string, ActivationType>& activation_names()
{
    // Built on the first call, so lookups do not depend on static initialisation order. Matching
    // is case-sensitive; LeakyHardtanh is accepted in two spellings.
    static const std::unordered_map<std::string, ActivationType> names = {
        {"Tanh", ActivationType::Tanh},
        {"Hardtanh", ActivationType::Hardtanh},
        {"Fasttanh", ActivationType::Fasttanh},
        {"ReLU", ActivationType::ReLU},
        {"LeakyReLU", ActivationType::LeakyReLU},
        {"PReLU", ActivationType::PReLU},
        {"Sigmoid", ActivationType::Sigmoid},
        {"SiLU", ActivationType::SiLU},
        {"Hardswish", ActivationType::Hardswish},
        {"LeakyHardtanh", ActivationType::LeakyHardtanh},
        {"LeakyHardTanh", ActivationType::LeakyHardtanh},
        {"Softsign", ActivationType::Softsign},
    };
    return names;
}

ActivationType lookup_type(const std::string& name)
{
    const auto& names = activation_names();
    const auto found = names.find(name);
    if (found == names.end())
        throw std::runtime_error("Unknown activation type: " + name);
    return found->second;
}

// The fallback covers a missing key only; a key that is present but null raises the JSON library's
// type error.
float number_or(const nlohmann::json& j, const char* key, const float fallback)
{
    return j.contains(key) ? j.at(key).get<float>() : fallback;
}
} // namespace

ActivationConfig ActivationConfig::from_json(const nlohmann::json& j)
{
    ActivationConfig config;
    if (j.is_string())
    {
        // The string form leaves every optional empty, so the defaults are chosen later, in
        // get_activation.
        config.type = lookup_type(j.get<std::string>());
        return config;
    }
    if (!j.is_object())
        throw std::runtime_error("Invalid activation config: expected string or object");

    if (!j.contains("type"))
        throw std::runtime_error("Invalid activation config: object has no \"type\"");
    config.type = lookup_type(j.at("type").get<std::string>());

    switch (config.type)
    {
    // The object form always sets the slope, even to the default, so it leads to a fresh instance,
    // while the plain string leads to the shared one.
    case ActivationType::LeakyReLU:
        config.negative_slope = number_or(j, "negative_slope", kDefaultSlope);
        break;
    case ActivationType::LeakyHardtanh:
        config.min_val = number_or(j, "min_val", -1.0f);
        config.max_val = number_or(j, "max_val", 1.0f);
        config.min_slope = number_or(j, "min_slope", kDefaultSlope);
        config.max_slope = number_or(j, "max_slope", kDefaultSlope);
        break;
    // A single slope takes precedence when both keys are present. With neither, both optionals
    // stay empty and get_activation falls back to one default slope.
    case ActivationType::PReLU:
        if (j.contains("negative_slope"))
            config.negative_slope = j.at("negative_slope").get<float>();
        else if (j.contains("negative_slopes"))
        {
            config.negative_slopes = j.at("negative_slopes").get<std::vector<float>>();
            // An empty list leaves no slope for any channel.
            if (config.negative_slopes->empty())
                throw std::invalid_argument("PReLU \"negative_slopes\" must not be empty");
        }
        break;
    // Parameter keys given for the remaining kinds are ignored.
    default:
        break;
    }
    return config;
}

std::shared_ptr<Activation> Activation::get_activation(const ActivationConfig& config)
{
    switch (config.type)
    {
    case ActivationType::Tanh:
        return _activations.at("Tanh");
    case ActivationType::Hardtanh:
        return _activations.at("Hardtanh");
    case ActivationType::Fasttanh:
        return _activations.at("Fasttanh");
    case ActivationType::ReLU:
        return _activations.at("ReLU");
    case ActivationType::Sigmoid:
        return _activations.at("Sigmoid");
    case ActivationType::SiLU:
        return _activations.at("SiLU");
    case ActivationType::Hardswish:
        return _activations.at("Hardswish");
    case ActivationType::Softsign:
        return _activations.at("Softsign");
    case ActivationType::LeakyReLU:
        if (config.negative_slope)
            return std::make_shared<ActivationLeakyReLU>(*config.negative_slope);
        return _activations.at("LeakyReLU");
    // Always a new instance. The list is tested first, which matters only for a configuration
    // filled in by hand, since parsing sets at most one of the two.
    case ActivationType::PReLU:
        if (config.negative_slopes)
            return std::make_shared<ActivationPReLU>(*config.negative_slopes);
        if (config.negative_slope)
            return std::make_shared<ActivationPReLU>(std::vector<float>{*config.negative_slope});
        return std::make_shared<ActivationPReLU>(std::vector<float>{kDefaultSlope});
    case ActivationType::LeakyHardtanh:
        return std::make_shared<ActivationLeakyHardTanh>(config.min_val.value_or(-1.0f), config.max_val.value_or(1.0f),
                                                         config.min_slope.value_or(kDefaultSlope),
                                                         config.max_slope.value_or(kDefaultSlope));
    }
    // Reached only when the enum holds a value outside its enumerators, for example one cast from
    // an integer.
    throw std::runtime_error("Unknown activation type: " + std::to_string(static_cast<int>(config.type)));
}
} // namespace neural::activations
