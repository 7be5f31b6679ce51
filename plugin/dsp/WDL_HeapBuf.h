#pragma once

// A growable byte buffer that keeps its allocation when it shrinks a little, so buffers sized once
// on the preparing thread can be emptied and refilled without touching the allocator again.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

class WDL_HeapBuf
{
public:
    explicit WDL_HeapBuf(int granularity = 4096) : granularity(granularity) {}
    ~WDL_HeapBuf() { std::free(data); }

    WDL_HeapBuf(const WDL_HeapBuf&) = delete;
    WDL_HeapBuf& operator=(const WDL_HeapBuf&) = delete;

    void* Get() const { return size > 0 ? data : nullptr; }
    int GetSize() const { return size; }

    // Returns the data pointer after the resize (null when the new size is 0). On allocation
    // failure the old block and size stay and the old data pointer is returned.
    void* Resize(int newSize, bool resizeDown = true)
    {
        if (newSize < 0)
            newSize = 0;
        if (newSize == size)
            return Get();

        int shrinkThreshold = 0;
        if (newSize < size && resizeDown)
            shrinkThreshold = std::max(1, std::min(allocated - 4 * granularity, allocated / 2));

        if (allocated < newSize || newSize < shrinkThreshold)
        {
            if (newSize == 0)
            {
                release();
                return nullptr;
            }

            const int extra = std::max(newSize / 2, granularity);
            int newAllocated;
            if (granularity > 4095)
                newAllocated = ((newSize + std::min(extra & ~4095, 4194304) + 96) & ~4095) - 96;
            else
                newAllocated = newSize + extra;

            if (newAllocated != allocated)
            {
                if (newAllocated <= 0)
                {
                    release();
                    return nullptr;
                }
                void* block = std::realloc(data, static_cast<std::size_t>(newAllocated));
                if (block == nullptr)
                {
                    block = std::malloc(static_cast<std::size_t>(newAllocated));
                    if (block == nullptr)
                        return Get();
                    if (size > 0)
                        std::memcpy(block, data, static_cast<std::size_t>(std::min(newSize, size)));
                    std::free(data);
                }
                data = block;
                allocated = newAllocated;
            }
        }
        size = newSize;
        return Get();
    }

    // Exchanges the blocks of two buffers; nothing is allocated or copied.
    void swap(WDL_HeapBuf& other) noexcept
    {
        std::swap(data, other.data);
        std::swap(allocated, other.allocated);
        std::swap(size, other.size);
        std::swap(granularity, other.granularity);
    }

private:
    void release()
    {
        if (allocated != 0)
            std::free(data);
        data = nullptr;
        allocated = 0;
        size = 0;
    }

    void* data = nullptr;
    int allocated = 0;
    int size = 0;
    int granularity = 4096;
};
