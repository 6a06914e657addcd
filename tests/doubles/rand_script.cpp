/*
 * Answers random_next() from the C library or from a count with single values replaced. Choosing
 * either source restarts the call index and drops earlier puts, so puts have to come after
 * rand_script_count_from().
 */
#include "rand_script.h"

#include <stdlib.h>

#include "random_sequence.h"

constexpr int MAX_RAND_PUTS = 64;
struct rand_put {
    int index;
    int value;
};

static bool use_libc = false;
static int first_value = 0;
static int calls = 0;
static rand_put scripted[MAX_RAND_PUTS];
static int put_count = 0;

void rand_script_count_from(int first)
{
    use_libc = false;
    first_value = first;
    calls = 0;
    put_count = 0;
}

void rand_script_put(int call_index, int value)
{
    if (put_count < MAX_RAND_PUTS)
        scripted[put_count++] = {call_index, value};
}

void rand_script_use_libc()
{
    use_libc = true;
    calls = 0;
    put_count = 0;
}

int rand_script_calls() { return calls; }

int random_next()
{
    int index = calls++;
    if (use_libc)
        return rand();
    // Counting from 10 with 99 put at index 1 gives 10, 99, 12. The first put for an index wins.
    for (int i = 0; i < put_count; i++)
        if (scripted[i].index == index)
            return scripted[i].value;
    return first_value + index;
}
