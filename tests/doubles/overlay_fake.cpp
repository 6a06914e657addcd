/*
 * Stubs the overlay; a draw notes the GL log's length, which places it among the GL calls.
 */
#include "gl_record.h"
#include "overlay.h"
#include "overlay_fake.h"

unsigned int overlay_program = 0;
overlay_fake_log overlay_fake;

unsigned int load_shader(const char*, unsigned int) { return 0; }
void build_overlay() {}
void draw_overlay(float t)
{
    overlay_fake.draws++;
    overlay_fake.last_t = t;
    overlay_fake.gl_calls_at_draw = gl_call_count;
}
