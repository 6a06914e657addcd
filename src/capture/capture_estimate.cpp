#include "capture_estimate.h"

#include <math.h>
#include <stdio.h>

#include "capture.h"

// Frame costs against a light drawn frame, from full passes captured as PNG
// sequences, the output that least hides the drawing's cost (per frame: the light
// scenes and the gaps 15-17 ms, all within 7 % of each other; the pillar field 78 ms;
// the tunnel 30 ms). An MP4's encoder adds about the same time to every frame, which
// the estimate learns as it goes (see below).
static const double LIGHT_FRAME_WEIGHT = 1.0;
static const double PILLAR_FRAME_WEIGHT = 4.9;
static const double TUNNEL_FRAME_WEIGHT = 1.9;
// The assembled closing title costs a light frame in a PNG pass and 0.8 of one in a
// 2160p60 MP4, whose encoder spends little on the settled dots: between the two.
static const double ASSEMBLED_TITLE_FRAME_WEIGHT = 0.85;
// Played unseen (the rasteriser off, nothing read back or written), a frame costs
// almost nothing (0.1-0.2 ms) but for the pillar field's 121 x 121 pillars, whose
// vertices are still computed: 30 ms, and the tunnel's 0.7 ms.
static const double UNSEEN_LIGHT_FRAME_WEIGHT = 0.01;
static const double UNSEEN_PILLAR_FRAME_WEIGHT = 1.9;
static const double UNSEEN_TUNNEL_FRAME_WEIGHT = 0.046;

// The closing title's dots fly in over its first 4 s. A video encoder at 2160p takes
// two to three times as long over those frames (57-80 ms at 60 fps) as over the
// assembled title after them (23-33 ms), so the two are priced apart, and the flight,
// whose cost is the encoder's taste more than the drawing's, teaches the fit nothing.
static const float TITLE_ASSEMBLED_AT = 62.0f;  // within the last scene, 58-77 s
// Adding the sound to a video (AAC-LC at 384 kb/s) took 1.8 s a pass at either size,
// about 110 drawing units (the b below), 0.033 for each frame's sound.
static const double MUX_WEIGHT_PER_FRAME = 0.033;

// Each kind is priced by its own frames once there are many of them, and by its
// weight before: its weight counts as this many frames of its own (a second's worth),
// so that a single slow frame (an encoder's keyframe) among its first does not swing
// the estimate.
static const double PRIOR_FRAMES = 43.0;

static struct {
    long first_shown;            // frames before it are played unseen
    long muxed_frames;           // frames whose sound is yet to be muxed
    long to_come[COST_CLASSES];  // frames of each kind not yet done
    long timed[COST_CLASSES];    // frames of each kind timed, and their seconds
    double seconds[COST_CLASSES];
} costs;

// Kinds by their place in the timeline's table; the closing title is its last scene.
static const int PILLARS = 1;
static const int TUNNEL = 2;
static const int FLYING_TITLE = TIMELINE_SCENES - 1;

int frame_cost_class(long n, bool unseen)
{
    float t = wrap_demo_time(frame_elapsed(n)).t;
    int kind = GAP_CLASS;
    for (int i = TIMELINE_SCENES - 1; i >= 0; i--)
        if (t >= timeline_scenes[i].start && t < timeline_scenes[i].end)
            kind = i;
    if (kind == FLYING_TITLE && t >= TITLE_ASSEMBLED_AT)
        kind = ASSEMBLED_TITLE_CLASS;
    return unseen ? kind + SHOWN_CLASSES : kind;
}

double frame_cost_weight(int cost_class)
{
    bool unseen = cost_class >= SHOWN_CLASSES;
    int kind = cost_class % SHOWN_CLASSES;
    if (kind == PILLARS)
        return unseen ? UNSEEN_PILLAR_FRAME_WEIGHT : PILLAR_FRAME_WEIGHT;
    if (kind == TUNNEL)
        return unseen ? UNSEEN_TUNNEL_FRAME_WEIGHT : TUNNEL_FRAME_WEIGHT;
    if (kind == ASSEMBLED_TITLE_CLASS)
        return unseen ? UNSEEN_LIGHT_FRAME_WEIGHT : ASSEMBLED_TITLE_FRAME_WEIGHT;
    return unseen ? UNSEEN_LIGHT_FRAME_WEIGHT : LIGHT_FRAME_WEIGHT;
}

void estimate_start(long first_shown, long played, bool muxed)
{
    costs = {};
    costs.first_shown = first_shown;
    costs.muxed_frames = muxed && played > first_shown ? played - first_shown : 0;
    for (long n = 0; n < played; n++)
        costs.to_come[frame_cost_class(n, n < first_shown)]++;
}

void estimate_frame(long n, double seconds)
{
    int kind = frame_cost_class(n, n < costs.first_shown);
    if (costs.to_come[kind] > 0)
        costs.to_come[kind]--;
    if (seconds >= 0.0) {
        costs.timed[kind]++;
        costs.seconds[kind] += seconds;
    }
}

// A frame's cost as a + b x its weight, fitted to the mean costs of the kinds timed
// in one group (drawn, or unseen), each counted by its frames: b is what the drawing
// costs, a what every frame adds besides (an encoder, a PNG's compression).
struct cost_line {
    double a, b;
    bool known;
};

static cost_line fit_group(int first, int end)
{
    double n = 0, sw = 0, st = 0, sww = 0, swt = 0;
    for (int c = first; c < end; c++) {
        if (c % SHOWN_CLASSES == FLYING_TITLE)
            continue;
        double w = frame_cost_weight(c), k = (double)costs.timed[c];
        n += k;
        sw += k * w;
        st += costs.seconds[c];
        sww += k * w * w;
        swt += w * costs.seconds[c];
    }
    if (n == 0)
        return cost_line{0.0, 0.0, false};
    double spread = sww - sw * sw / n;
    // One weight seen (or nearly): the cost in proportion to the weight.
    if (spread <= 1e-9 * sww)
        return cost_line{0.0, st / sw, true};
    double b = (swt - sw * st / n) / spread;
    double a = (st - b * sw) / n;
    if (b < 0.0)
        return cost_line{st / n, 0.0, true};
    if (a < 0.0)
        return cost_line{0.0, st / sw, true};
    return cost_line{a, b, true};
}

double estimate_seconds_left()
{
    cost_line shown = fit_group(0, SHOWN_CLASSES);
    cost_line unseen = fit_group(SHOWN_CLASSES, COST_CLASSES);
    // A group with nothing timed yet borrows the other's cost of drawing.
    if (!shown.known)
        shown = cost_line{0.0, unseen.b, unseen.known};
    if (!unseen.known)
        unseen = cost_line{0.0, shown.b, shown.known};
    double left = costs.muxed_frames * MUX_WEIGHT_PER_FRAME * shown.b;
    for (int c = 0; c < COST_CLASSES; c++) {
        const cost_line& line = c < SHOWN_CLASSES ? shown : unseen;
        double model = line.a + line.b * frame_cost_weight(c);
        double each = (costs.seconds[c] + PRIOR_FRAMES * model) / (costs.timed[c] + PRIOR_FRAMES);
        left += costs.to_come[c] * each;
    }
    return left;
}

void time_left_text(char (&text)[MAX_TIME_TEXT], double seconds, bool work_remains)
{
    // The comparison also sends a NaN to 0.
    double whole = seconds > 0.0 ? ceil(seconds) : 0.0;
    if (work_remains && whole < 1.0)
        whole = 1.0;
    long s = (long)whole;
    snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
}
