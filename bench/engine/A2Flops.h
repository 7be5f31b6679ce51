#pragma once

// Floating-point operations per frame of the capture-shaped network, as its kernels compute it:
// two per multiply-add of every layer's dilated convolution and input mixin, of the residual 1x1
// of every layer but the last (whose output feeds nothing and is not computed) and of the head,
// and one per multiply of the input's projection onto the channels. The fast-path and processor
// benchmarks share it, so their shares of the peak stay comparable.

#include "a2_fast.h"

namespace morvek_bench
{
inline double a2FlopsPerFrame(int channels)
{
    namespace a2 = neural::wavenet::a2_fast;
    double macs = 0.0;
    for (int k : a2::kKernelSizes)
        macs += static_cast<double>(k) * channels * channels + channels;
    macs += static_cast<double>(a2::kLayerCount - 1) * channels * channels;
    macs += static_cast<double>(a2::kHeadKernelSize) * channels;
    return 2.0 * macs + channels;
}
} // namespace morvek_bench
