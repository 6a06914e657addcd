// Link-time wraps of malloc and aligned_alloc (-Wl,--wrap=malloc,--wrap=aligned_alloc)
// that fail on request and remember what was asked.
#pragma once
#include <stddef.h>

struct alloc_wrap_state {
    bool fail_malloc;         // every malloc returns null while set
    bool fail_aligned_alloc;  // every aligned_alloc returns null while set
    size_t aligned_alignment; // the last aligned_alloc's arguments
    size_t aligned_size;
    void* aligned_result;
};
extern alloc_wrap_state alloc_wrap;
