// The files ruce-capture writes. Each is made under a ".partial" name in the
// directory it belongs in and renamed only once complete, so that an interrupted
// or failed capture never leaves a file that looks finished.
#pragma once
#include <stdio.h>

// Up to this many partial files are open at once (a video's picture, its sound and
// the muxed result).
constexpr int MAX_PARTIALS = 4;
constexpr int MAX_PATH_LENGTH = 4096;

// Creates "<final>.partial" for writing and remembers it. Returns the slot the other
// calls take, or -1 with errno set. Nothing here prints.
int partial_create(const char* final_path);
FILE* partial_file(int slot);
const char* partial_path(int slot);

// Closes (if still open) and renames the partial to its final name; false with errno
// set, the partial then still remembered for partial_remove_all.
bool partial_commit(int slot);

// Closes the partial and forgets it, leaving the file (for another program to read).
void partial_close(int slot);

// Removes every partial not yet committed. Safe to call at any time.
void partial_remove_all();

// Writes packed RGB, width x height, top row first, as an 8-bit RGB PNG. False when a
// write failed.
bool write_png(FILE* out, const unsigned char* rgb, int width, int height);

// Writes the width x height packed RGB picture `rgb` enlarged `scale` times into `out`
// (width x scale by height x scale, top row first): every pixel becomes a scale x
// scale block of its own colour, so that the enlarged picture holds nothing the
// original does not.
void enlarge_rgb(const unsigned char* rgb, int width, int height, int scale, unsigned char* out);

// Makes the directory `path` and every missing one above it, as `mkdir -p` does.
// False with errno set when one cannot be made or a part is not a directory.
bool make_directories(const char* path);

// A 16-bit stereo WAV at the given rate: a header with the sizes left open, then
// the samples; wav_finish fills in the sizes for the bytes written after the header.
// With a title it first adds a LIST INFO chunk after the samples, holding the title
// (INAM) and the comment (ICMT). False when a write failed.
bool wav_begin(FILE* out, int rate);
bool wav_finish(FILE* out, const char* title = nullptr, const char* comment = nullptr);

// Where the overlay's shaders are looked for, in this order: the working directory
// (as the live demo reads them), the folder the program itself lies in (the build's,
// or the install's lib/ruce/), and the install's lib/ruce/ seen from its bin/, for a
// copy of the program there. Each place is written as a prefix for a file name: "" for
// the working directory, otherwise a folder ending in "/".
constexpr int SHADER_PLACES = 3;
struct shader_places {
    char prefix[SHADER_PLACES][MAX_PATH_LENGTH];
    int count;
};

// The places for the program at program_path (an absolute path, as /proc/self/exe
// gives it); a place whose name would not fit is left out.
shader_places shader_places_for(const char* program_path);

// True when both shader files are regular files under the prefix.
bool shaders_under(const char* prefix);
