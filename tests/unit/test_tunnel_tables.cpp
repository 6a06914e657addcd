// The ring tables are built once per run. Linked with recording stand-ins for the
// float sine and cosine that pass every call on to the mathematics library: the
// first call of the scene evaluates the cosine and sine of each segment's angle on
// top of what every call evaluates.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <string.h>
#include <algorithm>
#include <vector>

#include "gl_record.h"
#include "scenes.h"

// Every argument, once per function evaluated (a paired sine and cosine counts twice).
static std::vector<float> arguments;

template <typename fn>
static fn real(const char* name)
{
    static_assert(sizeof(fn) == sizeof(void*), "a function pointer");
    void* p = dlsym(RTLD_NEXT, name);
    if (!p)
        abort();
    fn f;
    memcpy(&f, &p, sizeof f);
    return f;
}

extern "C" {
float cosf(float x)
{
    static float (*f)(float) = real<float (*)(float)>("cosf");
    arguments.push_back(x);
    return f(x);
}
float sinf(float x)
{
    static float (*f)(float) = real<float (*)(float)>("sinf");
    arguments.push_back(x);
    return f(x);
}
// The compiler pairs a sine and a cosine of one angle into a single call.
void sincosf(float x, float* s, float* c)
{
    static void (*f)(float, float*, float*) = real<void (*)(float, float*, float*)>("sincosf");
    arguments.push_back(x);
    arguments.push_back(x);
    f(x, s, c);
}
}

// The arguments one call of the scene evaluated, sorted.
static std::vector<float> arguments_of_one_call(float t)
{
    gl_record_reset();
    arguments.clear();
    scene_tunnel(t, 15.0f, 25.0f, 1920.0f, 1080.0f);
    std::vector<float> a = arguments;
    std::sort(a.begin(), a.end());
    return a;
}

TEST(scene_tunnel, ring_tables_are_filled_on_the_first_call_only)
{
    std::vector<float> first = arguments_of_one_call(16.0f);
    std::vector<float> second = arguments_of_one_call(16.0f);
    ASSERT_FALSE(second.empty());

    // What only the first call evaluated: a cosine and a sine of each table angle. The
    // compiler may fold angle 0 away, so segment 0 may be missing.
    std::vector<float> extra;
    std::set_difference(first.begin(), first.end(), second.begin(), second.end(),
                        std::back_inserter(extra));
    std::vector<float> angles;
    for (int k = 1; k < 192; k++) {
        float angle = (float)(k * 6.283185307179586 / 192);
        angles.push_back(angle);
        angles.push_back(angle);
    }
    if (extra.size() == angles.size() + 2) {
        angles.push_back(0.0f);
        angles.push_back(0.0f);
    }
    std::sort(angles.begin(), angles.end());
    EXPECT_EQ(extra, angles);
    EXPECT_EQ(first.size(), second.size() + extra.size());

    // Later calls, also the first frame of a later pass, evaluate no table angle again.
    for (float t : {21.5f, 15.0f}) {
        std::vector<float> later = arguments_of_one_call(t);
        EXPECT_EQ(later.size(), second.size()) << t;
    }
}
