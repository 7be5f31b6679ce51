#pragma once

// Runs a mono model the way a host does: one buffer cut into blocks of changing sizes.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "dsp.h"

namespace morvek::test
{
// Runs the model over `input` in blocks of the given sizes, repeated in turn, into `output` (as
// long as the input). Allocates nothing, so it can run inside a real-time guard.
inline void playBlocks(neural::DSP& model, std::vector<double>& input, std::vector<double>& output,
                       const std::vector<int>& blockSizes)
{
    std::size_t position = 0;
    for (std::size_t k = 0; position < input.size(); ++k)
    {
        const auto size = static_cast<std::size_t>(blockSizes[k % blockSizes.size()]);
        const int n = static_cast<int>(std::min(size, input.size() - position));
        double* inputs[] = {input.data() + position};
        double* outputs[] = {output.data() + position};
        model.process(inputs, outputs, n);
        position += static_cast<std::size_t>(n);
    }
}

// The same on a copy of `input`, returning the output.
inline std::vector<double> runBlocks(neural::DSP& model, const std::vector<double>& input,
                                     const std::vector<int>& blockSizes)
{
    std::vector<double> in = input;
    std::vector<double> out(input.size(), 0.0);
    playBlocks(model, in, out, blockSizes);
    return out;
}
} // namespace morvek::test
