// glibc's default rand(): its additive feedback generator of degree 31 (TYPE_3),
// seeded with 1, as random_r.c does it.
#include "random_sequence.h"

#include <stdint.h>

// r[i] = r[i - 31] + r[i - 3] (mod 2^32): 31 words of state, the sum taken between
// the word 3 places ahead (the front) and the oldest one (the rear).
static const int MAX_RANDOM_STATE = 31;
static const int RANDOM_SEPARATION = 3;
// The seed an unseeded program starts from.
static const int32_t DEFAULT_SEED = 1;
// The seeding's Park-Miller step 16807 * x mod (2^31 - 1), by Schrage's method so that
// no product overflows: 127773 = m / 16807, 2836 = m % 16807.
static const int32_t PARK_MILLER_A = 16807;
static const int32_t PARK_MILLER_M = 2147483647;
static const int32_t SCHRAGE_Q = 127773;
static const int32_t SCHRAGE_R = 2836;
// Seeding throws away ten rounds of the state before the first value is given out.
static const int DISCARDED_ROUNDS = 10;

static uint32_t random_state[MAX_RANDOM_STATE];
static int front = RANDOM_SEPARATION;
static int rear = 0;
static bool seeded = false;

static uint32_t step()
{
    uint32_t value = random_state[front] += random_state[rear];
    front = (front + 1) % MAX_RANDOM_STATE;
    rear = (rear + 1) % MAX_RANDOM_STATE;
    return value;
}

static void seed()
{
    int32_t word = DEFAULT_SEED;
    random_state[0] = (uint32_t)word;
    for (int i = 1; i < MAX_RANDOM_STATE; i++) {
        int32_t hi = word / SCHRAGE_Q;
        int32_t lo = word % SCHRAGE_Q;
        word = PARK_MILLER_A * lo - SCHRAGE_R * hi;
        if (word < 0)
            word += PARK_MILLER_M;
        random_state[i] = (uint32_t)word;
    }
    for (int i = 0; i < DISCARDED_ROUNDS * MAX_RANDOM_STATE; i++)
        step();
    seeded = true;
}

int random_next()
{
    if (!seeded)
        seed();
    // The low bit of the sum is the weakest; glibc drops it.
    return (int)(step() >> 1);
}
