#pragma once

// Runs a mono model the way a host does: one buffer cut into blocks of changing sizes.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "dsp.h"

namespace morvek::test
{
// Runs the model over `input` in blocks of the given sizes, repeated in turn, and returns the
// output.
inline std::vector<double> runBlocks(neural::DSP& model, const std::vector<double>& input,
                                     const std::vector<int>& blockSizes)
{
    std::vector<double> in = input;
    std::vector<double> out(input.size(), 0.0);
    std::size_t position = 0;
    for (std::size_t k = 0; position < in.size(); ++k)
    {
        const int n = static_cast<int>(
            std::min<std::size_t>(static_cast<std::size_t>(blockSizes[k % blockSizes.size()]), in.size() - position));
        double* inputs[] = {in.data() + position};
        double* outputs[] = {out.data() + position};
        model.process(inputs, outputs, n);
        position += static_cast<std::size_t>(n);
    }
    return out;
}
} // namespace morvek::test
