#include "capture_encoder.h"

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
#include <unistd.h>

#include "audio.h"
#include "capture_files.h"

extern char** environ;

// H.264 at a quality where the scanlines survive; yuv420p for every player.
static const char VIDEO_CRF[] = "18";
static const char VIDEO_PRESET[] = "medium";

// Room for the step's name and ffmpeg's last line.
constexpr int MAX_ERROR_LENGTH = 1024;
constexpr int MAX_FFMPEG_LINE = 512;

static struct {
    pid_t pid;
    FILE* in;
    FILE* log;
    char error[MAX_ERROR_LENGTH];
} encoder = {-1, NULL, NULL, {0}};

static bool refuse(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(encoder.error, sizeof encoder.error, format, args);
    va_end(args);
    return false;
}

const char* encoder_error()
{
    return encoder.error;
}

bool encoder_available()
{
    const char* path = getenv("PATH");
    if (!path)
        return false;
    char candidate[MAX_PATH_LENGTH];
    while (*path) {
        size_t length = strcspn(path, ":");
        if (length > 0 && snprintf(candidate, sizeof candidate, "%.*s/%s", (int)length, path,
                                   "ffmpeg") < (int)sizeof candidate) {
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

void encoder_stop()
{
    if (encoder.in)
        fclose(encoder.in);
    encoder.in = NULL;
    if (encoder.pid > 0) {
        kill(encoder.pid, SIGTERM);
        waitpid(encoder.pid, NULL, 0);
    }
    encoder.pid = -1;
}

// Starts ffmpeg with its error output in a temporary file; with `feed` its standard
// input is a pipe left in encoder.in.
static bool start_ffmpeg(char* const* args, bool feed)
{
    encoder.log = tmpfile();
    if (!encoder.log)
        return refuse("cannot make a temporary file for ffmpeg's messages: %s", strerror(errno));
    int pipe_fds[2] = {-1, -1};
    if (feed && pipe(pipe_fds) != 0)
        return refuse("cannot make a pipe to ffmpeg: %s", strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (feed) {
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, fileno(encoder.log), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fileno(encoder.log), STDERR_FILENO);
    pid_t pid;
    int err = posix_spawnp(&pid, "ffmpeg", &actions, NULL, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (feed)
        close(pipe_fds[0]);
    if (err != 0) {
        if (feed)
            close(pipe_fds[1]);
        return refuse("cannot start ffmpeg: %s", strerror(err));
    }
    encoder.pid = pid;
    if (feed) {
        encoder.in = fdopen(pipe_fds[1], "wb");
        if (!encoder.in)
            return refuse("cannot write to ffmpeg: %s", strerror(errno));
    }
    return true;
}

// The last line ffmpeg printed, for the one line that reports its failure.
static const char* ffmpeg_last_words()
{
    static char line[MAX_FFMPEG_LINE];
    static char last[MAX_FFMPEG_LINE];
    last[0] = '\0';
    rewind(encoder.log);
    while (fgets(line, sizeof line, encoder.log)) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0])
            memcpy(last, line, sizeof last);
    }
    return last[0] ? last : "no message";
}

bool encoder_finish(const char* step)
{
    bool fed_ok = true;
    if (encoder.in) {
        fed_ok = fclose(encoder.in) == 0;
        encoder.in = NULL;
    }
    int status = 0;
    pid_t pid = encoder.pid;
    encoder.pid = -1;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !fed_ok)
        return refuse("ffmpeg failed while %s: %s", step, ffmpeg_last_words());
    fclose(encoder.log);
    encoder.log = NULL;
    return true;
}

bool encoder_feed(const unsigned char* bytes, size_t size)
{
    return fwrite(bytes, 1, size, encoder.in) == size;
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

// In MP4 one tick per sample, so that every frame lasts exactly AUDIO_BLOCK_FRAMES
// ticks; Matroska counts in milliseconds and takes no track time scale.
static void add_mp4_timing(arg_list* list, char (&timescale)[32])
{
    snprintf(timescale, sizeof timescale, "%d", AUDIO_RATE);
    const char* const timing[] = {"-video_track_timescale", timescale};
    add_args(list, timing);
}

bool encoder_start_video(const char* path, int width, int height, bool matroska)
{
    char size[32], rate[32], timescale[32];
    snprintf(size, sizeof size, "%dx%d", width, height);
    snprintf(rate, sizeof rate, "%d/%d", AUDIO_RATE, AUDIO_BLOCK_FRAMES);
    const char* const input[] = {"-f", "rawvideo", "-pix_fmt", "rgb24", "-s", size,
                                 "-r", rate, "-i", "pipe:0"};
    const char* const encode[] = {"-an", "-c:v", "libx264", "-preset", VIDEO_PRESET,
                                  "-crf", VIDEO_CRF, "-pix_fmt", "yuv420p"};
    const char* const output[] = {"-f", matroska ? "matroska" : "mp4", path};
    arg_list a = {{NULL}, 0};
    add_args(&a, FFMPEG_QUIET);
    add_args(&a, input);
    add_args(&a, encode);
    if (!matroska)
        add_mp4_timing(&a, timescale);
    add_args(&a, output);
    return start_ffmpeg((char* const*)a.v, true);
}

bool encoder_mux(const char* video, const char* audio, const char* path, bool matroska)
{
    char timescale[32];
    const char* const inputs[] = {"-i", video, "-i", audio,
                                  "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy"};
    const char* const sound[] = {"-c:a", matroska ? "pcm_s16le" : "alac"};
    const char* const output[] = {"-f", matroska ? "matroska" : "mp4", path};
    arg_list a = {{NULL}, 0};
    add_args(&a, FFMPEG_QUIET);
    add_args(&a, inputs);
    add_args(&a, sound);
    if (!matroska)
        add_mp4_timing(&a, timescale);
    add_args(&a, output);
    return start_ffmpeg((char* const*)a.v, false) && encoder_finish("adding the sound");
}
