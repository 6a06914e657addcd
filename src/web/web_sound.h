// The web edition's sound: the compiled-in module played in the page through Web
// Audio, and the demo's time taken from what the browser's output really plays.
//
// The song is rendered in the page by the native player code (audio.cpp and
// xm_player.cpp over libopenmpt built for wasm, at the same settings), block by block
// as the capture renders it: a pass of the song is PASS_BLOCKS blocks (77.021 s), its
// samples exactly the 16-bit ones the native demo writes (each played as s / 32768,
// which Chromium's 16-bit output turns back into s). Each pass is one AudioBuffer
// played by one AudioBufferSourceNode, started on the sample frame where the previous
// pass's ends, so the songs follow each other as the native demo restarts them. The
// first pass is rendered while the page waits for its gesture (about a second of work
// here), the next during the current one, a few blocks a frame, done by half-way.
//
// Time: the song's place heard now is AudioContext.getOutputTimestamp()'s contextTime
// moved on by the time since its performanceTime. A pass's t = 0 is the moment its
// song begins to be heard; t is the seconds of that pass's song heard, held at 77 for
// the 0.021 s of song past a pass of the timeline, and never runs backwards within a
// pass. audio_level is the level after the block heard, music_playing is true while a
// song plays, as in the native demo.
//
// Everything runs on the page's main thread; the state is static. Nothing here draws.
#pragma once

// What one frame of the live page shows.
struct web_sound_frame {
    float t;          // demo time, seconds in [0, 77]; 0 until the song is heard
    long pass;        // the pass it lies in, 0 for the first
    bool playing;     // the song is heard (false before the start and while suspended)
    double heard_s;   // seconds of the pass's song heard at this frame; -1 before the start
};

// Creates the player from the compiled-in module (the same bytes and the same checks
// as the native audio_init, which prints "XM context created: %p" on the console) and
// defines window.ruceLog and window.ruceSongBlocks(pass) (the FNV-1a checksum of each
// block of a pass's 16-bit samples as the page holds them, for the tests; null before
// the pass is rendered and after it has played); no AudioContext yet (a browser warns
// of one made before a gesture). False, after the console error lines, when the module is refused, there is
// no memory, or the browser has no Web Audio; the page then plays on without sound, its
// clock the page's own (performance.now()). Call once, before any other call here.
bool web_sound_init();

// The user's gesture (click, tap, key) or ?autoplay: makes the AudioContext at 44100
// Hz and starts it, which a browser allows only inside the gesture's handler (or under
// an autoplay policy that needs none). The song starts once its first pass is rendered
// and the context runs, 0.1 s after that. A later call (the next gesture) only starts
// a context the browser held back. Returns at once.
void web_sound_start();

// True once web_sound_start has been called.
bool web_sound_started();

// Once per frame of the live page, before it draws: renders a share of the song ahead
// (a few milliseconds' work), schedules a pass's song as it is finished, reads the
// output clock and returns the frame's time; sets audio_level and music_playing, and
// appends [performance.now() ms, t s, heard_s] to window.ruceLog (its last 4096
// frames). Before the song is heard: t = 0, pass 0, playing false, audio_level 0; a
// context that stops reporting later holds the last frame's t and level. Without
// sound (web_sound_init false) t is the time since web_sound_start on
// performance.now(), wrapped at 77 s as the native clock wraps it.
web_sound_frame web_sound_next_frame();

// For the page's ?still=T: frame n of the capture's clock (n x 1024 / 44100 s), played
// as ruce-capture plays it (step_demo_frame at frame_elapsed(n)): the conductor's t and
// pass, the song restarted at each pass, one block rendered, audio_level and
// music_playing set as the capture has them. Call for n = 0, 1, 2 ... in order, with no
// web_sound_start; returns the frame's t. Nothing is played. web_sound_still_frame_at(T)
// is the frame on screen at T seconds, the last starting at or before T, the one
// `ruce-capture --still T` writes (written_frame_at_or_before); T in [0, 77].
float web_sound_still_frame(long n);
long web_sound_still_frame_at(double seconds);
