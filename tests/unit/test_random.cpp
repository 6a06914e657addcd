// The scenes' own random sequence: glibc's unseeded rand() value for value, and out of
// reach of anything else in the process that draws from or seeds the C library's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "fresh_process.h"
#include "random_sequence.h"

// Many times the few thousand values a run of the demo draws, and past every turn of
// the 31-word state.
static const int DRAWS = 100000;

// The C library's own sequence from a fresh process: what a program that never seeds
// rand() sees.
static std::vector<double> libc_sequence(int count)
{
    return in_fresh_process([&](fresh_child& child) {
        for (int i = 0; i < count; i++)
            child.out.values.push_back(rand());
    }).values;
}

TEST(random_sequence, gives_glibc_s_unseeded_rand_value_for_value)
{
    std::vector<double> expected = libc_sequence(DRAWS);
    ASSERT_EQ(expected.size(), (size_t)DRAWS);
    ASSERT_EQ(expected[0], 1804289383.0) << "the C library here is not glibc";
    std::vector<double> got = in_fresh_process([&](fresh_child& child) {
        for (int i = 0; i < DRAWS; i++)
            child.out.values.push_back(random_next());
    }).values;
    ASSERT_EQ(got.size(), expected.size());
    int first_bad = -1;
    for (int i = 0; i < DRAWS && first_bad < 0; i++)
        if (got[i] != expected[i])
            first_bad = i;
    EXPECT_EQ(first_bad, -1) << "value " << first_bad << ": " << got[first_bad] << ", glibc "
                             << expected[first_bad];
}

// What other code in the process may do with the C library's generator: a GL driver
// drawing from it while its shader cache is cold, or seeding it.
struct other_code {
    const char* what;
    int seed;            // srand() before the first draw, or 0 for none
    int draws_before;    // rand() calls before the first draw
    int draws_between;   // rand() calls between two draws
};

TEST(random_sequence, shares_nothing_with_the_c_library_s_generator)
{
    const int count = 2000;
    std::vector<double> expected = libc_sequence(count);
    const other_code cases[] = {
        {"rand() 50 times first, as a cold shader cache does", 0, 50, 0},
        {"rand() between every draw", 0, 0, 3},
        {"srand() first", 12345, 0, 0},
        {"srand(1) and rand() between every draw", 1, 7, 1},
    };
    for (const other_code& c : cases) {
        std::vector<double> got = in_fresh_process([&](fresh_child& child) {
            if (c.seed)
                srand(c.seed);
            for (int i = 0; i < c.draws_before; i++)
                rand();
            for (int i = 0; i < count; i++) {
                child.out.values.push_back(random_next());
                for (int j = 0; j < c.draws_between; j++)
                    rand();
            }
        }).values;
        EXPECT_EQ(got, expected) << c.what;
    }
}
