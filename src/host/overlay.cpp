#include <GL/glew.h>

#include "overlay.h"

#include "picture.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

unsigned int overlay_program = 0;

// The logs are read into fixed buffers; a longer log is cut to its first 511 characters.
constexpr int INFO_LOG_SIZE = 512;

// Pixels from one dark line to the next.
constexpr float SCANLINE_SPACING = 8.0f;

// The file's length found by seeking, or -1 when seeking cannot tell it. A pipe fails
// the seek outright; a directory opens and, on ext4, seeks to a made-up end position,
// so only a regular file's end position is taken as its size.
static long file_size(FILE* f)
{
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    if (fseek(f, 0, SEEK_END) != 0)
        return -1;
    long size = ftell(f);
    if (size < 0 || fseek(f, 0, SEEK_SET) != 0)
        return -1;
    return size;
}

// The file's whole text with a terminating NUL in one heap block, or NULL after a
// failure it has reported. The caller frees the block.
static char* read_source(const char* path)
{
    FILE* f = fopen(path, "r");
    long size = f ? file_size(f) : -1;
    if (size < 0) {
        if (f)
            fclose(f);
        fprintf(stderr, "Failed to open shader file: %s\n", path);
        return NULL;
    }
    char* text = (char*)malloc((size_t)size + 1);
    if (!text) {
        fclose(f);
        fprintf(stderr, "Failed to allocate memory for shader source\n");
        return NULL;
    }
    // Ended where the reading stopped, so a file that shrank since it was measured
    // hands the compiler no uninitialised bytes.
    size_t got = fread(text, 1, (size_t)size, f);
    text[got] = '\0';
    fclose(f);
    return text;
}

unsigned int load_shader(const char* path, unsigned int type)
{
    char* text = read_source(path);
    if (!text)
        return 0;

    GLuint shader = glCreateShader(type);
    const GLchar* sources[1] = {text};
    glShaderSource(shader, 1, sources, NULL);
    glCompileShader(shader);
    free(text);

    GLint compiled = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled != 0)
        return shader;

    char log[INFO_LOG_SIZE] = {0};
    glGetShaderInfoLog(shader, INFO_LOG_SIZE, NULL, log);
    fprintf(stderr, "Shader compile error (%s):\n%s\n", path, log);
    glDeleteShader(shader);
    return 0;
}

void build_overlay()
{
    build_overlay_from(OVERLAY_VERTEX_FILE, OVERLAY_FRAGMENT_FILE);
}

void build_overlay_from(const char* vertex_path, const char* fragment_path)
{
    GLuint vertex = load_shader(vertex_path, GL_VERTEX_SHADER);
    GLuint fragment = load_shader(fragment_path, GL_FRAGMENT_SHADER);
    if (vertex == 0 || fragment == 0)
        return;

    GLuint program = glCreateProgram();
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    glLinkProgram(program);

    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked == 0) {
        char log[INFO_LOG_SIZE] = {0};
        glGetProgramInfoLog(program, INFO_LOG_SIZE, NULL, log);
        fprintf(stderr, "Shader program link error:\n%s\n", log);
        glDeleteProgram(program);
    } else {
        overlay_program = program;
    }

    // Attached to a linked program they live on inside it; otherwise this frees them.
    glDeleteShader(vertex);
    glDeleteShader(fragment);
}

void draw_overlay(float t)
{
    glUseProgram(overlay_program);

    // Looked up every frame: a uniform the shaders leave out is simply not set.
    GLint spacing = glGetUniformLocation(overlay_program, "spacing");
    if (spacing >= 0)
        glUniform1f(spacing, SCANLINE_SPACING);
    GLint time = glGetUniformLocation(overlay_program, "time");
    if (time >= 0)
        glUniform1f(time, t);
    GLint screen_res = glGetUniformLocation(overlay_program, "screenRes");
    if (screen_res >= 0)
        glUniform2f(screen_res, (float)PICTURE_WIDTH, (float)PICTURE_HEIGHT);

    glBegin(GL_QUADS);
    glVertex2f(-1.0f, -1.0f);
    glVertex2f(1.0f, -1.0f);
    glVertex2f(1.0f, 1.0f);
    glVertex2f(-1.0f, 1.0f);
    glEnd();

    glUseProgram(0);
}
