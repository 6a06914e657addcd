/*
 * Answers the program's ALSA calls without a sound card and records nearly all of them, in order,
 * with their main arguments. Answers come from scripted lists or, with alsa_answers.simulate set,
 * from a model of a playback queue drained at 44100 frames per second. That model has no thread or
 * timer: each avail, delay or write first calls play(), which catches up with clock_ns. Code under
 * test reads the same instant through the clock_gettime defined here once clock_scripted is set,
 * and a write to a full queue moves it forward.
 */
#include "alsa_record.h"

#include <alsa/asoundlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

alsa_script alsa_answers;
std::vector<alsa_call> alsa_calls;
std::vector<std::vector<short>> alsa_written;
// Not cleared by alsa_record_reset, so it counts writes over the whole process.
long alsa_process_writes = 0;
std::vector<alsa_device_write> alsa_device_writes;
bool clock_scripted = false;
long long clock_ns = 0;

// Any non-null handle will do: the stand-in never looks behind it.
static char fake_pcm;
static char fake_params;
static char fake_sw_params;
// These counters index the scripted lists and go back to zero only in alsa_record_reset; a list
// replaced without a reset is read from the old position.
static size_t writes_answered = 0;
static size_t avails_answered = 0;
static size_t recovers_answered = 0;
static size_t opens_answered = 0;
static int opens = 0;

// The simulated device: frames queued, whether it plays, whether it ran dry, and the
// scripted instant up to which its playing has been counted.
static struct {
    long queued;
    bool running;
    bool dry;
    long long counted_to;
} device;

// Also hands the monotonic clock back to the kernel. The device's counted_to and clock_ns both
// become 0, so no time is owed to the next play().
void alsa_record_reset()
{
    alsa_answers = alsa_script{};
    alsa_calls.clear();
    alsa_written.clear();
    writes_answered = 0;
    avails_answered = 0;
    recovers_answered = 0;
    opens_answered = 0;
    opens = 0;
    clock_scripted = false;
    clock_ns = 0;
    device = {};
    alsa_device_writes.clear();
}

// Puts the device in a chosen state as of the current scripted instant. With running true it plays
// from now on, without first having to be filled.
void alsa_device_reset(long queued, bool running)
{
    device.queued = queued;
    device.running = running;
    device.dry = false;
    device.counted_to = clock_ns;
}

// The queue as of the last play(); clock time passed since then is not yet taken off.
long alsa_device_queued()
{
    return device.queued;
}

static const long long NS_PER_S = 1000000000LL;

// Plays what the scripted clock has passed since the last look.
static void play()
{
    if (device.running && !device.dry && clock_ns > device.counted_to) {
        // Whole frames only. The time they took is charged, not all the time elapsed, so fractions
        // carry over to the next look: 1000000 ns gives 44 frames, charged as 997732 ns, and 2268
        // ns stay owed. Without this, frequent short looks would lose frames.
        long played = (long)((clock_ns - device.counted_to) * 44100 / NS_PER_S);
        long long used_ns = (long long)played * NS_PER_S / 44100;
        // An emptied queue forfeits the leftover time. It counts as an underrun only if
        // reports_xrun is set; otherwise the device keeps running and plays whatever is written
        // next.
        if (played >= device.queued) {
            device.queued = 0;
            device.dry = alsa_answers.reports_xrun;
            used_ns = clock_ns - device.counted_to;
        } else {
            device.queued -= played;
        }
        device.counted_to += used_ns;
    }
    // Time spent stopped or dry must not be counted as playing later.
    if (!device.running || device.dry)
        device.counted_to = clock_ns;
}

// The scripted instant from which the device's playing is counted: a device that has
// not begun yet plays nothing before then.
static void wait_for_start()
{
    if (device.counted_to > clock_ns)
        clock_ns = device.counted_to;
}

int clock_gettime(clockid_t clock, struct timespec* ts) noexcept
{
    if (clock_scripted && clock == CLOCK_MONOTONIC) {
        ts->tv_sec = (time_t)(clock_ns / NS_PER_S);
        ts->tv_nsec = (long)(clock_ns % NS_PER_S);
        return 0;
    }
    // Goes straight to the kernel, because calling clock_gettime by name here would call this
    // function again.
    return (int)syscall(SYS_clock_gettime, clock, ts);
}

int alsa_count(alsa_op op)
{
    int n = 0;
    for (const alsa_call& c : alsa_calls)
        n += c.op == op;
    return n;
}

static void record(alsa_op op, long a = 0, long b = 0)
{
    alsa_calls.push_back(alsa_call{op, a, b});
}

extern "C" {

int snd_pcm_open(snd_pcm_t** pcm, const char*, snd_pcm_stream_t stream, int mode)
{
    record(ALSA_OPEN, stream, mode);
    int result = alsa_answers.open_result;
    // The first open since the reset gets open_result; later ones take open_results in turn and
    // fall back to open_result when the list runs out.
    if (opens++ > 0 && opens_answered < alsa_answers.open_results.size())
        result = alsa_answers.open_results[opens_answered++];
    *pcm = result < 0 ? nullptr : (snd_pcm_t*)&fake_pcm;
    return result;
}

const char* snd_strerror(int err)
{
    return err == -2 ? "No such file or directory" : "scripted error";
}

int snd_pcm_hw_params_malloc(snd_pcm_hw_params_t** p)
{
    record(ALSA_HW_MALLOC);
    *p = (snd_pcm_hw_params_t*)&fake_params;
    return 0;
}

int snd_pcm_hw_params_any(snd_pcm_t*, snd_pcm_hw_params_t*)
{
    record(ALSA_HW_ANY);
    return 0;
}

int snd_pcm_hw_params_set_access(snd_pcm_t*, snd_pcm_hw_params_t*, snd_pcm_access_t access)
{
    record(ALSA_SET_ACCESS, access);
    return 0;
}

int snd_pcm_hw_params_set_format(snd_pcm_t*, snd_pcm_hw_params_t*, snd_pcm_format_t format)
{
    record(ALSA_SET_FORMAT, format);
    return 0;
}

int snd_pcm_hw_params_set_channels(snd_pcm_t*, snd_pcm_hw_params_t*, unsigned int channels)
{
    record(ALSA_SET_CHANNELS, channels);
    return 0;
}

int snd_pcm_hw_params_set_rate_near(snd_pcm_t*, snd_pcm_hw_params_t*, unsigned int* rate, int* dir)
{
    // The rate is left as asked, so the caller sees its request granted exactly; the period and
    // buffer setters below do the same.
    record(ALSA_SET_RATE_NEAR, *rate, dir ? *dir : 0);
    return 0;
}

int snd_pcm_hw_params_set_period_size_near(snd_pcm_t*, snd_pcm_hw_params_t*,
                                           snd_pcm_uframes_t* frames, int* dir)
{
    record(ALSA_SET_PERIOD_NEAR, (long)*frames, dir ? *dir : 0);
    return 0;
}

int snd_pcm_hw_params_set_buffer_size_near(snd_pcm_t*, snd_pcm_hw_params_t*,
                                           snd_pcm_uframes_t* frames)
{
    record(ALSA_SET_BUFFER_NEAR, (long)*frames);
    return 0;
}

int snd_pcm_hw_params(snd_pcm_t*, snd_pcm_hw_params_t*)
{
    record(ALSA_HW_PARAMS);
    return 0;
}

void snd_pcm_hw_params_free(snd_pcm_hw_params_t*)
{
    record(ALSA_HW_FREE);
}

int snd_pcm_get_params(snd_pcm_t*, snd_pcm_uframes_t* buffer, snd_pcm_uframes_t* period)
{
    record(ALSA_GET_PARAMS, alsa_answers.buffer_frames, alsa_answers.period_frames);
    *buffer = (snd_pcm_uframes_t)alsa_answers.buffer_frames;
    *period = (snd_pcm_uframes_t)alsa_answers.period_frames;
    return 0;
}

int snd_pcm_sw_params_malloc(snd_pcm_sw_params_t** p)
{
    record(ALSA_SW_MALLOC);
    *p = (snd_pcm_sw_params_t*)&fake_sw_params;
    return 0;
}

int snd_pcm_sw_params_current(snd_pcm_t*, snd_pcm_sw_params_t*)
{
    record(ALSA_SW_CURRENT);
    return 0;
}

int snd_pcm_sw_params_set_start_threshold(snd_pcm_t*, snd_pcm_sw_params_t*, snd_pcm_uframes_t frames)
{
    record(ALSA_SET_START_THRESHOLD, (long)frames);
    return 0;
}

int snd_pcm_sw_params_set_avail_min(snd_pcm_t*, snd_pcm_sw_params_t*, snd_pcm_uframes_t frames)
{
    record(ALSA_SET_AVAIL_MIN, (long)frames);
    return 0;
}

int snd_pcm_sw_params(snd_pcm_t*, snd_pcm_sw_params_t*)
{
    record(ALSA_SW_PARAMS);
    return 0;
}

void snd_pcm_sw_params_free(snd_pcm_sw_params_t*)
{
    record(ALSA_SW_FREE);
}

snd_pcm_sframes_t snd_pcm_avail(snd_pcm_t*)
{
    if (alsa_answers.simulate) {
        play();
        long room = device.dry ? -EPIPE : alsa_answers.buffer_frames - device.queued;
        record(ALSA_AVAIL, room);
        return room;
    }
    long answer = alsa_answers.buffer_frames;
    if (avails_answered < alsa_answers.avail_results.size())
        answer = alsa_answers.avail_results[avails_answered++];
    record(ALSA_AVAIL, answer);
    return answer;
}

int snd_pcm_delay(snd_pcm_t*, snd_pcm_sframes_t* delay)
{
    if (alsa_answers.simulate) {
        play();
        record(ALSA_DELAY, device.queued);
        // Like the real call on an underrun, this fails and leaves the caller's delay unwritten.
        if (device.dry)
            return -EPIPE;
        *delay = device.queued;
        return 0;
    }
    record(ALSA_DELAY, alsa_answers.delay_frames);
    if (alsa_answers.delay_result == 0)
        *delay = alsa_answers.delay_frames;
    return alsa_answers.delay_result;
}

int snd_pcm_prepare(snd_pcm_t*)
{
    record(ALSA_PREPARE);
    // Drops what was queued and clears the dry state; playing resumes only after the writes have
    // filled the buffer again.
    alsa_device_reset(0, false);
    return 0;
}

// A full device makes the write wait, on the scripted clock, for a period's room.
static snd_pcm_sframes_t simulated_write(const short* block, long frames)
{
    play();
    if (device.dry)
        return -EPIPE;
    // The longest queue that still leaves one period free. With a buffer of 1024 and a period of
    // 256 it is 768, so a queue of 1000 must first play 232 frames.
    long room_needed = alsa_answers.buffer_frames - alsa_answers.period_frames;
    if (device.running && device.queued > room_needed) {
        wait_for_start();
        long wait = device.queued - room_needed;
        // Rounded up to a whole nanosecond: 232 frames take 5260771 ns. Rounded down, play() could
        // count one frame too few and leave less than a period free.
        clock_ns += ((long long)wait * NS_PER_S + 44099) / 44100;
        play();
    }
    alsa_device_writes.push_back(alsa_device_write{clock_ns, device.queued, {block[0], block[1]}});
    device.queued += frames;
    // Starts on a full buffer, whatever start threshold was set. With start_late_ns above zero,
    // counted_to lies in the future and play() takes nothing off until the clock gets there.
    if (!device.running && device.queued >= alsa_answers.buffer_frames) {
        device.running = true;
        device.counted_to = clock_ns + alsa_answers.start_late_ns;
    }
    return frames;
}

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t*, const void* buffer, snd_pcm_uframes_t frames)
{
    record(ALSA_WRITEI, (long)frames);
    const short* s = (const short*)buffer;
    alsa_written.emplace_back(s, s + 2 * frames);
    alsa_process_writes++;
    // A scripted result wins even while simulating, and its frames never enter the device's queue.
    // The samples, two per frame, were recorded above whatever the answer.
    if (writes_answered < alsa_answers.write_results.size())
        return alsa_answers.write_results[writes_answered++];
    if (alsa_answers.simulate)
        return simulated_write(s, (long)frames);
    return (snd_pcm_sframes_t)frames;
}

int snd_pcm_recover(snd_pcm_t*, int err, int silent)
{
    record(ALSA_RECOVER, err, silent);
    int result = 0;
    if (recovers_answered < alsa_answers.recover_results.size())
        result = alsa_answers.recover_results[recovers_answered++];
    // A scripted failure leaves the device as it was, so a dry one keeps answering -EPIPE.
    if (result == 0)
        alsa_device_reset(0, false);
    return result;
}

int snd_lib_error_set_handler(snd_lib_error_handler_t)
{
    return 0;
}

int snd_pcm_nonblock(snd_pcm_t*, int nonblock)
{
    record(ALSA_NONBLOCK, nonblock);
    return 0;
}

int snd_pcm_drain(snd_pcm_t*)
{
    // Returns at once: the queue is not played out and the scripted clock does not move.
    record(ALSA_DRAIN);
    return 0;
}

int snd_pcm_close(snd_pcm_t*)
{
    record(ALSA_CLOSE);
    return 0;
}
}
