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

// MP4 is for players: H.264 at a quality where the scanlines survive, yuv420p for
// every one of them.
static const char VIDEO_CRF[] = "18";
static const char VIDEO_PRESET[] = "medium";
// What the encoder keeps in memory grows with its frame threads (about 90 MB each at
// 2160p; unless told, one for every two thirds of a core) and the frames it looks
// ahead (25 MB each, 40 at this preset): at 2160p60 ffmpeg peaked at 1.8 GB with the
// 4 threads of 3 cores, and at 3.3 GB with the 22 of 15 cores. With 3 threads and 8
// frames it peaks at 0.94 GB whatever the machine, and a pass on 3 cores took 4:09
// against 4:40 and 5:49 before (645 CPU seconds against 705 and 887): the renderer
// keeps a core busy anyway, and a shorter lookahead costs less.
static const char VIDEO_THREADS[] = "3";
static const char VIDEO_LOOKAHEAD_FRAMES[] = "8";
// Browsers and video sites decode HD video that carries no tags as BT.709, and players
// that read tags follow them: the pictures are converted with the BT.709 matrix at the
// limited range that H.264 players expect, and the stream says so, so that every player
// shows the renderer's colours alike.
// The tags are set on the pictures themselves, by the filter chain's last step: ffmpeg 7
// (Debian 13) takes them for the stream from the pictures and drops what the command
// line asks where the pictures say nothing.
static const char VIDEO_COLOUR_CONVERSION[] = "out_color_matrix=bt709:out_range=tv";
static const char VIDEO_COLOUR_TAGS[] =
    "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv";
// Matroska is for keeping and editing: FFV1, the pictures' RGB exactly, every frame a
// keyframe of its own (so that an editor cuts anywhere), each slice with a CRC that
// shows damage; the slices are also what its threads share out.
static const char ARCHIVE_SLICES[] = "16";
// The archive's pictures are the renderer's sRGB values themselves: full range, no
// matrix.
static const char ARCHIVE_COLOUR_TAGS[] =
    "setparams=color_primaries=bt709:color_trc=iec61966-2-1:colorspace=gbr:range=pc";

// Room for the step's name and ffmpeg's last line.
constexpr int MAX_ERROR_LENGTH = 1024;
constexpr int MAX_FFMPEG_LINE = 512;
// A path with the "file:" in front of it.
constexpr int MAX_FFMPEG_PATH = MAX_PATH_LENGTH + 8;

static struct {
    pid_t pid;
    FILE* in;
    FILE* log;
    char error[MAX_ERROR_LENGTH];
} encoder = {-1, NULL, NULL, {0}};

// The encoder's process group for encoder_kill_from_signal: set once it is started,
// cleared before it is reaped, so that a signal never reaches a pid given to another
// process since.
static volatile sig_atomic_t signal_group = -1;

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

void encoder_kill_from_signal()
{
    pid_t group = signal_group;
    if (group > 0)
        kill(-group, SIGKILL);
}

// Waits for the encoder to end, then reaps it. False when the wait was cut short by a
// caught signal; the encoder is then still there for encoder_stop.
static bool wait_encoder(int* status)
{
    siginfo_t info;
    if (waitid(P_PID, encoder.pid, &info, WEXITED | WNOWAIT) != 0)
        return false;
    signal_group = -1;
    waitpid(encoder.pid, status, 0);
    encoder.pid = -1;
    return true;
}

void encoder_stop()
{
    // What it has made is thrown away: killed, it cannot linger over its last frames
    // or wait for input that will not come.
    if (encoder.pid > 0)
        kill(-encoder.pid, SIGKILL);
    if (encoder.in)
        fclose(encoder.in);
    encoder.in = NULL;
    int status;
    while (encoder.pid > 0 && !wait_encoder(&status) && errno == EINTR) {
    }
    encoder.pid = -1;
    signal_group = -1;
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
    // A process group of its own, so that a Ctrl-C on the terminal reaches only
    // ruce-capture, which then ends it; SIGPIPE back to its default, which
    // ruce-capture ignores.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    int err = posix_spawnp(&pid, "ffmpeg", &actions, &attributes, args, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (feed)
        close(pipe_fds[0]);
    if (err != 0) {
        if (feed)
            close(pipe_fds[1]);
        return refuse("cannot start ffmpeg: %s", strerror(err));
    }
    encoder.pid = pid;
    signal_group = pid;
    if (feed) {
        encoder.in = fdopen(pipe_fds[1], "wb");
        if (!encoder.in)
            return refuse("cannot write to ffmpeg: %s", strerror(errno));
        // Each write is a whole picture anyway; unbuffered, closing never writes, so
        // that closing the pipe to an encoder that has stopped reading cannot block.
        setvbuf(encoder.in, NULL, _IONBF, 0);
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
    if (!wait_encoder(&status))
        return refuse("waiting for ffmpeg while %s: %s", step, strerror(errno));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fed_ok)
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
constexpr int MAX_FFMPEG_ARGS = 64;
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

// In MP4 one tick per sample, so that every frame lasts a whole number of ticks;
// Matroska counts in milliseconds and takes no track time scale.
static void add_mp4_timing(arg_list* list, char (&timescale)[32])
{
    snprintf(timescale, sizeof timescale, "%d", AUDIO_RATE);
    const char* const timing[] = {"-video_track_timescale", timescale};
    add_args(list, timing);
}

// ffmpeg reads a name that starts with "-" as an option and one with a ":" in it as a
// protocol's address; after "file:" every name is the file's own, whatever it holds.
static const char* as_file(char (&url)[MAX_FFMPEG_PATH], const char* path)
{
    snprintf(url, sizeof url, "file:%s", path);
    return url;
}

constexpr int MAX_FILTER_LENGTH = 256;

// ffmpeg enlarges the pictures by nearest neighbour: the same bytes as enlarging them
// here (the whole files compared equal), at a quarter of the bytes through the pipe,
// and a 2160p60 capture of the pillar field took 16-18 s against 20 s. For the MP4 the
// same scaler converts to YUV; enlarged, each 2 x 2 block then keeps its pixel's
// chroma exactly. Last, the pictures are tagged with their colours.
static void add_picture_filter(arg_list* list, int scale, bool matroska,
                               char (&filter)[MAX_FILTER_LENGTH])
{
    int at = 0;
    if (scale > 1)
        at = snprintf(filter, sizeof filter, "scale=iw*%d:ih*%d:flags=neighbor", scale, scale);
    if (!matroska)
        at += snprintf(filter + at, sizeof filter - at, "%s%s,format=yuv420p",
                       scale > 1 ? ":" : "scale=", VIDEO_COLOUR_CONVERSION);
    snprintf(filter + at, sizeof filter - at, "%s%s", at > 0 ? "," : "",
             matroska ? ARCHIVE_COLOUR_TAGS : VIDEO_COLOUR_TAGS);
    const char* const picture[] = {"-vf", filter};
    add_args(list, picture);
}

bool encoder_start_video(const char* path, int width, int height, int scale, long frame_samples,
                         bool matroska)
{
    char size[32], rate[32], timescale[32], filter[MAX_FILTER_LENGTH] = "", url[MAX_FFMPEG_PATH];
    snprintf(size, sizeof size, "%dx%d", width, height);
    snprintf(rate, sizeof rate, "%d/%ld", AUDIO_RATE, frame_samples);
    const char* const input[] = {"-f", "rawvideo", "-pix_fmt", "rgb24", "-s", size,
                                 "-r", rate, "-i", "pipe:0"};
    const char* const encode[] = {"-an", "-c:v", "libx264", "-preset", VIDEO_PRESET,
                                  "-crf", VIDEO_CRF, "-threads", VIDEO_THREADS,
                                  "-rc-lookahead", VIDEO_LOOKAHEAD_FRAMES, "-pix_fmt", "yuv420p"};
    const char* const archive[] = {"-an", "-c:v", "ffv1", "-level", "3", "-g", "1",
                                   "-slices", ARCHIVE_SLICES, "-slicecrc", "1",
                                   "-pix_fmt", "bgr0"};
    const char* const output[] = {"-f", matroska ? "matroska" : "mp4", as_file(url, path)};
    arg_list a = {{NULL}, 0};
    add_args(&a, FFMPEG_QUIET);
    add_args(&a, input);
    add_picture_filter(&a, scale, matroska, filter);
    if (matroska) {
        add_args(&a, archive);
    } else {
        add_args(&a, encode);
        add_mp4_timing(&a, timescale);
    }
    add_args(&a, output);
    return start_ffmpeg((char* const*)a.v, true);
}

bool encoder_mux(const char* video, const char* audio, const char* path, bool matroska)
{
    char timescale[32], bit_rate[16], video_url[MAX_FFMPEG_PATH], audio_url[MAX_FFMPEG_PATH], url[MAX_FFMPEG_PATH];
    snprintf(bit_rate, sizeof bit_rate, "%dk", SOUND_KBIT_RATE);
    const char* const inputs[] = {"-i", as_file(video_url, video), "-i", as_file(audio_url, audio),
                                  "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy"};
    const char* const pcm[] = {"-c:a", "pcm_s16le"};
    // The index (moov) ahead of the data, so that a web page can start playing while
    // the rest arrives.
    const char* const aac[] = {"-c:a", "aac", "-profile:a", "aac_low", "-b:a", bit_rate,
                               "-movflags", "+faststart"};
    const char* const output[] = {"-f", matroska ? "matroska" : "mp4", as_file(url, path)};
    arg_list a = {{NULL}, 0};
    add_args(&a, FFMPEG_QUIET);
    add_args(&a, inputs);
    if (matroska) {
        add_args(&a, pcm);
    } else {
        add_args(&a, aac);
        add_mp4_timing(&a, timescale);
    }
    add_args(&a, output);
    return start_ffmpeg((char* const*)a.v, false) && encoder_finish("adding the sound");
}

// FLAC's strongest standard level: ffmpeg encodes a pass's sound at it in 0.4 s.
static const char FLAC_LEVEL[] = "8";

bool encoder_sound(const char* audio, const char* path, bool opus, const char* title,
                   const char* comment)
{
    char audio_url[MAX_FFMPEG_PATH], url[MAX_FFMPEG_PATH], bit_rate[16];
    char title_tag[MAX_FFMPEG_LINE], comment_tag[MAX_FFMPEG_LINE];
    snprintf(bit_rate, sizeof bit_rate, "%dk", OPUS_KBIT_RATE);
    // ffmpeg writes its own name over an "encoder" tag, so the version is the comment.
    snprintf(title_tag, sizeof title_tag, "title=%s", title);
    snprintf(comment_tag, sizeof comment_tag, "comment=%s", comment);
    const char* const input[] = {"-i", as_file(audio_url, audio), "-map", "0:a:0",
                                 "-metadata", title_tag, "-metadata", comment_tag};
    const char* const flac[] = {"-c:a", "flac", "-compression_level", FLAC_LEVEL, "-f", "flac"};
    const char* const ogg_opus[] = {"-c:a", "libopus", "-b:a", bit_rate, "-f", "opus"};
    const char* const output[] = {as_file(url, path)};
    arg_list a = {{NULL}, 0};
    add_args(&a, FFMPEG_QUIET);
    add_args(&a, input);
    if (opus)
        add_args(&a, ogg_opus);
    else
        add_args(&a, flac);
    add_args(&a, output);
    return start_ffmpeg((char* const*)a.v, false) && encoder_finish("encoding the sound");
}
