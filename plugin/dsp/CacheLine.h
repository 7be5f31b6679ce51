#pragma once

// Buffers whose values start on a cache line, so that a vector of a whole line never spans two.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dsp
{
// Fills `storage` with room for `count` zeros from the start of a cache line on; returns that start.
template <typename T>
T* cacheLineStart(std::vector<T>& storage, std::size_t count)
{
    constexpr std::size_t perLine = 64 / sizeof(T);
    storage.assign(count + perLine - 1, T(0));
    const auto misalignment = reinterpret_cast<std::uintptr_t>(storage.data()) / sizeof(T) % perLine;
    return storage.data() + (misalignment == 0 ? 0 : perLine - misalignment);
}
} // namespace dsp
