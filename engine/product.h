#pragma once

// Matrix products on the audio path without allocation at any width. Eigen's general product packs
// its operands into a workspace that it allocates on the heap once the operands pass its stack
// limit (about 96 channels for a block of 512 frames); this keeps that workspace, sized for the
// largest block, beside the weights that use it.

#include <memory>

#include <Eigen/Dense>

namespace neural
{
class ProductWorkspace
{
public:
    using Result = Eigen::Ref<Eigen::MatrixXf, 0, Eigen::OuterStride<>>;
    using Operand = Eigen::Ref<const Eigen::MatrixXf, 0, Eigen::OuterStride<>>;

    ProductWorkspace();
    ~ProductWorkspace();
    // A copy starts without storage (the first products after it may allocate until reserve()).
    ProductWorkspace(const ProductWorkspace&);
    ProductWorkspace& operator=(const ProductWorkspace&);
    ProductWorkspace(ProductWorkspace&&) noexcept;
    ProductWorkspace& operator=(ProductWorkspace&&) noexcept;

    // Storage for products of a rows x depth matrix with blocks of up to max_cols columns.
    void reserve(Eigen::Index rows, Eigen::Index depth, Eigen::Index max_cols);
    // result += lhs * rhs (or result = lhs * rhs without `accumulate`); allocates nothing for shapes
    // within the reserved ones.
    void multiply(Result result, const Eigen::MatrixXf& lhs, const Operand& rhs, bool accumulate);

private:
    struct Storage;
    std::unique_ptr<Storage> storage;
};
} // namespace neural
