#pragma once

// Shape checks shared by the convolution blocks: a model file must never size one so that taps read
// outside their matrices or a group split divides by zero.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace neural::conv_checks
{
// The shape a convolution stores in its depthwise form, one factor per channel and tap instead of
// (block-diagonal) matrices: as many groups as channels, in and out alike.
inline bool is_depthwise(const std::int64_t in_channels, const std::int64_t out_channels, const std::int64_t groups)
{
    return in_channels == out_channels && in_channels == groups;
}

inline void require_at_least_one(const char* layer, const int value, const char* what)
{
    if (value < 1)
        throw std::invalid_argument(std::string(layer) + ": " + what + " must be at least 1, got " +
                                    std::to_string(value));
}

// Channel counts of 0 are a convolution without inputs or outputs (it reads and yields nothing but
// its bias); a negative one would be a negative matrix dimension.
inline void require_not_negative(const char* layer, const int value, const char* what)
{
    if (value < 0)
        throw std::invalid_argument(std::string(layer) + ": " + what + " must not be negative, got " +
                                    std::to_string(value));
}

inline void require_group_split(const int in_channels, const int out_channels, const int numGroups)
{
    if (in_channels % numGroups != 0)
        throw std::runtime_error("in_channels (" + std::to_string(in_channels) + ") must be divisible by numGroups (" +
                                 std::to_string(numGroups) + ")");
    if (out_channels % numGroups != 0)
        throw std::runtime_error("out_channels (" + std::to_string(out_channels) +
                                 ") must be divisible by numGroups (" + std::to_string(numGroups) + ")");
}
} // namespace neural::conv_checks
