/*
 * Reads JSON numbers as int only after a range test, and refuses sizes, nesting and weight counts
 * past their limits by throwing. Number reading rests on convert_number: get_int turns its
 * out-of-range answer into an exception naming the field, int_if_in_range turns it into an empty
 * result, and value_int and get_int_list go through get_int. The require_ functions only check, so
 * a caller has to run them before it allocates or copies. No state is kept between calls.
 */
#include "checked.h"

#include "conv_checks.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace neural::checked
{
namespace
{
constexpr double kIntMin = static_cast<double>(std::numeric_limits<int>::min());
constexpr double kIntMax = static_cast<double>(std::numeric_limits<int>::max());

// The conversion of a number; `is_number` is false for the other kinds, which the caller handles.
struct Converted
{
    bool is_number = false;
    bool in_range = false;
    int value = 0;
};

Converted in_int_range(const bool in_range, const double value)
{
    // The conditional evaluates only the chosen branch, so an out-of-range double never reaches
    // the cast to int, which would be undefined.
    return in_range ? Converted{true, true, static_cast<int>(value)} : Converted{true, false, 0};
}

Converted convert_number(const nlohmann::json& value)
{
    using Type = nlohmann::json::value_t;
    switch (value.type())
    {
    case Type::number_integer:
    {
        const auto v = value.get<std::int64_t>();
        // Above 2^53 the cast to double may round, but such a value is already out of range and
        // its double goes unused.
        return in_int_range(v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max(),
                            static_cast<double>(v));
    }
    case Type::number_unsigned:
    {
        const auto v = value.get<std::uint64_t>();
        return in_int_range(v <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()), static_cast<double>(v));
    }
    case Type::number_float:
    {
        // Truncated toward zero, as the library converts; NaN and the infinities fail both tests.
        const double truncated = std::trunc(value.get<double>());
        // 2147483647.9 truncates to 2147483647 and passes; 2147483648.0 is refused.
        return in_int_range(truncated >= kIntMin && truncated <= kIntMax, truncated);
    }
    default:
        // Both flags stay false, so int_if_in_range, which tests only in_range, gives nothing for
        // strings and null.
        return {};
    }
}
} // namespace

int get_int(const nlohmann::json& value, const std::string& field)
{
    const Converted number = convert_number(value);
    if (number.is_number)
    {
        if (!number.in_range)
            throw std::runtime_error(field + " must be an integer from -2147483648 to 2147483647, got " + value.dump());
        return number.value;
    }
    // Booleans convert; strings, arrays, objects and null raise the library's type error.
    return value.get<int>();
}

int value_int(const nlohmann::json& object, const char* key, const int fallback, const std::string& field)
{
    if (!object.is_object())
        return object.value(key, fallback);
    // The library's value() would convert the number without the range test, so the entry is
    // looked up and handed to get_int. A key present with null is not absent: it raises the type
    // error instead of giving the fallback.
    const auto found = object.find(key);
    return found == object.end() ? fallback : get_int(*found, field);
}

std::vector<int> get_int_list(const nlohmann::json& value, const std::string& field)
{
    if (!value.is_array())
        throw nlohmann::json::type_error::create(302, std::string("type must be array, but is ") + value.type_name(),
                                                 &value);
    std::vector<int> values;
    values.reserve(value.size());
    // values.size() is the index of the entry being read, so a bad third element is reported as
    // entry 2.
    for (const auto& entry : value)
        values.push_back(get_int(entry, field + " entry " + std::to_string(values.size())));
    return values;
}

std::optional<int> int_if_in_range(const nlohmann::json& value)
{
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    const Converted number = convert_number(value);
    if (!number.in_range)
        return std::nullopt;
    return number.value;
}

void require_nesting(const nlohmann::json& value, const std::string& field)
{
    std::vector<std::pair<const nlohmann::json*, int>> pending{{&value, 1}};
    while (!pending.empty())
    {
        // The pair is copied out, because pop_back destroys the original.
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured())
            continue;
        // The outermost array or object counts as level 1, so 256 levels pass and the 257th
        // throws.
        if (depth > kMaxNesting)
            throw std::runtime_error(field + ": nests deeper than " + std::to_string(kMaxNesting) +
                                     " levels of arrays and objects");
        for (const auto& child : *node)
            if (child.is_structured())
                pending.emplace_back(&child, depth + 1);
    }
}

void require_size(const std::int64_t value, const std::string& field, const std::int64_t minimum)
{
    if (value < minimum)
        throw std::runtime_error(field + " must be at least " + std::to_string(minimum) + ", got " +
                                 std::to_string(value));
    if (value > kMaxSize)
        throw std::runtime_error(field + " must be at most " + std::to_string(kMaxSize) + ", got " +
                                 std::to_string(value));
}

void require_history(const std::int64_t channels, const std::int64_t frames, const std::string& field)
{
    // An overflowing product saturates and so still exceeds the limit. 65536 channels of 1024
    // frames are exactly 2^26 values and pass; 1025 frames throw.
    if ((Count(channels) * Count(frames)).value() > kMaxHistoryFloats)
        throw std::runtime_error(field + " needs " + std::to_string(frames) + " frames of history for " +
                                 std::to_string(channels) + " channels, more than the limit of " +
                                 std::to_string(kMaxHistoryFloats) + " values");
}

Footprint conv_footprint(const std::int64_t in, const std::int64_t out, const std::int64_t kernel, const bool bias,
                         const int groups)
{
    const std::int64_t per_group = groups > 0 ? in / groups : in;
    const Count taps = Count(kernel) * Count(out);
    // With in = out = 8, kernel 3 and groups 2, per_group is 4 and taps is 24: 96 weights, plus 8
    // for a bias, and 24 * (8 - 4) = 96 unfilled. With one group nothing is unfilled, as per_group
    // equals in.
    const Count unfilled = conv_checks::is_depthwise(in, out, groups) ? Count(0) : taps * Count(in - per_group);
    return {taps * Count(per_group) + Count(bias ? out : 0), unfilled};
}

void require_unfilled(const Count unfilled, const std::string& field)
{
    if (unfilled.value() > kMaxUnfilledFloats)
        throw std::runtime_error(field + ": grouped matrices would hold " + std::to_string(unfilled.value()) +
                                 " values beyond their weights, more than the limit of " +
                                 std::to_string(kMaxUnfilledFloats));
}
} // namespace neural::checked
