// ruce-capture: plays the demo with no window on a clock that advances one audio
// block per frame, and writes what it plays: a video through ffmpeg, a PNG sequence
// with its sound, or a single still. Every error is one line on standard error and
// status 2, with no partial file left behind.
#include <GL/glew.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "audio.h"
#include "capture.h"
#include "capture_files.h"
#include "demo.h"
#include "offscreen.h"
#include "overlay.h"
#include "pcm_capture.h"

extern char** environ;

static const int FAILURE_STATUS = 2;
static const size_t FRAME_BYTES = (size_t)PICTURE_WIDTH * PICTURE_HEIGHT * 3;
static unsigned char frame_rgb[FRAME_BYTES];

// A short capture finishes quietly; a longer one shows its progress a few times a
// second.
static const double PROGRESS_AFTER_S = 2.0;
static const double PROGRESS_EVERY_S = 0.25;

// H.264 at a quality where the scanlines survive; yuv420p for every player.
static const char VIDEO_CRF[] = "18";
static const char VIDEO_PRESET[] = "medium";

static timespec run_start;
static bool progress_shown = false;
static double progress_last_s = 0.0;

static pid_t encoder_pid = -1;
static FILE* encoder_in = NULL;
static FILE* encoder_log = NULL;

static double seconds_since_start()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - run_start.tv_sec) + (now.tv_nsec - run_start.tv_nsec) * 1e-9;
}

static void progress_end()
{
    if (progress_shown)
        fputc('\n', stderr);
    progress_shown = false;
}

static void stop_encoder()
{
    if (encoder_in)
        fclose(encoder_in);
    encoder_in = NULL;
    if (encoder_pid > 0) {
        kill(encoder_pid, SIGTERM);
        waitpid(encoder_pid, NULL, 0);
    }
    encoder_pid = -1;
}

// Ends the run after its message has been printed (or after a failure that printed
// its own line).
[[noreturn]] static void give_up()
{
    stop_encoder();
    partial_remove_all();
    exit(FAILURE_STATUS);
}

[[noreturn]] static void fail(const char* format, ...)
{
    progress_end();
    va_list args;
    va_start(args, format);
    fputs("ruce-capture: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    give_up();
}

// Rates are averaged over the whole run: scenes differ in cost tenfold, and a
// steady figure says more than the last quarter second did.
static void progress(long done, long total)
{
    double now = seconds_since_start();
    if (!progress_shown && now < PROGRESS_AFTER_S)
        return;
    if (done < total && progress_shown && now - progress_last_s < PROGRESS_EVERY_S)
        return;
    double fps = now > 0.0 ? done / now : 0.0;
    long left = fps > 0.0 ? (long)((total - done) / fps + 0.5) : 0;
    fprintf(stderr, "\rruce-capture: frame %ld/%ld, %.1f fps, %ld:%02ld left   ", done, total,
            fps, left / 60, left % 60);
    progress_shown = true;
    progress_last_s = now;
    if (done == total)
        progress_end();
}

static int create_partial(const char* final_path)
{
    int slot = partial_create(final_path);
    if (slot < 0)
        fail("cannot write %s.partial: %s", final_path, strerror(errno));
    return slot;
}

static void commit_partial(int slot)
{
    if (!partial_commit(slot))
        fail("cannot finish %s: %s", partial_path(slot), strerror(errno));
}

static void join_path(char* out, const char* a, const char* b, const char* c)
{
    if (snprintf(out, MAX_PATH_LENGTH, "%s%s%s", a, b, c) >= MAX_PATH_LENGTH)
        fail("cannot write %s%s%s: %s", a, b, c, strerror(ENAMETOOLONG));
}

// ----- ffmpeg -------------------------------------------------------------------

static bool on_path(const char* program)
{
    const char* path = getenv("PATH");
    if (!path)
        return false;
    char candidate[MAX_PATH_LENGTH];
    while (*path) {
        size_t length = strcspn(path, ":");
        if (length > 0 && snprintf(candidate, sizeof candidate, "%.*s/%s", (int)length, path,
                                   program) < (int)sizeof candidate) {
            struct stat st;
            if (stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && access(candidate, X_OK) == 0)
                return true;
        }
        path += length;
        if (*path == ':')
            path++;
    }
    return false;
}

// Starts ffmpeg with its error output in a temporary file; with `feed` its standard
// input is a pipe left in encoder_in.
static void start_ffmpeg(char* const* args, bool feed)
{
    encoder_log = tmpfile();
    if (!encoder_log)
        fail("cannot make a temporary file for ffmpeg's messages: %s", strerror(errno));
    int pipe_fds[2] = {-1, -1};
    if (feed && pipe(pipe_fds) != 0)
        fail("cannot make a pipe to ffmpeg: %s", strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (feed) {
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, fileno(encoder_log), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fileno(encoder_log), STDERR_FILENO);
    pid_t pid;
    int err = posix_spawnp(&pid, "ffmpeg", &actions, NULL, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (feed)
        close(pipe_fds[0]);
    if (err != 0) {
        if (feed)
            close(pipe_fds[1]);
        fail("cannot start ffmpeg: %s", strerror(err));
    }
    encoder_pid = pid;
    if (feed) {
        encoder_in = fdopen(pipe_fds[1], "wb");
        if (!encoder_in)
            fail("cannot write to ffmpeg: %s", strerror(errno));
    }
}

// The last line ffmpeg printed, for the one line that reports its failure.
static const char* ffmpeg_last_words()
{
    static char line[512];
    static char last[512];
    last[0] = '\0';
    rewind(encoder_log);
    while (fgets(line, sizeof line, encoder_log)) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0])
            memcpy(last, line, sizeof last);
    }
    return last[0] ? last : "no message";
}

static void finish_ffmpeg(const char* step)
{
    bool fed_ok = true;
    if (encoder_in) {
        fed_ok = fclose(encoder_in) == 0;
        encoder_in = NULL;
    }
    int status = 0;
    pid_t pid = encoder_pid;
    encoder_pid = -1;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !fed_ok)
        fail("ffmpeg failed while %s: %s", step, ffmpeg_last_words());
    fclose(encoder_log);
    encoder_log = NULL;
}

// ----- the outputs ----------------------------------------------------------------

struct outputs {
    int audio;         // the WAV being written, or -1
    int video;         // the picture-only video ffmpeg encodes into, or -1
    int final_video;   // the muxed video, or -1
    int still;         // the still's file, or -1
    bool matroska;     // .mkv: PCM sound in Matroska; otherwise ALAC in MP4
    char png_dir[MAX_PATH_LENGTH];
};

static outputs out = {-1, -1, -1, -1, false, {0}};

static bool ends_with(const char* s, const char* tail)
{
    size_t n = strlen(s), m = strlen(tail);
    return n >= m && strcmp(s + n - m, tail) == 0;
}

static void open_audio(const char* final_path)
{
    out.audio = create_partial(final_path);
    if (!wav_begin(partial_file(out.audio), AUDIO_RATE))
        fail("cannot write %s: %s", partial_path(out.audio), strerror(errno));
}

// ffmpeg's command line, built up one argument at a time.
constexpr int MAX_FFMPEG_ARGS = 48;
struct arg_list {
    const char* v[MAX_FFMPEG_ARGS + 1];
    int count;
};

template <int N>
static void add_args(arg_list* list, const char* const (&args)[N])
{
    for (int i = 0; i < N && list->count < MAX_FFMPEG_ARGS; i++)
        list->v[list->count++] = args[i];
    list->v[list->count] = NULL;
}

static const char* const FFMPEG_QUIET[] = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel",
                                           "error", "-y"};
// In MP4 one tick per sample, so that every frame lasts exactly 1024 ticks; Matroska
// counts in milliseconds and takes no track time scale.
static const char* const MP4_TIMING[] = {"-video_track_timescale", "44100"};

static void start_video_encoder()
{
    char size[32], rate[32];
    snprintf(size, sizeof size, "%dx%d", PICTURE_WIDTH, PICTURE_HEIGHT);
    snprintf(rate, sizeof rate, "%d/%d", AUDIO_RATE, AUDIO_BLOCK_FRAMES);
    const char* const input[] = {"-f", "rawvideo", "-pix_fmt", "rgb24", "-s", size,
                                 "-r", rate, "-i", "pipe:0"};
    const char* const encode[] = {"-an", "-c:v", "libx264", "-preset", VIDEO_PRESET,
                                  "-crf", VIDEO_CRF, "-pix_fmt", "yuv420p"};
    const char* const output[] = {"-f", out.matroska ? "matroska" : "mp4",
                                  partial_path(out.video)};
    arg_list a = {{NULL}, 0};
    add_args(&a, FFMPEG_QUIET);
    add_args(&a, input);
    add_args(&a, encode);
    if (!out.matroska)
        add_args(&a, MP4_TIMING);
    add_args(&a, output);
    start_ffmpeg((char* const*)a.v, true);
}

static void prepare_video(const char* path)
{
    if (!on_path("ffmpeg"))
        fail("ffmpeg not found on the PATH; it makes the video (--png DIR needs no ffmpeg)");
    out.matroska = ends_with(path, ".mkv");
    char name[MAX_PATH_LENGTH];
    out.final_video = create_partial(path);
    partial_close(out.final_video);
    join_path(name, path, ".video", "");
    out.video = create_partial(name);
    partial_close(out.video);
    join_path(name, path, ".wav", "");
    open_audio(name);
    start_video_encoder();
}

static void prepare_png(const char* dir)
{
    struct stat st;
    if (stat(dir, &st) != 0 && mkdir(dir, 0777) != 0)
        fail("cannot make the directory %s: %s", dir, strerror(errno));
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
        fail("cannot write PNG files into %s: not a directory", dir);
    snprintf(out.png_dir, sizeof out.png_dir, "%s", dir);
    char name[MAX_PATH_LENGTH];
    join_path(name, dir, "/", "audio.wav");
    open_audio(name);
}

static void prepare(const capture_request& r)
{
    if (r.kind == CAPTURE_VIDEO)
        prepare_video(r.path);
    else if (r.kind == CAPTURE_PNG)
        prepare_png(r.path);
    else
        out.still = create_partial(r.path);
}

static void write_png_to(int slot)
{
    if (!write_png(partial_file(slot), frame_rgb, PICTURE_WIDTH, PICTURE_HEIGHT))
        fail("cannot write %s: %s", partial_path(slot), strerror(errno));
    commit_partial(slot);
}

static void emit_frame(const capture_request& r, long n)
{
    if (r.kind == CAPTURE_VIDEO) {
        if (fwrite(frame_rgb, 1, FRAME_BYTES, encoder_in) != FRAME_BYTES) {
            progress_end();
            finish_ffmpeg("encoding the pictures");
            fail("ffmpeg stopped taking pictures");
        }
    } else if (r.kind == CAPTURE_PNG) {
        char name[MAX_PATH_LENGTH], number[32];
        snprintf(number, sizeof number, "/%06ld.png", n);
        join_path(name, out.png_dir, number, "");
        write_png_to(create_partial(name));
    } else {
        write_png_to(out.still);
    }
}

static void mux_video()
{
    const char* const inputs[] = {"-i", partial_path(out.video), "-i", partial_path(out.audio),
                                  "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy"};
    const char* const sound[] = {"-c:a", out.matroska ? "pcm_s16le" : "alac"};
    const char* const output[] = {"-f", out.matroska ? "matroska" : "mp4",
                                  partial_path(out.final_video)};
    arg_list a = {{NULL}, 0};
    add_args(&a, FFMPEG_QUIET);
    add_args(&a, inputs);
    add_args(&a, sound);
    if (!out.matroska)
        add_args(&a, MP4_TIMING);
    add_args(&a, output);
    start_ffmpeg((char* const*)a.v, false);
    finish_ffmpeg("adding the sound");
}

static void finish(const capture_request& r)
{
    if (out.audio >= 0 && (pcm_capture_failed() || !wav_finish(partial_file(out.audio))))
        fail("cannot write %s: %s", partial_path(out.audio), strerror(errno));
    if (r.kind == CAPTURE_VIDEO) {
        finish_ffmpeg("encoding the pictures");
        partial_close(out.audio);
        mux_video();
        commit_partial(out.final_video);
        partial_remove_all();
    } else if (r.kind == CAPTURE_PNG) {
        commit_partial(out.audio);
    }
}

// ----- playing ------------------------------------------------------------------------

static void start_demo()
{
    if (!offscreen_open(PICTURE_WIDTH, PICTURE_HEIGHT))
        give_up();
    init_gl_state();
    register_timeline();
    if (!audio_init())
        give_up();
    struct stat vert, frag;
    if (stat("fullscreen.vert", &vert) == 0 && S_ISREG(vert.st_mode) &&
        stat("scanlines.frag", &frag) == 0 && S_ISREG(frag.st_mode))
        build_overlay();
    else
        fputs("ruce-capture: no fullscreen.vert and scanlines.frag in the working directory;"
              " capturing without the overlay\n", stderr);
    restart_music();
}

// Frames before the first one written are played for their history (star fields,
// particles, the music) with the rasteriser off: no scene reads back what it drew.
static void play(const capture_request& r)
{
    bool skip_drawing = r.first_frame > 0 && GLEW_VERSION_3_0;
    if (skip_drawing)
        glEnable(GL_RASTERIZER_DISCARD);
    pcm_capture_to(NULL);
    for (long n = 0; n < r.end_frame; n++) {
        if (n == r.first_frame) {
            if (skip_drawing)
                glDisable(GL_RASTERIZER_DISCARD);
            if (out.audio >= 0)
                pcm_capture_to(partial_file(out.audio));
        }
        demo_frame(frame_elapsed(n));
        if (n >= r.first_frame) {
            glFinish();
            offscreen_read_rgb(frame_rgb);
            emit_frame(r, n);
        }
        if (pcm_capture_failed())
            fail("cannot write %s: %s", partial_path(out.audio), strerror(errno));
        progress(n + 1, r.end_frame);
    }
    audio_shutdown();
}

int main(int argc, char** argv)
{
    clock_gettime(CLOCK_MONOTONIC, &run_start);
    // A dead ffmpeg shows as a failed write, reported, instead of ending the run.
    signal(SIGPIPE, SIG_IGN);
    capture_request request;
    if (!parse_capture_args(argc, argv, &request))
        return FAILURE_STATUS;
    prepare(request);
    start_demo();
    play(request);
    finish(request);
    // The context ends with the process, as the demo's does: releasing it unloads
    // Mesa's driver, whose few remaining allocations would then count as leaks.
    return 0;
}
