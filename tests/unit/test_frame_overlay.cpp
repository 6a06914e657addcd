// The overlay lies over every frame of the timeline, also where no scene draws; over
// black its darkening cannot be seen on screen, so this is where that is checked.
#include <gtest/gtest.h>

#include "audio_fake.h"
#include "demo.h"
#include "gl_record.h"
#include "overlay.h"
#include "overlay_fake.h"

TEST(frame, overlay_is_drawn_last_in_gaps_and_over_scenes)
{
    register_timeline();
    overlay_program = 5;
    struct frame_case {
        float t;
        bool scene;  // some scene draws at t
    };
    const frame_case cases[] = {{10.0f, true}, {14.0f, true}, {14.5f, false}, {25.5f, false},
                                {50.5f, false}, {20.0f, true}};
    for (const frame_case& c : cases) {
        audio_fake_reset();
        gl_record_reset();
        overlay_fake = overlay_fake_log{0, 0.0f, 0};
        demo_frame(c.t);
        EXPECT_EQ(overlay_fake.draws, 1) << c.t;
        EXPECT_EQ(overlay_fake.last_t, c.t);
        EXPECT_EQ(overlay_fake.gl_calls_at_draw, gl_call_count) << c.t;
        EXPECT_EQ(gl_count(OP_BEGIN) > 0, c.scene) << c.t;
        // Blending is on before the overlay.
        ASSERT_GE(gl_call_count, 2);
        EXPECT_EQ(gl_calls[gl_call_count - 1].op, OP_BLEND_FUNC) << c.t;
        EXPECT_EQ(gl_calls[gl_call_count - 2].op, OP_ENABLE) << c.t;
    }
    overlay_program = 0;
}
