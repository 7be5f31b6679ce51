/*
 * Multiplies a matrix by a block of columns through Eigen's internal blocked kernel, using packing
 * buffers that reserve() allocates ahead of time and multiply() reuses. Tiny or empty shapes go
 * coefficient by coefficient, shapes that fit the reservation use the kept buffers, and the rest
 * fall back to Eigen's ordinary product.
 */
#include "product.h"

namespace neural
{
namespace
{
using Blocking = Eigen::internal::gemm_blocking_space<Eigen::ColMajor, float, float, Eigen::Dynamic, Eigen::Dynamic,
                                                      Eigen::Dynamic, 1, false>;
using Gemm = Eigen::internal::general_matrix_matrix_product<Eigen::Index, float, Eigen::ColMajor, false, float,
                                                            Eigen::ColMajor, false, Eigen::ColMajor, 1>;

// Below this sum of dimensions Eigen computes a product coefficient by coefficient, which needs no
// workspace and is faster for tiny shapes.
constexpr Eigen::Index kCoefficientProductLimit = 20;
} // namespace

struct ProductWorkspace::Storage
{
    Storage(const Eigen::Index rows, const Eigen::Index depth, const Eigen::Index max_cols)
        : rows(rows)
        , depth(depth)
        , max_cols(max_cols)
        , blocking(rows, max_cols, depth, 1, true)
    {
        // Allocates both packing buffers now; the kernel uses the buffers it finds in the blocking
        // object and would otherwise obtain its own during the product.
        blocking.allocateAll();
    }

    Eigen::Index rows;
    Eigen::Index depth;
    Eigen::Index max_cols;
    Blocking blocking;
};

ProductWorkspace::ProductWorkspace() = default;
ProductWorkspace::~ProductWorkspace() = default;
// The buffers are scratch memory that holds no results, so a copy loses nothing but the
// reservation.
ProductWorkspace::ProductWorkspace(const ProductWorkspace&) {}
ProductWorkspace& ProductWorkspace::operator=(const ProductWorkspace& other)
{
    if (this != &other)
        storage.reset();
    return *this;
}
ProductWorkspace::ProductWorkspace(ProductWorkspace&&) noexcept = default;
ProductWorkspace& ProductWorkspace::operator=(ProductWorkspace&&) noexcept = default;

void ProductWorkspace::reserve(const Eigen::Index rows, const Eigen::Index depth, const Eigen::Index max_cols)
{
    if (rows <= 0 || depth <= 0 || max_cols <= 0)
    {
        storage.reset();
        return;
    }
    // Any changed dimension, even a smaller max_cols, rebuilds the buffers.
    if (storage && storage->rows == rows && storage->depth == depth && storage->max_cols == max_cols)
        return;
    storage = std::make_unique<Storage>(rows, depth, max_cols);
}

void ProductWorkspace::multiply(Result result, const Eigen::MatrixXf& lhs, const Operand& rhs, const bool accumulate)
{
    const Eigen::Index rows = lhs.rows();
    const Eigen::Index depth = lhs.cols();
    const Eigen::Index cols = rhs.cols();
    if (rows + depth + cols < kCoefficientProductLimit || rows == 0 || depth == 0 || cols == 0)
    {
        if (accumulate)
            result.noalias() += lhs.lazyProduct(rhs);
        else
            result.noalias() = lhs.lazyProduct(rhs);
        return;
    }
    // Rows and depth must match exactly because the block sizes were derived from them, while
    // fewer columns still fit: a 64 x 64 reservation for 512 columns also serves a block of 100.
    if (!storage || storage->rows != rows || storage->depth != depth || storage->max_cols < cols)
    {
        // Outside what was reserved: Eigen's own product, which may allocate.
        if (accumulate)
            result.noalias() += lhs * rhs;
        else
            result.noalias() = lhs * rhs;
        return;
    }
    // The kernel only adds to its destination, so a plain assignment has to start from zero.
    if (!accumulate)
        result.setZero();
    Gemm::run(rows, cols, depth, lhs.data(), lhs.outerStride(), rhs.data(), rhs.outerStride(), result.data(), 1,
              result.outerStride(), 1.0f, storage->blocking, nullptr);
}
} // namespace neural
