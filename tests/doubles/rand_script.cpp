#include "rand_script.h"

#include <stdlib.h>

int rand_calls = 0;

void rand_script_reset()
{
    rand_calls = 0;
}

int rand_script_value(int n)
{
    // An integer hash of the call number: neighbouring calls give unrelated values.
    unsigned v = (unsigned)n * 2654435761u + 12345u;
    v ^= v >> 15;
    v *= 2246822519u;
    v ^= v >> 13;
    return (int)(v % ((unsigned)RAND_MAX + 1u));
}

extern "C" int rand() noexcept
{
    return rand_script_value(rand_calls++);
}
