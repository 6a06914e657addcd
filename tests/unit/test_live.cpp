// The live start-up's request for unsynced swaps, and the frame pause after a swap,
// against a recording GLX with a stand-in clock.
#include <gtest/gtest.h>
#include <string.h>

#include "audio_fake.h"
#include "demo.h"
#include "glx_record.h"
#include "live.h"

// The tests only hand these three values in and compare them with what the recorder logged, so a
// call made with the wrong display, screen or window shows up as a mismatch.
static Display* const DISPLAY = reinterpret_cast<Display*>(0x5000);
static const GLXDrawable WINDOW = 0x4200007;
static const int SCREEN = 1;

// The one interval call a row should lead to; the two are alternatives, so a screen offering both
// still gets a single request.
enum asked { ASKED_NONE, ASKED_EXT, ASKED_MESA };

struct offer_case {
    const char* extensions;
    bool missing_ext_proc;
    asked expected;
};

// Each row resets the recorder first and sets its answers afterwards, so no row sees the log or
// the answers of the one before.
TEST(unsynced_swaps, asks_for_interval_0_through_what_the_screen_offers)
{
    const offer_case cases[] = {
        {"GLX_ARB_create_context GLX_EXT_swap_control GLX_MESA_swap_control GLX_SGI_swap_control",
         false, ASKED_EXT},
        {"GLX_EXT_swap_control", false, ASKED_EXT},
        {"GLX_MESA_swap_control GLX_SGI_swap_control", false, ASKED_MESA},
        // A longer name that begins with the one looked for is another extension.
        {"GLX_EXT_swap_control_tear GLX_MESA_swap_control", false, ASKED_MESA},
        {"GLX_EXT_swap_control_tear", false, ASKED_NONE},
        {"XGLX_EXT_swap_control GLX_MESA_swap_controlX", false, ASKED_NONE},
        {"GLX_SGI_swap_control", false, ASKED_NONE},
        {"", false, ASKED_NONE},
        {nullptr, false, ASKED_NONE},
        // Offered, but without its entry point: the other extension is tried.
        {"GLX_EXT_swap_control GLX_MESA_swap_control", true, ASKED_MESA},
        {"GLX_EXT_swap_control", true, ASKED_NONE},
    };
    for (const offer_case& c : cases) {
        SCOPED_TRACE(c.extensions ? c.extensions : "(null)");
        glx_record_reset();
        glx_answers.extensions = c.extensions;
        glx_answers.missing_ext_proc = c.missing_ext_proc;
        // Both streams are captured because the request must stay silent in every row, also where
        // nothing usable is offered.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        ask_unsynced_swaps(DISPLAY, SCREEN, WINDOW);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

        // glx_find gives the index of a logged call, so 0 means that nothing was recorded ahead of
        // the extension query.
        int query = glx_find(GLX_OP_QUERY_EXTENSIONS);
        ASSERT_EQ(query, 0);
        EXPECT_EQ(glx_calls[query].display, DISPLAY);
        EXPECT_EQ(glx_calls[query].number, SCREEN);
        // GLX_SGI_swap_control rejects an interval of 0, so it is no fallback even where it is the
        // only extension offered.
        EXPECT_EQ(glx_count(GLX_OP_INTERVAL_SGI), 0);
        EXPECT_EQ(glx_count(GLX_OP_INTERVAL_EXT), c.expected == ASKED_EXT ? 1 : 0);
        EXPECT_EQ(glx_count(GLX_OP_INTERVAL_MESA), c.expected == ASKED_MESA ? 1 : 0);
        int ext = glx_find(GLX_OP_INTERVAL_EXT);
        // A negative index means no such call was logged. The guard keeps it from indexing the
        // log, and the counts above already fail if an expected call is absent.
        if (ext >= 0) {
            EXPECT_EQ(glx_calls[ext].display, DISPLAY);
            EXPECT_EQ(glx_calls[ext].drawable, WINDOW);
            EXPECT_EQ(glx_calls[ext].number, 0);
        }
        int mesa = glx_find(GLX_OP_INTERVAL_MESA);
        // glXSwapIntervalMESA takes neither a display nor a drawable, which leaves the interval as
        // the one argument to compare.
        if (mesa >= 0) {
            EXPECT_EQ(glx_calls[mesa].number, 0);
        }
        // Stricter than the zero count above: even looking up the SGI entry point fails the row.
        for (int i = 0; i < glx_call_count; i++) {
            if (glx_calls[i].op == GLX_OP_GET_PROC) {
                EXPECT_STRNE(glx_calls[i].name, "glXSwapIntervalSGI");
            }
        }
    }
}

TEST(unsynced_swaps, asked_once_on_the_window_before_the_clock_starts)
{
    // One offer for each way of asking, so the order of start-up is checked for both.
    const char* offers[] = {"GLX_EXT_swap_control GLX_MESA_swap_control", "GLX_MESA_swap_control"};
    for (const char* offered : offers) {
        SCOPED_TRACE(offered);
        glx_record_reset();
        audio_fake_reset();
        glx_answers.extensions = offered;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(start_live(DISPLAY, SCREEN, WINDOW));
        // Several frames follow the start so that a request repeated with each swap would push the
        // count below past 1.
        for (int frame = 0; frame < 3; frame++)
            swap_and_pause(DISPLAY, WINDOW);
        testing::internal::GetCapturedStdout();

        int asked = glx_count(GLX_OP_INTERVAL_EXT) + glx_count(GLX_OP_INTERVAL_MESA);
        EXPECT_EQ(asked, 1);
        // Just one of the two searches succeeds and the other is negative, so the larger index is
        // the position of the request.
        int at = std::max(glx_find(GLX_OP_INTERVAL_EXT), glx_find(GLX_OP_INTERVAL_MESA));
        if (glx_find(GLX_OP_INTERVAL_EXT) >= 0) {
            EXPECT_EQ(glx_calls[at].drawable, WINDOW);
        }
        // The clock's start instant is the program's first read of the clock.
        int start = glx_find(GLX_OP_CLOCK_READ);
        // This must stop the test on failure, since the index is used to read the log below.
        ASSERT_GE(start, 0);
        EXPECT_LT(at, start);
        EXPECT_LT(at, glx_find(GLX_OP_GLEW_INIT));
        EXPECT_LT(start, glx_find(GLX_OP_SWAP));
        // The logged nanoseconds are split into whole seconds and the rest, so 5250000000 becomes
        // 5 s and 250000000 ns. Fed back as the present moment, that instant must give an elapsed
        // time of exactly 0.
        timespec then = {(time_t)(glx_calls[start].number / 1000000000LL),
                         (long)(glx_calls[start].number % 1000000000LL)};
        EXPECT_EQ(conductor_elapsed(then), 0.0f);
        // The music starts after the clock, once.
        EXPECT_EQ(audio_fake.restarts, 1);
    }
}

// The swap's length and the sleep that should follow it, which is 16000000 ns less the swap and
// never below 0: a swap of 2500000 leaves 13500000.
struct pause_case {
    long long swap_ns;
    long long pause_ns;
};

TEST(frame_pause, the_time_the_swap_took_counts_toward_the_pause)
{
    // The rows close in on the limit from both sides: 15999999 still leaves 1 ns, 16000000 leaves
    // none, and 33333333 would come to -17333333 without the floor at 0.
    const pause_case cases[] = {
        {0, 16000000},
        {1, 15999999},
        {2500000, 13500000},
        {15999999, 1},
        {16000000, 0},
        // A swap held for two refresh periods of a 60 Hz display.
        {33333333, 0},
    };
    for (const pause_case& c : cases) {
        SCOPED_TRACE(c.swap_ns);
        glx_record_reset();
        glx_answers.swap_ns = c.swap_ns;
        swap_and_pause(DISPLAY, WINDOW);
        int swap = glx_find(GLX_OP_SWAP);
        ASSERT_GE(swap, 0);
        EXPECT_EQ(glx_calls[swap].drawable, WINDOW);
        EXPECT_EQ(glx_calls[swap].display, DISPLAY);
        // The swap is timed from a read before it to a read after it.
        EXPECT_GE(glx_find(GLX_OP_CLOCK_READ, swap), 0);
        EXPECT_LT(glx_find(GLX_OP_CLOCK_READ), swap);
        // The sleep is expected once in every row, also where the pause is 0.
        ASSERT_EQ(glx_count(GLX_OP_SLEEP), 1);
        int sleep = glx_find(GLX_OP_SLEEP);
        EXPECT_GT(sleep, swap);
        EXPECT_EQ(glx_calls[sleep].number, c.pause_ns);
        EXPECT_EQ(frame_pause_ns(c.swap_ns), c.pause_ns);
    }
    // A negative swap time counts as no time at all: the pause stays at its full length instead of
    // growing by 5 ns.
    EXPECT_EQ(frame_pause_ns(-5), FRAME_PAUSE_NS);
}
