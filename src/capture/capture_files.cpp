/*
 * Keeps a small table of output files that grow under a temporary name, and turns pictures and
 * sound into PNG and WAV bytes for them. A slot number from partial_create stands for one file
 * until it is committed or removed, and the other partial calls index the table with it unchecked.
 * The writers take any open stream and report failure by their result, leaving errno for the
 * caller's message. The table, the deflate buffer and the WAV rate are static, so the code serves
 * one thread and one WAV at a time. The rest makes folders and finds where the shaders lie.
 */
#include "capture_files.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "overlay.h"

// A slot in use may have a null file: the stream is closed, but the file on disk is still ours to
// rename or remove.
struct partial {
    bool used;
    bool committed;
    FILE* file;
    char path[MAX_PATH_LENGTH];
    char final_path[MAX_PATH_LENGTH];
};

static partial partials[MAX_PARTIALS];

int partial_create(const char* final_path)
{
    int slot = -1;
    for (int i = 0; i < MAX_PARTIALS && slot < 0; i++)
        if (!partials[i].used)
            slot = i;
    // No library call has failed here, so errno is set by hand for the caller's message.
    if (slot < 0) {
        errno = EMFILE;
        return -1;
    }
    partial& p = partials[slot];
    // snprintf returns the length it wanted, so a cut-off name shows as a result of at least the
    // buffer's size. With 8 characters for ".partial", a final path may have at most 4087.
    if (snprintf(p.path, sizeof p.path, "%s.partial", final_path) >= (int)sizeof p.path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    snprintf(p.final_path, sizeof p.final_path, "%s", final_path);
    p.file = fopen(p.path, "wb");
    if (!p.file)
        return -1;
    // Claimed only once the file is open: a failure above leaves the slot free, and
    // partial_remove_all never unlinks a file that was not opened here.
    p.used = true;
    p.committed = false;
    return slot;
}

FILE* partial_file(int slot)
{
    return partials[slot].file;
}

const char* partial_path(int slot)
{
    return partials[slot].path;
}

void partial_close(int slot)
{
    partial& p = partials[slot];
    if (p.file)
        fclose(p.file);
    // Cleared so that a later commit or removal does not close the stream twice.
    p.file = NULL;
}

bool partial_commit(int slot)
{
    partial& p = partials[slot];
    bool ok = true;
    if (p.file) {
        // Buffered bytes may reach the disk only now, so a full disk can first show in fclose. The
        // rename must wait for its result.
        ok = fclose(p.file) == 0;
        p.file = NULL;
    }
    if (!ok || rename(p.path, p.final_path) != 0)
        return false;
    p.committed = true;
    // Frees the slot for the next file; a PNG sequence makes one partial per picture and would
    // otherwise run out after a few. After a failed rename the slot stays in use, so the file can
    // still be removed.
    p.used = false;
    return true;
}

void partial_remove_all()
{
    for (partial& p : partials) {
        if (!p.used)
            continue;
        if (p.file)
            fclose(p.file);
        p.file = NULL;
        // Closed partials go too, which is how a video's separate picture and sound files vanish
        // once the muxed file is committed.
        unlink(p.path);
        p.used = false;
    }
}

// Highest byte first, as PNG stores numbers: 1280 becomes 00 00 05 00.
static void put_be32(unsigned char* at, unsigned long v)
{
    at[0] = (unsigned char)(v >> 24);
    at[1] = (unsigned char)(v >> 16);
    at[2] = (unsigned char)(v >> 8);
    at[3] = (unsigned char)v;
}

// Lowest byte first, as WAV stores numbers: 44100 in 4 bytes becomes 44 AC 00 00.
static void put_le(unsigned char* at, unsigned long v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        at[i] = (unsigned char)(v >> (8 * i));
}

// The stored length counts the body alone, while the checksum covers type and body.
static bool write_chunk(FILE* out, const char* type, const unsigned char* body, size_t length)
{
    unsigned char head[8];
    put_be32(head, length);
    memcpy(head + 4, type, 4);
    unsigned long crc = crc32(0L, (const Bytef*)type, 4);
    // An empty chunk passes a null body, for which zlib's crc32 returns its starting value and
    // would lose the type's checksum.
    if (length)
        crc = crc32(crc, body, (uInt)length);
    unsigned char tail[4];
    put_be32(tail, crc);
    return fwrite(head, 1, 8, out) == 8 && (length == 0 || fwrite(body, 1, length, out) == length) &&
           fwrite(tail, 1, 4, out) == 4;
}

// Compressed picture data leaves in IDAT chunks of up to this many bytes.
constexpr int PNG_CHUNK_BYTES = 1 << 16;
// Fast deflate: the demo's pictures are mostly black and pack well at any level.
static const int PNG_LEVEL = 3;
static unsigned char deflated[PNG_CHUNK_BYTES];

bool write_png(FILE* out, const unsigned char* rgb, int width, int height)
{
    static const unsigned char SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    unsigned char header[13];
    put_be32(header, (unsigned long)width);
    put_be32(header + 4, (unsigned long)height);
    header[8] = 8;   // bits per sample
    header[9] = 2;   // RGB
    header[10] = 0;  // deflate
    header[11] = 0;  // adaptive filtering, each row's filter byte says which
    header[12] = 0;  // no interlace
    bool ok = fwrite(SIGNATURE, 1, 8, out) == 8 && write_chunk(out, "IHDR", header, 13);

    z_stream z;
    memset(&z, 0, sizeof z);
    if (deflateInit(&z, PNG_LEVEL) != Z_OK)
        return false;
    static const unsigned char FILTER_NONE = 0;
    size_t stride = (size_t)width * 3;
    // Runs one round past the last row; that extra round feeds nothing and only drains the
    // compressor.
    for (int row = 0; row <= height && ok; row++) {
        bool last = row == height;
        // Each row is its filter byte, then its pixels.
        for (int part = 0; part < 2 && !last; part++) {
            z.next_in = (Bytef*)(part == 0 ? &FILTER_NONE : rgb + row * stride);
            z.avail_in = (uInt)(part == 0 ? 1 : stride);
            // One call may fill the buffer before the input is used up, or hold everything back
            // and give nothing; an empty result writes no chunk.
            while (z.avail_in > 0 && ok) {
                z.next_out = deflated;
                z.avail_out = PNG_CHUNK_BYTES;
                deflate(&z, Z_NO_FLUSH);
                size_t have = PNG_CHUNK_BYTES - z.avail_out;
                if (have)
                    ok = write_chunk(out, "IDAT", deflated, have);
            }
        }
        int status = Z_OK;
        // What is still held back may exceed one buffer, so Z_FINISH repeats until the stream
        // reports its end.
        while (last && ok && status != Z_STREAM_END) {
            z.next_out = deflated;
            z.avail_out = PNG_CHUNK_BYTES;
            status = deflate(&z, Z_FINISH);
            size_t have = PNG_CHUNK_BYTES - z.avail_out;
            if (have)
                ok = write_chunk(out, "IDAT", deflated, have);
        }
    }
    // Reached after a failed write as well, so the compressor's memory is freed either way.
    deflateEnd(&z);
    return ok && write_chunk(out, "IEND", NULL, 0);
}

void enlarge_rgb(const unsigned char* rgb, int width, int height, int scale, unsigned char* out)
{
    // Widened before multiplying. With width 3 and scale 2 a row takes 18 bytes, so source row 1
    // starts at byte 36 of the output.
    size_t out_stride = (size_t)width * scale * 3;
    for (int y = 0; y < height; y++) {
        const unsigned char* from = rgb + (size_t)y * width * 3;
        unsigned char* row = out + (size_t)y * scale * out_stride;
        unsigned char* to = row;
        for (int x = 0; x < width; x++, from += 3)
            for (int copy = 0; copy < scale; copy++, to += 3)
                memcpy(to, from, 3);
        // The first row of each block is built pixel by pixel, the other scale - 1 are copies of
        // it.
        for (int copy = 1; copy < scale; copy++)
            memcpy(row + copy * out_stride, row, out_stride);
    }
}

// One folder of the path, made unless it is already a directory.
static bool make_one_directory(const char* path)
{
    struct stat st;
    // Tries first and asks afterwards, so a folder that another process makes meanwhile does no
    // harm.
    if (mkdir(path, 0777) == 0)
        return true;
    int err = errno;
    if (err == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    // Something other than a directory holds the name. The saved err is used because stat may have
    // changed errno.
    errno = err == EEXIST ? ENOTDIR : err;
    return false;
}

bool make_directories(const char* path)
{
    char part[MAX_PATH_LENGTH];
    if (snprintf(part, sizeof part, "%s", path) >= (int)sizeof part) {
        errno = ENAMETOOLONG;
        return false;
    }
    // Each "/" after a name ends a folder to make; a leading one is the root.
    for (char* at = part + 1; *at; at++) {
        // Skips the second slash of "a//b". For "a/b/c" the loop makes "a" and "a/b", and the call
        // after it makes the whole path.
        if (*at != '/' || at[-1] == '/')
            continue;
        *at = '\0';
        bool made = make_one_directory(part);
        *at = '/';
        if (!made)
            return false;
    }
    return make_one_directory(part);
}

static const int WAV_HEADER_BYTES = 44;

// `after_data` bytes of other chunks follow the samples.
static void wav_header(unsigned char* h, int rate, unsigned long data_bytes, unsigned long after_data)
{
    const int channels = 2, bytes_per_sample = 2;
    memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, hence 36 of the header's 44.
    put_le(h + 4, 36 + data_bytes + after_data, 4);
    memcpy(h + 8, "WAVEfmt ", 8);
    put_le(h + 16, 16, 4);
    put_le(h + 20, 1, 2);  // integer PCM
    put_le(h + 22, channels, 2);
    put_le(h + 24, (unsigned long)rate, 4);
    put_le(h + 28, (unsigned long)rate * channels * bytes_per_sample, 4);
    put_le(h + 32, channels * bytes_per_sample, 2);
    put_le(h + 34, 8 * bytes_per_sample, 2);
    memcpy(h + 36, "data", 4);
    put_le(h + 40, data_bytes, 4);
}

// Kept from wav_begin for wav_finish, which writes the whole header again.
static int wav_rate = 0;

bool wav_begin(FILE* out, int rate)
{
    unsigned char h[WAV_HEADER_BYTES];
    wav_rate = rate;
    // Zero sizes hold the place; the final header has the same length and overwrites this one.
    wav_header(h, rate, 0, 0);
    return fwrite(h, 1, WAV_HEADER_BYTES, out) == (size_t)WAV_HEADER_BYTES;
}

// One text of a LIST INFO chunk: its id, its length with the NUL, the text, the NUL,
// and a pad byte to an even length. Returns the bytes written, or -1.
static long write_info_text(FILE* out, const char* id, const char* text)
{
    unsigned long length = strlen(text) + 1;
    unsigned char head[8];
    memcpy(head, id, 4);
    put_le(head + 4, length, 4);
    static const unsigned char zeros[2] = {0, 0};
    // The pad byte is written but not counted in the stored length: "Hi" stores 3, is followed by
    // two zeros and takes 12 bytes in all.
    size_t nuls = 1 + (length & 1);
    if (fwrite(head, 1, 8, out) != 8 || fwrite(text, 1, length - 1, out) != length - 1 ||
        fwrite(zeros, 1, nuls, out) != nuls)
        return -1;
    return (long)(8 + length + (length & 1));
}

// A LIST INFO chunk after the samples, which players read as the title and the
// comment. Returns its bytes, or -1.
static long write_info(FILE* out, const char* title, const char* comment)
{
    long at = ftell(out);
    unsigned char head[12];
    memcpy(head, "LIST", 4);
    memcpy(head + 8, "INFO", 4);
    if (at < 0 || fwrite(head, 1, 12, out) != 12)
        return -1;
    long name = write_info_text(out, "INAM", title);
    long note = write_info_text(out, "ICMT", comment);
    if (name < 0 || note < 0)
        return -1;
    // The size is known only after both texts, so the head is written again in place. Texts of 12
    // and 14 bytes give 30 here and 38 as the result.
    put_le(head + 4, (unsigned long)(4 + name + note), 4);
    if (fseek(out, at, SEEK_SET) != 0 || fwrite(head, 1, 8, out) != 8 || fseek(out, 0, SEEK_END) != 0)
        return -1;
    return 12 + name + note;
}

bool wav_finish(FILE* out, const char* title, const char* comment)
{
    // Taken before the tags are added, so that they do not count as samples. With 400 bytes of
    // samples and 38 of tags, end is 444, the data size 400 and the RIFF size 474.
    long end = ftell(out);
    if (end < WAV_HEADER_BYTES || fflush(out) != 0)
        return false;
    long info = title ? write_info(out, title, comment) : 0;
    if (info < 0 || fflush(out) != 0)
        return false;
    unsigned char h[WAV_HEADER_BYTES];
    wav_header(h, wav_rate, (unsigned long)(end - WAV_HEADER_BYTES), (unsigned long)info);
    return fseek(out, 0, SEEK_SET) == 0 &&
           fwrite(h, 1, WAV_HEADER_BYTES, out) == (size_t)WAV_HEADER_BYTES &&
           fseek(out, 0, SEEK_END) == 0 && fflush(out) == 0;
}

shader_places shader_places_for(const char* program_path)
{
    shader_places places;
    places.prefix[0][0] = '\0';
    places.count = 1;
    const char* slash = strrchr(program_path, '/');
    // Without a folder in the path, the working directory is the one place left.
    if (!slash)
        return places;
    // The length includes the slash: "/usr/bin/x" gives 9, for "/usr/bin/".
    int folder = (int)(slash - program_path) + 1;
    const char* const below[] = {"", RUCE_APP_FROM_BIN "/"};
    for (const char* tail : below) {
        char* out = places.prefix[places.count];
        // A name that does not fit leaves count alone, so the next one overwrites it and the list
        // has no gaps.
        if (snprintf(out, MAX_PATH_LENGTH, "%.*s%s", folder, program_path, tail) < MAX_PATH_LENGTH)
            places.count++;
    }
    return places;
}

static bool regular_file(const char* prefix, const char* name)
{
    char path[MAX_PATH_LENGTH];
    struct stat st;
    // A path too long for the buffer counts as no file, rather than testing a shortened name.
    return snprintf(path, sizeof path, "%s%s", prefix, name) < (int)sizeof path &&
           stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool shaders_under(const char* prefix)
{
    return regular_file(prefix, OVERLAY_VERTEX_FILE) && regular_file(prefix, OVERLAY_FRAGMENT_FILE);
}
