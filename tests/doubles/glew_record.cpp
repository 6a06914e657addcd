/*
 * Supplies the function pointers through which GLEW reaches the shader and uniform calls, aimed at
 * static recorders. These log through gl_record_call(), so shader calls and plain GL calls share
 * one ordered log; replies come from glew_answers and ids from two counters. Until
 * glew_record_reset() first runs, glew_answers is all zero, so compiles and links report failure.
 * The GLEW header has to come before gl.h, which glew_record.h pulls in through gl_record.h.
 */
#include <GL/glew.h>

#include "glew_record.h"

#include <string.h>

glew_script glew_answers;
char glew_last_source[MAX_SOURCE];

static GLuint next_shader = 1;
static GLuint next_program = 100;
// The types of the shaders made so far, by id.
constexpr int MAX_SHADERS = 64;
static GLenum shader_types[MAX_SHADERS];
// The names looked up, by the index of their call in the log.
constexpr int MAX_LOOKUPS = 64;
// Parallel to lookup_names: entry i holds the gl_calls index of the lookup whose name is in
// lookup_names[i].
static int lookup_calls[MAX_LOOKUPS];
static char lookup_names[MAX_LOOKUPS][MAX_NAME];
static int lookup_count = 0;

void glew_record_reset()
{
    gl_record_reset();
    glew_answers = glew_script{1, 1, 1, "", 0, {}, {}};
    glew_last_source[0] = '\0';
    // shader_types needs no clearing: create_shader() overwrites an id's slot when it hands the id
    // out again.
    next_shader = 1;
    next_program = 100;
    lookup_count = 0;
}

// Takes an index into gl_calls, not the ordinal of the lookup. An index with no stored name still
// gives a valid string, never null, so the result can go straight to strcmp.
const char* glew_uniform_name(int call)
{
    for (int i = 0; i < lookup_count; i++)
        if (lookup_calls[i] == call)
            return lookup_names[i];
    return "";
}

static gl_call* log_call(gl_op op, GLenum e, int n)
{
    return gl_record_call(op, e, n);
}

// As in GL, size counts the terminator: size 8 copies at most 7 characters and puts the NUL in
// to[7]. Without room for even that, the buffer is left untouched.
static void log_text(const char* from, GLsizei size, GLchar* to)
{
    if (size <= 0)
        return;
    strncpy(to, from, (size_t)size - 1);
    to[size - 1] = '\0';
}

static GLuint GLAPIENTRY create_shader(GLenum type)
{
    GLuint id = next_shader++;
    // Ids from MAX_SHADERS up are still handed out, but their type is not kept, and get_shader()
    // then answers them with fragment_compiles.
    if (id < MAX_SHADERS)
        shader_types[id] = type;
    log_call(OP_CREATE_SHADER, type, 1)->a[0] = id;
    return id;
}

static void GLAPIENTRY shader_source(GLuint shader, GLsizei count, const GLchar* const* text, const GLint* length)
{
    gl_call* c = log_call(OP_SHADER_SOURCE, 0, 3);
    c->a[0] = shader;
    c->a[1] = count;
    // Logs only whether a length array was given, 1 or 0, not what it holds.
    c->a[2] = length == NULL ? 0 : 1;
    // Keeps the first string alone, read up to its NUL. strncpy adds no terminator when it cuts a
    // long source, hence the next line.
    strncpy(glew_last_source, text[0], MAX_SOURCE - 1);
    glew_last_source[MAX_SOURCE - 1] = '\0';
}

static void GLAPIENTRY compile_shader(GLuint shader) { log_call(OP_COMPILE_SHADER, 0, 1)->a[0] = shader; }

static void GLAPIENTRY get_shader(GLuint shader, GLenum pname, GLint* value)
{
    gl_call* c = log_call(OP_GET_SHADER, pname, 2);
    c->a[0] = shader;
    c->a[1] = *value;  // what the caller preset
    GLenum type = shader < MAX_SHADERS ? shader_types[shader] : 0;
    // Queries for other parameters leave the caller's preset value in place.
    if (pname == GL_COMPILE_STATUS)
        *value = type == GL_VERTEX_SHADER ? glew_answers.vertex_compiles : glew_answers.fragment_compiles;
}

static void GLAPIENTRY shader_log(GLuint shader, GLsizei size, GLsizei* length, GLchar* text)
{
    gl_call* c = log_call(OP_SHADER_LOG, 0, 3);
    c->a[0] = shader;
    c->a[1] = size;
    c->a[2] = length == NULL ? 0 : 1;
    log_text(glew_answers.log, size, text);
}

static void GLAPIENTRY delete_shader(GLuint shader) { log_call(OP_DELETE_SHADER, 0, 1)->a[0] = shader; }

static GLuint GLAPIENTRY create_program()
{
    GLuint id = next_program++;
    log_call(OP_CREATE_PROGRAM, 0, 1)->a[0] = id;
    return id;
}

static void GLAPIENTRY attach_shader(GLuint program, GLuint shader)
{
    gl_call* c = log_call(OP_ATTACH_SHADER, 0, 2);
    c->a[0] = program;
    c->a[1] = shader;
}

static void GLAPIENTRY link_program(GLuint program) { log_call(OP_LINK_PROGRAM, 0, 1)->a[0] = program; }

static void GLAPIENTRY get_program(GLuint program, GLenum pname, GLint* value)
{
    gl_call* c = log_call(OP_GET_PROGRAM, pname, 2);
    c->a[0] = program;
    // Must be read before the link status overwrites it; the log thus shows what the caller had
    // preset.
    c->a[1] = *value;
    if (pname == GL_LINK_STATUS)
        *value = glew_answers.links;
}

static void GLAPIENTRY program_log(GLuint program, GLsizei size, GLsizei* length, GLchar* text)
{
    gl_call* c = log_call(OP_PROGRAM_LOG, 0, 3);
    c->a[0] = program;
    c->a[1] = size;
    c->a[2] = length == NULL ? 0 : 1;
    log_text(glew_answers.log, size, text);
}

static void GLAPIENTRY delete_program(GLuint program) { log_call(OP_DELETE_PROGRAM, 0, 1)->a[0] = program; }
static void GLAPIENTRY use_program(GLuint program) { log_call(OP_USE_PROGRAM, 0, 1)->a[0] = program; }

static GLint GLAPIENTRY get_uniform(GLuint program, const GLchar* name)
{
    // Taken before log_call() appends, so it is the index this call's own entry is about to get,
    // the key that glew_uniform_name() searches for.
    int at = gl_call_count;
    GLint location = -1;
    // The search runs to the end, so if a name is scripted twice the later location wins. Without
    // a match the location stays -1, as GL answers for an unknown uniform.
    for (int i = 0; i < glew_answers.uniform_count; i++)
        if (strcmp(glew_answers.uniform_names[i], name) == 0)
            location = glew_answers.uniform_locations[i];
    gl_call* c = log_call(OP_GET_UNIFORM, 0, 2);
    c->a[0] = program;
    c->a[1] = location;
    // Lookups beyond MAX_LOOKUPS are still logged and answered; only their names are not kept.
    if (lookup_count < MAX_LOOKUPS) {
        lookup_calls[lookup_count] = at;
        strncpy(lookup_names[lookup_count], name, MAX_NAME - 1);
        lookup_names[lookup_count][MAX_NAME - 1] = '\0';
        lookup_count++;
    }
    return location;
}

static void GLAPIENTRY uniform_1f(GLint location, GLfloat x)
{
    // The enum field carries the number of components, 1 here and 2 in uniform_2f(), which tells
    // the two forms apart. The location takes a[0], so n is one more than that.
    gl_call* c = log_call(OP_UNIFORM, 1, 2);
    c->a[0] = location;
    c->a[1] = x;
}

static void GLAPIENTRY uniform_2f(GLint location, GLfloat x, GLfloat y)
{
    gl_call* c = log_call(OP_UNIFORM, 2, 3);
    c->a[0] = location;
    c->a[1] = x;
    c->a[2] = y;
}

// GLEW's own pointers, here aimed at the recorders instead of the driver.
PFNGLCREATESHADERPROC __glewCreateShader = create_shader;
PFNGLSHADERSOURCEPROC __glewShaderSource = shader_source;
PFNGLCOMPILESHADERPROC __glewCompileShader = compile_shader;
PFNGLGETSHADERIVPROC __glewGetShaderiv = get_shader;
PFNGLGETSHADERINFOLOGPROC __glewGetShaderInfoLog = shader_log;
PFNGLDELETESHADERPROC __glewDeleteShader = delete_shader;
PFNGLCREATEPROGRAMPROC __glewCreateProgram = create_program;
PFNGLATTACHSHADERPROC __glewAttachShader = attach_shader;
PFNGLLINKPROGRAMPROC __glewLinkProgram = link_program;
PFNGLGETPROGRAMIVPROC __glewGetProgramiv = get_program;
PFNGLGETPROGRAMINFOLOGPROC __glewGetProgramInfoLog = program_log;
PFNGLDELETEPROGRAMPROC __glewDeleteProgram = delete_program;
PFNGLUSEPROGRAMPROC __glewUseProgram = use_program;
PFNGLGETUNIFORMLOCATIONPROC __glewGetUniformLocation = get_uniform;
PFNGLUNIFORM1FPROC __glewUniform1f = uniform_1f;
PFNGLUNIFORM2FPROC __glewUniform2f = uniform_2f;
