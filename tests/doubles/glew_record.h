// A recording stand-in for the GLEW function pointers of the shader and uniform calls.
// Linked instead of libGLEW; each call goes into the gl_record log (glGetUniformLocation
// also keeps the name it was asked for), and a script says what the driver answers.
#pragma once
#include "gl_record.h"

constexpr int MAX_SCRIPTED_UNIFORMS = 8;
constexpr int MAX_NAME = 32;
constexpr int MAX_SOURCE = 256;

struct glew_script {
    int vertex_compiles;      // GL_COMPILE_STATUS of vertex shaders
    int fragment_compiles;    // GL_COMPILE_STATUS of fragment shaders
    int links;                // GL_LINK_STATUS
    const char* log;          // what both info logs hold
    // The uniforms the linked program has; any other name is at -1.
    int uniform_count;
    char uniform_names[MAX_SCRIPTED_UNIFORMS][MAX_NAME];
    int uniform_locations[MAX_SCRIPTED_UNIFORMS];
};

// Shader ids count up from 1, program ids from 100; both restart at glew_record_reset().
extern glew_script glew_answers;
// The source text handed to the last glShaderSource (cut to MAX_SOURCE - 1 characters).
extern char glew_last_source[MAX_SOURCE];
// The name of each glGetUniformLocation call, in order, by index into gl_calls.
const char* glew_uniform_name(int call);

// Puts the answers back to "everything compiles and links, no uniforms" and the ids to
// their first values; also resets the gl_record log.
void glew_record_reset();
