#pragma once

// Element-wise nonlinearities of the neural layers, their description as read from a model file,
// and the registry of shared parameter-free instances. All arithmetic is single precision; in every
// matrix a row is a channel and a column is a frame.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

namespace neural::activations
{
enum class ActivationType : std::int32_t
{
    Tanh = 0,
    Hardtanh = 1,
    Fasttanh = 2,
    ReLU = 3,
    LeakyReLU = 4,
    PReLU = 5,
    Sigmoid = 6,
    SiLU = 7,
    Hardswish = 8,
    LeakyHardtanh = 9,
    Softsign = 10,
};

// One activation description, as parsed from a model file.
struct ActivationConfig
{
    ActivationType type = ActivationType::Tanh;
    std::optional<float> negative_slope;
    std::optional<std::vector<float>> negative_slopes;
    std::optional<float> min_val;
    std::optional<float> max_val;
    std::optional<float> min_slope;
    std::optional<float> max_slope;

    // Accepts the string form ("Tanh") and the object form ({"type": "LeakyReLU", ...}).
    static ActivationConfig from_json(const nlohmann::json& j);
};

class Activation
{
public:
    virtual ~Activation() = default;

    virtual void apply(Eigen::MatrixXf& matrix) { apply(matrix.data(), static_cast<long>(matrix.size())); }
    // Both block forms treat the block as one contiguous run: give them whole columns only.
    virtual void apply(Eigen::Block<Eigen::MatrixXf, -1, -1, false> block)
    {
        apply(block.data(), static_cast<long>(block.rows() * block.cols()));
    }
    virtual void apply(Eigen::Block<Eigen::MatrixXf, -1, -1, true> block)
    {
        apply(block.data(), static_cast<long>(block.rows() * block.cols()));
    }
    virtual void apply(float* data, long size) = 0;

    // The shared singleton where the description has no parameters of its own, else a fresh instance.
    static std::shared_ptr<Activation> get_activation(const ActivationConfig& config);

    // Shared, non-owned instances by registry name; filled during static initialisation.
    static std::unordered_map<std::string, std::shared_ptr<Activation>> _activations;
};

class ActivationTanh : public Activation
{
public:
    using Activation::apply;
    void apply(float* data, long size) override;
};

class ActivationHardTanh : public Activation
{
public:
    using Activation::apply;
    void apply(float* data, long size) override;
};

// Rational approximation of tanh; odd, exact at 0, not clamped (tends to about 1.0081).
class ActivationFastTanh : public Activation
{
public:
    using Activation::apply;
    void apply(float* data, long size) override;
};

class ActivationReLU : public Activation
{
public:
    using Activation::apply;
    void apply(float* data, long size) override;
};

class ActivationLeakyReLU : public Activation
{
public:
    explicit ActivationLeakyReLU(float negative_slope);
    using Activation::apply;
    void apply(float* data, long size) override;

private:
    float negative_slope;
};

// One slope per channel. The array form cycles the slopes over the run; the matrix form indexes
// them by row.
class ActivationPReLU : public Activation
{
public:
    // Throws std::invalid_argument for an empty slope list.
    explicit ActivationPReLU(std::vector<float> negative_slopes);
    ~ActivationPReLU() override = default;
    using Activation::apply;
    void apply(Eigen::MatrixXf& matrix) override;
    // Columns of a matrix whose rows are channels: one slope per row, as in the matrix form (the
    // contiguous run the other kinds take would give a frame's rows the slopes of its position).
    void apply(Eigen::Block<Eigen::MatrixXf, -1, -1, false> block) override;
    void apply(Eigen::Block<Eigen::MatrixXf, -1, -1, true> block) override;
    void apply(float* data, long size) override;

private:
    std::vector<float> negative_slopes;
};

class ActivationSigmoid : public Activation
{
public:
    using Activation::apply;
    void apply(float* data, long size) override;
};

class ActivationSwish : public Activation
{
public:
    using Activation::apply;
    void apply(float* data, long size) override;
};

class ActivationHardSwish : public Activation
{
public:
    using Activation::apply;
    void apply(float* data, long size) override;
};

class ActivationLeakyHardTanh : public Activation
{
public:
    ActivationLeakyHardTanh(float min_val, float max_val, float min_slope, float max_slope);
    using Activation::apply;
    void apply(float* data, long size) override;

private:
    float min_val;
    float max_val;
    float min_slope;
    float max_slope;
};

class ActivationSoftsign : public Activation
{
public:
    using Activation::apply;
    void apply(float* data, long size) override;
};

// Wraps a static object in a shared pointer that never deletes it.
template <typename T>
std::shared_ptr<Activation> make_singleton_ptr(T& singleton)
{
    return std::shared_ptr<Activation>(&singleton, [](Activation*) {});
}
} // namespace neural::activations
