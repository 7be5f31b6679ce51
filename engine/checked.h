#pragma once

// A model file is outside input. Every count read from one goes through these helpers: integers are
// range-checked when read (never an undefined float-to-int conversion), sizes are bounded before
// anything is allocated from them, and weight counts are summed where they cannot wrap.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace neural::checked
{
// Widest channel count, hidden size or kernel size a model file may ask for. Far above any real
// audio network, low enough that products of three such sizes stay well inside 64 bits.
constexpr int kMaxSize = 1 << 16;
// Floats one input history may hold (the frames a convolution or a receptive-field model reaches
// back, times its channels): 256 MB.
constexpr std::int64_t kMaxHistoryFloats = std::int64_t{1} << 26;
// Floats the grouped matrices of one model may hold beyond the weights that fill them: 256 MB.
constexpr std::int64_t kMaxUnfilledFloats = std::int64_t{1} << 26;
// Levels of arrays and objects a configuration may nest where it is copied: the JSON library's
// copy recurses once per level, and no model file nests more than a dozen.
constexpr int kMaxNesting = 256;

// The JSON library's integer conversion (integers; floating-point numbers truncated toward zero;
// booleans as 0 or 1), refusing a number outside int with std::runtime_error
// "<field> must be an integer from -2147483648 to 2147483647, got <value>". Any other kind of value
// raises the JSON library's own type error, as a plain conversion would.
int get_int(const nlohmann::json& value, const std::string& field);
// `object`[key] read by get_int, or `fallback` when the key is absent (a non-object raises the JSON
// library's error, as its value() does).
int value_int(const nlohmann::json& object, const char* key, int fallback, const std::string& field);
// An array of integers, each read by get_int; anything but an array raises the JSON library's type error.
std::vector<int> get_int_list(const nlohmann::json& value, const std::string& field);
// The integer get_int would return, or nothing (no exception) when the value is not a number in range.
std::optional<int> int_if_in_range(const nlohmann::json& value);

// Refuses, with std::runtime_error naming the field, a value whose arrays and objects nest deeper
// than kMaxNesting levels. Measured without recursion; called before such a value is copied.
void require_nesting(const nlohmann::json& value, const std::string& field);

// Refuses a size below `minimum` or above kMaxSize with std::runtime_error naming the field.
void require_size(std::int64_t value, const std::string& field, std::int64_t minimum = 1);
// Refuses `channels` histories of `frames` floats each when they would pass kMaxHistoryFloats.
void require_history(std::int64_t channels, std::int64_t frames, const std::string& field);

// A non-negative count that saturates at its maximum instead of wrapping: a saturated weight count
// can never equal the length of a real weight list, so an absurd size is refused, not allocated.
class Count
{
public:
    static constexpr std::int64_t kSaturated = std::numeric_limits<std::int64_t>::max();

    constexpr Count(std::int64_t value = 0) : value_(value < 0 ? 0 : value) {}
    constexpr std::int64_t value() const { return value_; }
    constexpr bool saturated() const { return value_ == kSaturated; }

    friend Count operator+(Count a, Count b)
    {
        std::int64_t sum = 0;
        return __builtin_add_overflow(a.value_, b.value_, &sum) ? Count(kSaturated) : Count(sum);
    }
    friend Count operator*(Count a, Count b)
    {
        std::int64_t product = 0;
        return __builtin_mul_overflow(a.value_, b.value_, &product) ? Count(kSaturated) : Count(product);
    }
    Count& operator+=(Count other) { return *this = *this + other; }

private:
    std::int64_t value_;
};

// What a convolution takes from the weight list, and the values its matrices hold beyond those.
struct Footprint
{
    Count weights;
    Count unfilled;

    Footprint& operator+=(const Footprint& other)
    {
        weights += other.weights;
        unfilled += other.unfilled;
        return *this;
    }
};

// A grouped convolution reads out x in / groups weights per tap but stores full out x in matrices
// (block diagonal); the depthwise form (in = out = groups) stores one factor per channel and tap.
// A group count below 1 is refused where the convolution is built; here it only must not divide
// by zero.
Footprint conv_footprint(std::int64_t in, std::int64_t out, std::int64_t kernel, bool bias, int groups);

// Refuses matrices that would hold more than kMaxUnfilledFloats values beyond their weights, with
// std::runtime_error naming the field: a short weight list must not buy gigabytes of zeros.
void require_unfilled(Count unfilled, const std::string& field);
} // namespace neural::checked
