#include "capture_output.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "audio.h"
#include "capture_encoder.h"
#include "capture_files.h"
#include "capture_progress.h"
#include "pcm_capture.h"

// The partial files of the run, by slot.
static struct {
    int audio;         // the WAV being written, or -1
    int video;         // the picture-only video ffmpeg encodes into, or -1
    int final_video;   // the muxed video, or the encoded sound file, or -1
    int still;         // the still's file, or -1
    bool matroska;     // .mkv: FFV1 and PCM in Matroska; otherwise H.264 and AAC in MP4
    char png_dir[MAX_PATH_LENGTH];
} out = {-1, -1, -1, -1, false, {0}};

// The first SIGINT or SIGTERM caught, or 0.
//
// The handler only records the signal and kills the encoder; the run then ends from
// its own code, which removes the partial files. Cleaning up in the handler would
// race with the main thread, which may be making or renaming a file at that moment
// (and the handler may run on another thread); here every step is ordinary code.
// Killing the encoder from the handler is what makes the run notice at once: a write
// to its full pipe, or a wait for it, returns then, whichever thread took the signal.
static volatile sig_atomic_t interrupted_by = 0;

static void on_interrupt(int number)
{
    int saved = errno;
    if (!interrupted_by)
        interrupted_by = number;
    encoder_kill_from_signal();
    errno = saved;
}

void output_catch_interrupts()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    // No SA_RESTART: a blocking call on this thread returns with EINTR.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
}

void output_stop_if_interrupted()
{
    int number = interrupted_by;
    if (!number)
        return;
    progress_end();
    encoder_stop();
    partial_remove_all();
    fputs("ruce-capture: interrupted; the unfinished files are removed\n", stderr);
    exit(INTERRUPTED_STATUS_BASE + number);
}

void capture_give_up()
{
    output_stop_if_interrupted();
    encoder_stop();
    partial_remove_all();
    exit(CAPTURE_FAILURE_STATUS);
}

void capture_fail(const char* format, ...)
{
    // A failure that follows a signal is the signal's doing (a write or a wait cut
    // short): the run ends as interrupted.
    output_stop_if_interrupted();
    progress_end();
    va_list args;
    va_start(args, format);
    fputs("ruce-capture: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    capture_give_up();
}

static void check_encoder(bool ok)
{
    if (!ok)
        capture_fail("%s", encoder_error());
}

static int create_partial(const char* final_path)
{
    int slot = partial_create(final_path);
    if (slot < 0)
        capture_fail("cannot write %s.partial: %s", final_path, strerror(errno));
    return slot;
}

static void commit_partial(int slot)
{
    if (!partial_commit(slot))
        capture_fail("cannot finish %s: %s", partial_path(slot), strerror(errno));
}

static void join_path(char* joined, const char* a, const char* b, const char* c)
{
    if (snprintf(joined, MAX_PATH_LENGTH, "%s%s%s", a, b, c) >= MAX_PATH_LENGTH)
        capture_fail("cannot write %s%s%s: %s", a, b, c, strerror(ENAMETOOLONG));
}

static void open_audio(const char* final_path)
{
    out.audio = create_partial(final_path);
    if (!wav_begin(partial_file(out.audio), AUDIO_RATE))
        capture_fail("cannot write %s: %s", partial_path(out.audio), strerror(errno));
}

static void prepare_video(const capture_request& r)
{
    const char* path = r.path;
    if (!encoder_available())
        capture_fail("ffmpeg not found on the PATH; it makes the video (--png DIR needs no ffmpeg)");
    out.matroska = ends_with(path, ".mkv");
    char name[MAX_PATH_LENGTH];
    out.final_video = create_partial(path);
    partial_close(out.final_video);
    join_path(name, path, ".video", "");
    out.video = create_partial(name);
    partial_close(out.video);
    join_path(name, path, ".wav", "");
    open_audio(name);
    check_encoder(encoder_start_video(partial_path(out.video), PICTURE_WIDTH, PICTURE_HEIGHT,
                                      r.scale, r.frame_samples, out.matroska));
}

static void prepare_png(const char* dir)
{
    struct stat st;
    if (stat(dir, &st) != 0 && !make_directories(dir))
        capture_fail("cannot make the directory %s: %s", dir, strerror(errno));
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
        capture_fail("cannot write PNG files into %s: not a directory", dir);
    snprintf(out.png_dir, sizeof out.png_dir, "%s", dir);
    char name[MAX_PATH_LENGTH];
    join_path(name, dir, "/", "audio.wav");
    open_audio(name);
}

// A WAV is written as it is, tagged; FLAC and Opus are encoded from a WAV beside them.
static void prepare_sound(const char* path)
{
    if (ends_with(path, ".wav")) {
        open_audio(path);
        return;
    }
    if (!encoder_available())
        capture_fail("ffmpeg not found on the PATH; it encodes %s (--out FILE.wav needs no ffmpeg)",
                     path);
    out.final_video = create_partial(path);
    partial_close(out.final_video);
    char name[MAX_PATH_LENGTH];
    join_path(name, path, ".wav", "");
    open_audio(name);
}

void output_prepare(const capture_request& r)
{
    if (r.kind == CAPTURE_VIDEO)
        prepare_video(r);
    else if (r.kind == CAPTURE_SOUND)
        prepare_sound(r.path);
    else if (r.kind == CAPTURE_PNG)
        prepare_png(r.path);
    else
        out.still = create_partial(r.path);
}

FILE* output_sound_file()
{
    return out.audio >= 0 ? partial_file(out.audio) : NULL;
}

// A picture enlarged for --size 2160, before it is written as a PNG (a video's
// encoder enlarges its own).
static unsigned char enlarged_rgb[CAPTURE_FRAME_BYTES * MAX_CAPTURE_SCALE * MAX_CAPTURE_SCALE];

static void write_png_to(const capture_request& r, int slot, const unsigned char* rgb)
{
    if (r.scale > 1) {
        enlarge_rgb(rgb, PICTURE_WIDTH, PICTURE_HEIGHT, r.scale, enlarged_rgb);
        rgb = enlarged_rgb;
    }
    if (!write_png(partial_file(slot), rgb, capture_width(r), capture_height(r)))
        capture_fail("cannot write %s: %s", partial_path(slot), strerror(errno));
    commit_partial(slot);
}

void output_frame(const capture_request& r, long n, const unsigned char* rgb)
{
    if (r.kind == CAPTURE_VIDEO) {
        if (!encoder_feed(rgb, CAPTURE_FRAME_BYTES)) {
            output_stop_if_interrupted();
            progress_end();
            check_encoder(encoder_finish("encoding the pictures"));
            capture_fail("ffmpeg stopped taking pictures");
        }
    } else if (r.kind == CAPTURE_PNG) {
        char name[MAX_PATH_LENGTH], number[32];
        snprintf(number, sizeof number, "/%06ld.png", n);
        join_path(name, out.png_dir, number, "");
        write_png_to(r, create_partial(name), rgb);
    } else {
        write_png_to(r, out.still, rgb);
    }
}

void output_check_sound()
{
    if (pcm_capture_failed())
        capture_fail("cannot write %s: %s", partial_path(out.audio), strerror(errno));
}

void output_finish(const capture_request& r)
{
    // The tags of a sound file; a WAV written as the file itself carries them.
    bool tagged = r.kind == CAPTURE_SOUND && out.final_video < 0;
    if (out.audio >= 0 &&
        (pcm_capture_failed() ||
         !wav_finish(partial_file(out.audio), tagged ? DEMO_TITLE : nullptr, capture_version())))
        capture_fail("cannot write %s: %s", partial_path(out.audio), strerror(errno));
    if (r.kind == CAPTURE_SOUND && out.final_video >= 0) {
        partial_close(out.audio);
        check_encoder(encoder_sound(partial_path(out.audio), partial_path(out.final_video),
                                    ends_with(r.path, ".opus"), DEMO_TITLE, capture_version()));
        output_stop_if_interrupted();
        commit_partial(out.final_video);
        partial_remove_all();
        return;
    }
    if (r.kind == CAPTURE_VIDEO) {
        check_encoder(encoder_finish("encoding the pictures"));
        partial_close(out.audio);
        check_encoder(encoder_mux(partial_path(out.video), partial_path(out.audio),
                                  partial_path(out.final_video), out.matroska));
        // The last moment to stop: once renamed the file is finished, and a signal
        // after that ends nothing.
        output_stop_if_interrupted();
        commit_partial(out.final_video);
        partial_remove_all();
    } else if (r.kind == CAPTURE_PNG || r.kind == CAPTURE_SOUND) {
        output_stop_if_interrupted();
        commit_partial(out.audio);
    }
}
