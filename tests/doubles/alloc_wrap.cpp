/*
 * Passes malloc and aligned_alloc through to the real allocator unless a flag in the shared state
 * asks for null; aligned_alloc notes its arguments first, so refused requests are recorded too.
 */
#include "alloc_wrap.h"

alloc_wrap_state alloc_wrap;

extern "C" {
void* __real_malloc(size_t size);
void* __real_aligned_alloc(size_t alignment, size_t size);

void* __wrap_malloc(size_t size)
{
    if (alloc_wrap.fail_malloc)
        return nullptr;
    return __real_malloc(size);
}

void* __wrap_aligned_alloc(size_t alignment, size_t size)
{
    alloc_wrap.aligned_alignment = alignment;
    alloc_wrap.aligned_size = size;
    alloc_wrap.aligned_result = alloc_wrap.fail_aligned_alloc ? nullptr
                                                              : __real_aligned_alloc(alignment, size);
    return alloc_wrap.aligned_result;
}
}
