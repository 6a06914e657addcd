// Desktop GL's immediate mode over WebGL 1 (see web/gl/GL/gl.h). Each vertex is taken
// to clip space on the CPU as it is given and appended to one large buffer with its
// colour; the buffer is drawn, with 16-bit indices, when the drawing state changes or
// it fills: the pillar field's 14,641 boxes go in six draws instead of 14,641. Fog is
// folded into each vertex's colour there too, and the triangles that the fog has
// turned wholly into the fog colour, deep enough that everything behind them is too,
// are held back from the picture (see "Triangles lost in the fog").
#include "webgl_immediate.h"

#include <GL/gl.h>
#include <GL/glew.h>
#include <GL/glu.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <emscripten/html5.h>

#include "picture.h"

// WebGL's own entry points: emscripten gives every GL call a second name, so that a
// program can define the first one itself, as this file does.
extern "C" {
void emscripten_glClear(GLbitfield mask);
void emscripten_glClearColor(GLfloat r, GLfloat g, GLfloat b, GLfloat a);
void emscripten_glViewport(GLint x, GLint y, GLsizei w, GLsizei h);
void emscripten_glEnable(GLenum cap);
void emscripten_glDisable(GLenum cap);
void emscripten_glBlendFunc(GLenum s, GLenum d);
void emscripten_glFinish(void);
GLuint emscripten_glCreateShader(GLenum type);
void emscripten_glShaderSource(GLuint shader, GLsizei count, const GLchar* const* string, const GLint* length);
void emscripten_glCompileShader(GLuint shader);
void emscripten_glGetShaderiv(GLuint shader, GLenum pname, GLint* params);
void emscripten_glGetShaderInfoLog(GLuint shader, GLsizei size, GLsizei* length, GLchar* log);
void emscripten_glDeleteShader(GLuint shader);
GLuint emscripten_glCreateProgram(void);
void emscripten_glAttachShader(GLuint program, GLuint shader);
void emscripten_glBindAttribLocation(GLuint program, GLuint index, const GLchar* name);
void emscripten_glLinkProgram(GLuint program);
void emscripten_glGetProgramiv(GLuint program, GLenum pname, GLint* params);
void emscripten_glGetProgramInfoLog(GLuint program, GLsizei size, GLsizei* length, GLchar* log);
void emscripten_glDeleteProgram(GLuint program);
void emscripten_glUseProgram(GLuint program);
GLint emscripten_glGetUniformLocation(GLuint program, const GLchar* name);
void emscripten_glUniform1f(GLint location, GLfloat v0);
void emscripten_glUniform2f(GLint location, GLfloat v0, GLfloat v1);
void emscripten_glGenBuffers(GLsizei n, GLuint* buffers);
void emscripten_glBindBuffer(GLenum target, GLuint buffer);
void emscripten_glBufferData(GLenum target, long size, const void* data, GLenum usage);
void emscripten_glEnableVertexAttribArray(GLuint index);
void emscripten_glVertexAttribPointer(GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei stride,
                                      const void* pointer);
void emscripten_glDrawElements(GLenum mode, GLsizei count, GLenum type, const void* indices);
void emscripten_glColorMask(GLboolean r, GLboolean g, GLboolean b, GLboolean a);
void emscripten_glGetIntegerv(GLenum pname, GLint* data);
}

// WebGL enums that desktop GL's subset above does not declare.
static const GLenum WEBGL_ARRAY_BUFFER = 0x8892;
static const GLenum WEBGL_ELEMENT_ARRAY_BUFFER = 0x8893;
static const GLenum WEBGL_STREAM_DRAW = 0x88E0;
static const GLenum WEBGL_FLOAT = 0x1406;
static const GLenum WEBGL_UNSIGNED_BYTE = 0x1401;
static const GLenum WEBGL_UNSIGNED_SHORT = 0x1403;
static const GLenum WEBGL_SHADER_TYPE = 0x8B4F;
static const GLenum WEBGL_DEPTH_BITS = 0x0D56;

// The attribute slots: the clip-space position (or, for a program of the page's own,
// gl_Vertex) and the colour.
static const GLuint POSITION_SLOT = 0;
static const GLuint COLOUR_SLOT = 1;
// What a program of the page's own is given in place of gl_Vertex.
static const char VERTEX_ATTRIBUTE[] = "ruce_vertex";

// A triangle strip makes at most three indices per vertex; quads and wide lines fewer.
static const int MAX_BATCH_INDICES = 3 * MAX_BATCH_VERTICES;
// GL's required depths: 32 modelview matrices, and more projections than the 2 GL asks.
static const int MAX_MODELVIEW_DEPTH = 32;
static const int MAX_PROJECTION_DEPTH = 4;
// A shader's source after its rewrite; the overlay's are about 3 KB.
static const int MAX_SHADER_SOURCE = 32768;
// Lines up to this wide are WebGL's own one-pixel lines.
static const float THIN_LINE_WIDTH = 1.0f;

struct batch_vertex {
    float x, y, z, w;
    uint8_t rgba[4];
};
static_assert(sizeof(batch_vertex) == 20, "the vertex layout the attribute pointers describe");

// A vertex as given, in clip space, with its colour (the fog's share already mixed
// in) and, under fog, its depth in front of the eye (-z / w in eye space, negative
// behind it); kept for the primitive that is not yet complete (a quad's first three
// corners, a line's first end, a strip's last two).
struct clip_vertex {
    float p[4];
    float c[4];
    float depth;
};

// A vertex as given inside one glBegin/glEnd (the matrix cannot change there), with
// its place in the batch.
struct shared_vertex {
    float x, y, z;
    uint8_t rgba[4];
    int index;
};
// A box's corners, with room to spare; a primitive with more distinct corners than
// this simply stops sharing.
static const int MAX_SHARED_VERTICES = 32;
// The most quads of one glBegin/glEnd that are looked at as a closed surface whose
// hidden faces can go (hide_back_faces): a box's six, with room to spare.
static const int MAX_CLOSED_QUADS = 12;

struct matrix {
    float m[16];  // column-major, as GL keeps it
};

// What a batch is drawn with; a vertex that needs anything else draws the batch first.
enum program_kind { PROGRAM_PLAIN, PROGRAM_FOG, PROGRAM_PAGE };
struct draw_state {
    GLenum mode;             // GL_TRIANGLES, GL_LINES or GL_POINTS
    program_kind kind;
    GLuint page_program;     // the program in use for PROGRAM_PAGE
    float point_size;
    float fog_density;
    float fog_colour[3];
};

struct layer_program {
    GLuint id;
    GLint point_size;
};

static struct {
    batch_vertex vertices[MAX_BATCH_VERTICES];
    uint16_t indices[MAX_BATCH_INDICES];
    int vertex_count;
    int index_count;
    bool translucent;  // some vertex has an alpha below 1
    draw_state state;
} batch;

static struct {
    matrix modelview[MAX_MODELVIEW_DEPTH];
    int modelview_top;
    matrix projection[MAX_PROJECTION_DEPTH];
    int projection_top;
    GLenum matrix_mode;

    float colour[4];
    uint8_t colour_bytes[4];
    float clear_colour[4];
    float line_width;
    float point_size;
    bool fog_on;
    float fog_density;
    float fog_colour[3];
    int viewport[4];

    bool depth_on;        // GL_DEPTH_TEST; the layer has no other depth function than
                          // WebGL's GL_LESS, and depth writes stay on
    bool blend_on;        // GL_BLEND, and its factors, as given
    GLenum blend_source;
    GLenum blend_destination;
    GLuint page_program;  // the program the page put in use, or 0
    GLuint bound_program; // the program WebGL has in use
    bool discarding;

    // The primitive between glBegin and glEnd.
    bool inside;
    GLenum primitive;
    bool wide;            // lines drawn as parallelograms
    float half_width;     // of a wide line, in pixels
    matrix to_clip;       // projection x modelview, or the identity for a page program
    int given;            // vertices given since glBegin
    clip_vertex pending[4];
    float pending_object[4][3];  // a quad's corners as given, for sharing
    int strip_index[2];   // where a strip's last two vertices are in the batch, or -1
    // The quads' vertices of this primitive already in the batch: a box's 24 corners
    // are 8 points, and a point given again with the same colour is the same vertex.
    shared_vertex shared[MAX_SHARED_VERTICES];
    int shared_count;
    // This primitive's quads, all in the batch from first_index on, every corner in
    // front of the near plane: a closed surface's back faces may then be left out.
    bool closed_candidate;
    int first_index;

    // Under fog, the eye's z and w rows of the inverse projection, for a vertex's depth.
    float eye_z[4];
    float eye_w[4];
    // The depth from which fog leaves no trace of a vertex's colour (lost_depth), and
    // whether this glBegin/glEnd's triangles may be held back there (may_hold).
    float lost_depth;
    bool may_hold;
    int held_strip_index[2];  // a strip's last two vertices in the held batch, or -1
    float depth_steps;        // the depth buffer's steps, 2^bits - 1

    layer_program plain;
    GLuint vertex_buffer;
    GLuint index_buffer;
} gl;

static char shader_text[MAX_SHADER_SOURCE];

// ---- matrices ----

static void set_identity(matrix& a)
{
    memset(a.m, 0, sizeof a.m);
    a.m[0] = a.m[5] = a.m[10] = a.m[15] = 1.0f;
}

static matrix product(const matrix& a, const matrix& b)
{
    matrix r;
    for (int col = 0; col < 4; col++)
        for (int row = 0; row < 4; row++) {
            float s = 0.0f;
            for (int k = 0; k < 4; k++)
                s += a.m[k * 4 + row] * b.m[col * 4 + k];
            r.m[col * 4 + row] = s;
        }
    return r;
}

// The inverse by cofactors; the identity for a singular matrix.
static matrix inverse(const matrix& a)
{
    const float* m = a.m;
    matrix r;
    float* inv = r.m;
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    if (det == 0.0f) {
        set_identity(r);
        return r;
    }
    for (int i = 0; i < 16; i++)
        inv[i] /= det;
    return r;
}

static void flush();
static void settle_held_before_batch();

static matrix& current_matrix()
{
    if (gl.matrix_mode == GL_PROJECTION) {
        // The gathered vertices were projected with the matrix about to change, and
        // the triangles held back are judged against the batch by its depths.
        flush();
        return gl.projection[gl.projection_top];
    }
    return gl.modelview[gl.modelview_top];
}

static void multiply_current(const matrix& b)
{
    matrix& a = current_matrix();
    a = product(a, b);
}

extern "C" void glMatrixMode(GLenum mode)
{
    gl.matrix_mode = mode;
}

extern "C" void glLoadIdentity(void)
{
    set_identity(current_matrix());
}

extern "C" void glPushMatrix(void)
{
    if (gl.matrix_mode == GL_PROJECTION) {
        if (gl.projection_top + 1 < MAX_PROJECTION_DEPTH) {
            gl.projection[gl.projection_top + 1] = gl.projection[gl.projection_top];
            gl.projection_top++;
        }
    } else if (gl.modelview_top + 1 < MAX_MODELVIEW_DEPTH) {
        gl.modelview[gl.modelview_top + 1] = gl.modelview[gl.modelview_top];
        gl.modelview_top++;
    }
}

extern "C" void glPopMatrix(void)
{
    if (gl.matrix_mode == GL_PROJECTION) {
        if (gl.projection_top > 0) {
            flush();
            gl.projection_top--;
        }
    } else if (gl.modelview_top > 0) {
        gl.modelview_top--;
    }
}

extern "C" void glMultMatrixf(const GLfloat* m)
{
    matrix b;
    memcpy(b.m, m, sizeof b.m);
    multiply_current(b);
}

// Only the last column changes: the same sums as the full product, fewer of them.
extern "C" void glTranslatef(GLfloat x, GLfloat y, GLfloat z)
{
    float* m = current_matrix().m;
    for (int row = 0; row < 4; row++)
        m[12 + row] = m[row] * x + m[4 + row] * y + m[8 + row] * z + m[12 + row];
}

extern "C" void glScalef(GLfloat x, GLfloat y, GLfloat z)
{
    float* m = current_matrix().m;
    for (int row = 0; row < 4; row++) {
        m[row] *= x;
        m[4 + row] *= y;
        m[8 + row] *= z;
    }
}

extern "C" void glRotatef(GLfloat angle, GLfloat x, GLfloat y, GLfloat z)
{
    float length = sqrtf(x * x + y * y + z * z);
    if (length == 0.0f)
        return;
    x /= length;
    y /= length;
    z /= length;
    float radians = angle * (float)(M_PI / 180.0);
    float s = sinf(radians);
    float c = cosf(radians);
    float one_c = 1.0f - c;
    matrix r;
    set_identity(r);
    r.m[0] = x * x * one_c + c;
    r.m[1] = y * x * one_c + z * s;
    r.m[2] = x * z * one_c - y * s;
    r.m[4] = x * y * one_c - z * s;
    r.m[5] = y * y * one_c + c;
    r.m[6] = y * z * one_c + x * s;
    r.m[8] = x * z * one_c + y * s;
    r.m[9] = y * z * one_c - x * s;
    r.m[10] = z * z * one_c + c;
    multiply_current(r);
}

// libGLU's projection: worked out in double, multiplied in as floats.
extern "C" void gluPerspective(GLdouble fovy, GLdouble aspect, GLdouble z_near, GLdouble z_far)
{
    double radians = fovy / 2.0 * M_PI / 180.0;
    double depth = z_far - z_near;
    double sine = sin(radians);
    if (depth == 0.0 || sine == 0.0 || aspect == 0.0)
        return;
    double cotangent = cos(radians) / sine;
    matrix p;
    set_identity(p);
    p.m[0] = (float)(cotangent / aspect);
    p.m[5] = (float)cotangent;
    p.m[10] = (float)(-(z_far + z_near) / depth);
    p.m[11] = -1.0f;
    p.m[14] = (float)(-2.0 * z_near * z_far / depth);
    p.m[15] = 0.0f;
    multiply_current(p);
}

static void normalise(float v[3])
{
    float r = (float)sqrt((double)(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
    if (r == 0.0f)
        return;
    v[0] /= r;
    v[1] /= r;
    v[2] /= r;
}

static void cross(const float a[3], const float b[3], float out[3])
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// libGLU's view: the axes in single precision, then the eye's translation.
extern "C" void gluLookAt(GLdouble eye_x, GLdouble eye_y, GLdouble eye_z, GLdouble centre_x, GLdouble centre_y,
                          GLdouble centre_z, GLdouble up_x, GLdouble up_y, GLdouble up_z)
{
    float forward[3] = {(float)(centre_x - eye_x), (float)(centre_y - eye_y), (float)(centre_z - eye_z)};
    float up[3] = {(float)up_x, (float)up_y, (float)up_z};
    normalise(forward);
    float side[3];
    cross(forward, up, side);
    normalise(side);
    cross(side, forward, up);
    matrix v;
    set_identity(v);
    v.m[0] = side[0];
    v.m[4] = side[1];
    v.m[8] = side[2];
    v.m[1] = up[0];
    v.m[5] = up[1];
    v.m[9] = up[2];
    v.m[2] = -forward[0];
    v.m[6] = -forward[1];
    v.m[10] = -forward[2];
    multiply_current(v);
    glTranslatef((float)-eye_x, (float)-eye_y, (float)-eye_z);
}

// ---- the batch ----

static void use_program(GLuint id)
{
    if (gl.bound_program != id) {
        emscripten_glUseProgram(id);
        gl.bound_program = id;
    }
}

static void flush()
{
    if (batch.index_count == 0) {
        batch.vertex_count = 0;
        return;
    }
    const draw_state& s = batch.state;
    settle_held_before_batch();
    if (s.kind == PROGRAM_PAGE) {
        use_program(s.page_program);
    } else {
        use_program(gl.plain.id);
        emscripten_glUniform1f(gl.plain.point_size, s.point_size);
    }
    emscripten_glBufferData(WEBGL_ARRAY_BUFFER, (long)batch.vertex_count * (long)sizeof(batch_vertex),
                            batch.vertices, WEBGL_STREAM_DRAW);
    emscripten_glBufferData(WEBGL_ELEMENT_ARRAY_BUFFER, (long)batch.index_count * (long)sizeof(uint16_t),
                            batch.indices, WEBGL_STREAM_DRAW);
    // Blending by source alpha with every alpha 1 leaves the source as it is: such a
    // batch is drawn unblended, which spares a software rasteriser reading back every
    // pixel it covers (the pillar field's boxes are opaque, and most of a frame's cost).
    bool unblended = gl.blend_on && !batch.translucent && s.kind != PROGRAM_PAGE &&
                     gl.blend_source == GL_SRC_ALPHA && gl.blend_destination == GL_ONE_MINUS_SRC_ALPHA;
    if (unblended)
        emscripten_glDisable(GL_BLEND);
    emscripten_glDrawElements(s.mode, batch.index_count, WEBGL_UNSIGNED_SHORT, 0);
    if (unblended)
        emscripten_glEnable(GL_BLEND);
    batch.vertex_count = 0;
    batch.index_count = 0;
    batch.translucent = false;
    // A strip that goes on after the draw begins the next batch with its last two;
    // nothing drawn is shared any more.
    gl.strip_index[0] = gl.strip_index[1] = -1;
    gl.shared_count = 0;
    gl.closed_candidate = false;
}

static bool same_state(const draw_state& a, const draw_state& b)
{
    if (a.mode != b.mode || a.kind != b.kind || a.page_program != b.page_program)
        return false;
    if (a.mode == GL_POINTS && a.point_size != b.point_size)
        return false;
    if (a.kind == PROGRAM_FOG &&
        (a.fog_density != b.fog_density || memcmp(a.fog_colour, b.fog_colour, sizeof a.fog_colour) != 0))
        return false;
    return true;
}

// Room for this many more vertices and indices, drawing what is gathered if need be.
static void make_room(int vertices, int indices)
{
    if (batch.vertex_count + vertices > MAX_BATCH_VERTICES || batch.index_count + indices > MAX_BATCH_INDICES)
        flush();
}

static uint8_t colour_byte(float c)
{
    float clamped = c < 0.0f ? 0.0f : (c > 1.0f ? 1.0f : c);
    return (uint8_t)lrintf(clamped * 255.0f);
}

static int append(const float p[4], const uint8_t rgba[4])
{
    batch_vertex& v = batch.vertices[batch.vertex_count];
    v.x = p[0];
    v.y = p[1];
    v.z = p[2];
    v.w = p[3];
    memcpy(v.rgba, rgba, 4);
    if (rgba[3] != 255)
        batch.translucent = true;
    return batch.vertex_count++;
}

static int append_clip(const clip_vertex& c)
{
    uint8_t rgba[4] = {colour_byte(c.c[0]), colour_byte(c.c[1]), colour_byte(c.c[2]), colour_byte(c.c[3])};
    return append(c.p, rgba);
}

static void index(int i)
{
    batch.indices[batch.index_count++] = (uint16_t)i;
}

// Which of the six clip planes a vertex lies beyond, one bit each. A primitive whose
// vertices all lie beyond one same plane draws no pixel: it is left out before it
// reaches WebGL, which saves the rasteriser its setup (half the pillar field's boxes
// are out of view at any moment).
static unsigned outside(const float p[4])
{
    float w = p[3];
    return (p[0] < -w ? 1u : 0u) | (p[0] > w ? 2u : 0u) | (p[1] < -w ? 4u : 0u) | (p[1] > w ? 8u : 0u) |
           (p[2] < -w ? 16u : 0u) | (p[2] > w ? 32u : 0u);
}

// outside()'s bit for the near plane, z < -w.
static const unsigned NEAR_PLANE_BIT = 16u;

static void emit_quad(const clip_vertex* q)
{
    if (outside(q[0].p) & outside(q[1].p) & outside(q[2].p) & outside(q[3].p))
        return;
    make_room(4, 6);
    int a = append_clip(q[0]);
    int b = append_clip(q[1]);
    int c = append_clip(q[2]);
    int d = append_clip(q[3]);
    index(a), index(b), index(c);
    index(a), index(c), index(d);
}

// The batch index of a quad corner: one given before in this primitive with the same
// coordinates and colour, or a new vertex.
static int shared_or_new(const float object[3], const clip_vertex& v)
{
    uint8_t rgba[4] = {colour_byte(v.c[0]), colour_byte(v.c[1]), colour_byte(v.c[2]), colour_byte(v.c[3])};
    for (int k = 0; k < gl.shared_count; k++) {
        const shared_vertex& s = gl.shared[k];
        if (s.x == object[0] && s.y == object[1] && s.z == object[2] && memcmp(s.rgba, rgba, 4) == 0)
            return s.index;
    }
    int i = append(v.p, rgba);
    if (gl.shared_count < MAX_SHARED_VERTICES)
        gl.shared[gl.shared_count++] = shared_vertex{object[0], object[1], object[2], {rgba[0], rgba[1], rgba[2], rgba[3]}, i};
    return i;
}

static void emit_shared_quad()
{
    const clip_vertex* q = gl.pending;
    unsigned all_beyond = outside(q[0].p) & outside(q[1].p) & outside(q[2].p) & outside(q[3].p);
    for (int k = 0; k < 4; k++)
        if (!(q[k].p[3] > 0.0f) || (outside(q[k].p) & NEAR_PLANE_BIT))
            gl.closed_candidate = false;
    if (all_beyond) {
        gl.closed_candidate = false;
        return;
    }
    make_room(4, 6);
    int i[4];
    for (int k = 0; k < 4; k++)
        i[k] = shared_or_new(gl.pending_object[k], q[k]);
    index(i[0]), index(i[1]), index(i[2]);
    index(i[0]), index(i[2]), index(i[3]);
}

static void mix_vertex(const clip_vertex& a, const clip_vertex& b, float f, clip_vertex& out)
{
    for (int i = 0; i < 4; i++) {
        out.p[i] = a.p[i] + (b.p[i] - a.p[i]) * f;
        out.c[i] = a.c[i] + (b.c[i] - a.c[i]) * f;
    }
}

// One wide segment: cut at the near plane (the widening needs both ends in front of
// the eye), then widened by half_width pixels each way across its minor axis, in
// window space, and put back in clip space at each end's own w so that colours and
// depth still interpolate in perspective.
static void emit_wide_segment(const clip_vertex& from, const clip_vertex& to)
{
    clip_vertex a = from, b = to;
    float da = a.p[2] + a.p[3];
    float db = b.p[2] + b.p[3];
    if (da < 0.0f && db < 0.0f)
        return;
    if (da < 0.0f)
        mix_vertex(a, b, da / (da - db), a);
    else if (db < 0.0f)
        mix_vertex(b, a, db / (db - da), b);
    float ax = a.p[0] / a.p[3], ay = a.p[1] / a.p[3];
    float bx = b.p[0] / b.p[3], by = b.p[1] / b.p[3];
    float half_w = 0.5f * (float)gl.viewport[2];
    float half_h = 0.5f * (float)gl.viewport[3];
    float dx = (bx - ax) * half_w;
    float dy = (by - ay) * half_h;
    float ox = 0.0f, oy = 0.0f;
    if (fabsf(dx) >= fabsf(dy))
        oy = gl.half_width / half_h;
    else
        ox = gl.half_width / half_w;
    clip_vertex q[4] = {a, b, b, a};
    const float sign[4] = {-1.0f, -1.0f, 1.0f, 1.0f};
    for (int i = 0; i < 4; i++) {
        const clip_vertex& end = i == 1 || i == 2 ? b : a;
        float w = end.p[3];
        q[i].p[0] = (end.p[0] / w + sign[i] * ox) * w;
        q[i].p[1] = (end.p[1] / w + sign[i] * oy) * w;
    }
    emit_quad(q);
}

static void begin_batch_state()
{
    draw_state s = {};
    if (gl.primitive == GL_POINTS)
        s.mode = GL_POINTS;
    else if ((gl.primitive == GL_LINES || gl.primitive == GL_LINE_STRIP) && !gl.wide)
        s.mode = GL_LINES;
    else
        s.mode = GL_TRIANGLES;
    if (gl.page_program != 0) {
        s.kind = PROGRAM_PAGE;
        s.page_program = gl.page_program;
    } else if (gl.fog_on) {
        s.kind = PROGRAM_FOG;
        s.fog_density = gl.fog_density;
        memcpy(s.fog_colour, gl.fog_colour, sizeof s.fog_colour);
    } else {
        s.kind = PROGRAM_PLAIN;
    }
    s.point_size = gl.point_size;
    if (batch.index_count > 0 && !same_state(batch.state, s))
        flush();
    batch.state = s;
}

// ---- triangles lost in the fog ----
//
// EXP2 fog leaves a vertex share exp(-(density * depth)^2) of its colour; beyond
// lost_depth (the share at most FOG_LOST_SHARE) every colour comes out as the fog
// colour's bytes. A triangle with every corner that deep is drawn as the fog colour
// alone, and so is everything behind it, which lies deeper still. When the frame was
// cleared to the fog colour, and what has been drawn since is this same fog under the
// depth test, such a triangle leaves the picture as it would be without it: it is
// held back (the tunnel's far rings, six in seven of its triangles, which a software
// rasteriser otherwise sets up one by one for a few pixels of black). What it would
// have done to the depth buffer is kept: the held triangles are drawn into the depth
// alone, before anything that could be hidden by them is drawn (a batch of other
// triangles that reach that deep, or not fogged alike); a batch drawn wholly in front
// of lost_depth, as the overlay is, cannot be, and a clear of the depth buffer lets
// them go.

// A fog share this small moves no 8-bit colour channel by 0.4 of a step.
static const float FOG_LOST_SHARE = 0.4f / 255.0f;
// A fragment within this many 8-bit steps of the fog colour's bytes is written as
// them; 0.05 of a step is left to the rasteriser's interpolation.
static const float LOST_DEVIATION = 0.45f;
// The fog colour's channels as bytes, within this share of a step: the fog colour
// of the scenes, black, is exactly 0.
static const float EXACT_BYTE = 0.1f;
// A batch is judged from this share of lost_depth nearer in, and counts as in front
// of the held triangles nearer than that: many times the depth buffer's resolution
// at those depths (24 bits, near plane 0.1: about 1e-4 of the depth at 100 units).
static const float LOST_DEPTH_MARGIN = 0.01f;
// Nothing is held back unless the margin spans at least this many of the depth
// buffer's steps (a 16-bit buffer would give less than one there).
static const float MIN_MARGIN_STEPS = 4.0f;
// Page programs whose vertex shader puts every vertex at clip depth 0 (the overlay's):
// their draws lie in front of any depth the fog loses.
static const int MAX_FLAT_SHADERS = 16;

static struct {
    batch_vertex vertices[MAX_BATCH_VERTICES];
    uint16_t indices[MAX_BATCH_INDICES];
    int vertex_count;
    int index_count;
} held;

// The frame's state for holding triangles back.
static struct {
    uint8_t clear_bytes[3];  // the colour of the last clear of colour and depth
    bool clean;              // since then, only this fog has drawn (or nothing)
    bool fog_set;            // the fog below is set
    float density;
    float colour[3];
    matrix projection;
    float eye_z[4];
    float eye_w[4];
    float check_depth;       // lost_depth less the margin
    float front_ndc;         // the device depth at check_depth
    GLuint flat_shaders[MAX_FLAT_SHADERS];
    int flat_shader_count;
    GLuint flat_programs[MAX_FLAT_SHADERS];
    int flat_program_count;
} lost;

// The flat vertex shaders, and the programs they are attached to: sets of GL names,
// at most MAX_FLAT_SHADERS each.
static bool holds_id(const GLuint* ids, int count, GLuint id)
{
    for (int k = 0; k < count; k++)
        if (ids[k] == id)
            return true;
    return false;
}

// Takes id out of the set, and puts it back when it belongs there (while there is room).
static void place_id(GLuint* ids, int& count, GLuint id, bool belongs)
{
    int n = 0;
    for (int k = 0; k < count; k++)
        if (ids[k] != id)
            ids[n++] = ids[k];
    count = n;
    if (belongs && count < MAX_FLAT_SHADERS)
        ids[count++] = id;
}

static float dot4(const float a[4], const float b[4])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

static bool exact_bytes(const float c[3], uint8_t out[3])
{
    for (int k = 0; k < 3; k++) {
        float steps = c[k] * 255.0f;
        out[k] = colour_byte(c[k]);
        if (!(fabsf(steps - (float)out[k]) <= EXACT_BYTE))
            return false;
    }
    return true;
}

// The depth and the colour's bytes depend on eye z alone, and the depth grows with
// it in front of the eye: a perspective or orthographic projection.
static bool depth_follows_eye_z(const matrix& p)
{
    const float* m = p.m;
    return m[2] == 0.0f && m[6] == 0.0f && m[3] == 0.0f && m[7] == 0.0f && m[11] * m[14] - m[10] * m[15] > 0.0f;
}

// The fog of this glBegin/glEnd: its depth rows and lost_depth, and whether its
// triangles may be held back, which takes the frame's fog from the first of them.
static void begin_fog()
{
    gl.may_hold = false;
    if (!gl.fog_on || gl.page_program != 0)
        return;
    const matrix& p = gl.projection[gl.projection_top];
    matrix undo = inverse(p);
    for (int k = 0; k < 4; k++) {
        gl.eye_z[k] = undo.m[4 * k + 2];
        gl.eye_w[k] = undo.m[4 * k + 3];
    }
    gl.lost_depth = gl.fog_density > 0.0f ? sqrtf(-logf(FOG_LOST_SHARE)) / gl.fog_density : INFINITY;
    bool opaque = !gl.blend_on || (gl.blend_source == GL_SRC_ALPHA && gl.blend_destination == GL_ONE_MINUS_SRC_ALPHA);
    if (!webgl_holds_lost_triangles || gl.primitive != GL_TRIANGLE_STRIP || !gl.depth_on || !opaque || !lost.clean ||
        !(gl.lost_depth < INFINITY))
        return;
    if (lost.fog_set) {
        gl.may_hold = lost.density == gl.fog_density && memcmp(lost.colour, gl.fog_colour, sizeof lost.colour) == 0 &&
                      memcmp(lost.projection.m, p.m, sizeof p.m) == 0;
        return;
    }
    uint8_t fog_bytes[3];
    if (!exact_bytes(gl.fog_colour, fog_bytes) || memcmp(fog_bytes, lost.clear_bytes, 3) != 0 || !depth_follows_eye_z(p))
        return;
    float d = gl.lost_depth * (1.0f - LOST_DEPTH_MARGIN);
    float w = -p.m[11] * d + p.m[15];
    float w_lost = -p.m[11] * gl.lost_depth + p.m[15];
    if (!(w > 0.0f) || !(w_lost > 0.0f))
        return;
    float front_ndc = (-p.m[10] * d + p.m[14]) / w;
    float lost_ndc = (-p.m[10] * gl.lost_depth + p.m[14]) / w_lost;
    // Device depth spans 2 over the buffer's steps.
    if (!((lost_ndc - front_ndc) * 0.5f * gl.depth_steps >= MIN_MARGIN_STEPS))
        return;
    lost.fog_set = true;
    lost.density = gl.fog_density;
    memcpy(lost.colour, gl.fog_colour, sizeof lost.colour);
    lost.projection = p;
    memcpy(lost.eye_z, gl.eye_z, sizeof lost.eye_z);
    memcpy(lost.eye_w, gl.eye_w, sizeof lost.eye_w);
    lost.check_depth = d;
    lost.front_ndc = front_ndc;
    gl.may_hold = true;
}

// GL's EXP2 fog of one vertex, from its eye depth |z|, mixed into its colour.
static void fog_vertex(clip_vertex& v)
{
    v.depth = -dot4(gl.eye_z, v.p) / dot4(gl.eye_w, v.p);
    float d = fabsf(v.depth);
    if (d >= gl.lost_depth) {
        memcpy(v.c, gl.fog_colour, sizeof gl.fog_colour);
        return;
    }
    float x = gl.fog_density * d;
    float share = expf(-x * x);
    for (int k = 0; k < 3; k++)
        v.c[k] = gl.fog_colour[k] + (v.c[k] - gl.fog_colour[k]) * share;
}

static bool lost_in_fog(const clip_vertex& a, const clip_vertex& b, const clip_vertex& c)
{
    bool deep = a.depth >= gl.lost_depth && b.depth >= gl.lost_depth && c.depth >= gl.lost_depth;
    bool opaque = !gl.blend_on || (a.c[3] >= 1.0f && b.c[3] >= 1.0f && c.c[3] >= 1.0f);
    return deep && opaque;
}

static bool held_room(int vertices, int indices)
{
    return held.vertex_count + vertices <= MAX_BATCH_VERTICES && held.index_count + indices <= MAX_BATCH_INDICES;
}

static int hold_vertex(const clip_vertex& v)
{
    batch_vertex& h = held.vertices[held.vertex_count];
    h = batch_vertex{v.p[0], v.p[1], v.p[2], v.p[3], {0, 0, 0, 255}};
    return held.vertex_count++;
}

static void hold_triangle(int a, int b, int c)
{
    held.indices[held.index_count++] = (uint16_t)a;
    held.indices[held.index_count++] = (uint16_t)b;
    held.indices[held.index_count++] = (uint16_t)c;
}

// The held triangles dropped, with the strip's last two that were among them.
static void forget_held()
{
    held.vertex_count = held.index_count = 0;
    gl.held_strip_index[0] = gl.held_strip_index[1] = -1;
}

// The held triangles into the depth buffer alone, where they would have been.
static void release_held()
{
    if (held.index_count > 0) {
        use_program(gl.plain.id);
        if (!gl.depth_on)
            emscripten_glEnable(GL_DEPTH_TEST);
        emscripten_glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        emscripten_glBufferData(WEBGL_ARRAY_BUFFER, (long)held.vertex_count * (long)sizeof(batch_vertex),
                                held.vertices, WEBGL_STREAM_DRAW);
        emscripten_glBufferData(WEBGL_ELEMENT_ARRAY_BUFFER, (long)held.index_count * (long)sizeof(uint16_t),
                                held.indices, WEBGL_STREAM_DRAW);
        emscripten_glDrawElements(GL_TRIANGLES, held.index_count, WEBGL_UNSIGNED_SHORT, 0);
        emscripten_glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        if (!gl.depth_on)
            emscripten_glDisable(GL_DEPTH_TEST);
    }
    forget_held();
}

// Whether every fragment of the batch's triangles deeper than check_depth is written
// as the fog colour's bytes. A fragment's colour is its triangle's corners' colours
// weighted by its place in the eye's space, and its depth the same weights of theirs:
// the most a triangle strays from the fog colour there is at its corners that deep,
// or where its edges cross check_depth.
static bool batch_lost_beyond()
{
    static float depth[MAX_BATCH_VERTICES];
    static float stray[MAX_BATCH_VERTICES];
    uint8_t fog_bytes[3];
    exact_bytes(lost.colour, fog_bytes);
    for (int k = 0; k < batch.vertex_count; k++) {
        const batch_vertex& v = batch.vertices[k];
        float p[4] = {v.x, v.y, v.z, v.w};
        depth[k] = -dot4(lost.eye_z, p) / dot4(lost.eye_w, p);
        int most = 0;
        for (int c = 0; c < 3; c++) {
            int off = (int)v.rgba[c] - (int)fog_bytes[c];
            off = off < 0 ? -off : off;
            most = off > most ? off : most;
        }
        stray[k] = (float)most;
    }
    float limit = lost.check_depth;
    for (int t = 0; t + 2 < batch.index_count; t += 3) {
        const uint16_t* i = batch.indices + t;
        for (int e = 0; e < 3; e++) {
            int a = i[e], b = i[(e + 1) % 3];
            if (depth[a] >= limit && stray[a] > LOST_DEVIATION)
                return false;
            if ((depth[a] < limit) != (depth[b] < limit)) {
                float s = (limit - depth[a]) / (depth[b] - depth[a]);
                if (stray[a] + (stray[b] - stray[a]) * s > LOST_DEVIATION)
                    return false;
            }
        }
    }
    return true;
}

// Every fragment of the batch lies in front of check_depth: its vertices do, in front
// of the eye, or it is drawn by a page program that puts them all at depth 0.
static bool batch_in_front()
{
    const draw_state& s = batch.state;
    if (s.kind == PROGRAM_PAGE) {
        return holds_id(lost.flat_programs, lost.flat_program_count, s.page_program) && 0.0f < lost.front_ndc;
    }
    for (int k = 0; k < batch.vertex_count; k++) {
        const batch_vertex& v = batch.vertices[k];
        if (!(v.w > 0.0f) || !(v.z / v.w < lost.front_ndc))
            return false;
    }
    return true;
}

// Before the batch is drawn: whether it keeps the frame clean, and whether the held
// triangles must reach the depth buffer first.
static void settle_held_before_batch()
{
    if (held.index_count == 0 && !lost.clean)
        return;
    if (!gl.depth_on) {
        // Drawn over everything alike; a triangle held back after it would uncover it.
        lost.clean = false;
        return;
    }
    const draw_state& s = batch.state;
    bool opaque = !gl.blend_on || (!batch.translucent && gl.blend_source == GL_SRC_ALPHA &&
                                   gl.blend_destination == GL_ONE_MINUS_SRC_ALPHA);
    bool alike = lost.fog_set && s.kind == PROGRAM_FOG && s.mode == GL_TRIANGLES && opaque &&
                 s.fog_density == lost.density && memcmp(s.fog_colour, lost.colour, sizeof lost.colour) == 0 &&
                 memcmp(gl.projection[gl.projection_top].m, lost.projection.m, sizeof lost.projection.m) == 0;
    // Once something else has been drawn over the frame, even the same fog behind a
    // held triangle would cover it, where natively the held triangle hides that fog.
    if (lost.clean && alike && batch_lost_beyond())
        return;
    if (lost.fog_set && batch_in_front())
        return;
    release_held();
    lost.clean = false;
}

// A clear of the depth buffer lets the held triangles go; of the colour too, to the
// fog colour, it begins a clean frame.
static void lost_after_clear(GLbitfield mask, const float clear_colour[3])
{
    if (mask & GL_DEPTH_BUFFER_BIT) {
        forget_held();
        lost.fog_set = false;
        lost.clean = (mask & GL_COLOR_BUFFER_BIT) != 0 && exact_bytes(clear_colour, lost.clear_bytes);
    } else {
        lost.clean = false;
    }
}

// Whether the text from `at` on reads as the pieces one after another, spaces aside.
static bool reads_as(const char* at, const char* const* pieces, int count)
{
    for (int k = 0; k < count; k++)
        for (const char* f = pieces[k]; *f; at++) {
            if (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r')
                continue;
            if (*at != *f)
                return false;
            f++;
        }
    return true;
}

// A vertex shader (as rewritten) whose only word on gl_Position is "gl_Position =
// vec4(gl_Vertex.xy, 0.0, 1.0);", with no macros: every vertex at clip depth 0.
static bool source_flat(const char* text)
{
    if (strstr(text, "#define"))
        return false;
    const char* at = strstr(text, "gl_Position");
    if (!at || strstr(at + 1, "gl_Position"))
        return false;
    const char* const pieces[] = {"gl_Position=vec4(", VERTEX_ATTRIBUTE, ".xy,0.0,1.0);"};
    return reads_as(at, pieces, 3);
}

// The flat vertex shaders, and the programs they are attached to.
static void note_shader(GLuint shader, bool flat)
{
    place_id(lost.flat_shaders, lost.flat_shader_count, shader, flat);
}

static void note_attached(GLuint program, GLuint shader, bool vertex_shader)
{
    if (!vertex_shader)
        return;
    bool flat = holds_id(lost.flat_shaders, lost.flat_shader_count, shader);
    place_id(lost.flat_programs, lost.flat_program_count, program, flat);
}

extern "C" void glBegin(GLenum mode)
{
    gl.inside = true;
    gl.primitive = mode;
    gl.given = 0;
    gl.strip_index[0] = gl.strip_index[1] = -1;
    gl.shared_count = 0;
    if (gl.discarding)
        return;
    gl.wide = gl.page_program == 0 && gl.line_width > THIN_LINE_WIDTH;
    gl.half_width = 0.5f * gl.line_width;
    if (gl.page_program != 0)
        set_identity(gl.to_clip);
    else
        gl.to_clip = product(gl.projection[gl.projection_top], gl.modelview[gl.modelview_top]);
    begin_batch_state();
    gl.first_index = batch.index_count;
    gl.closed_candidate = mode == GL_QUADS && gl.depth_on && gl.page_program == 0;
    begin_fog();
    gl.held_strip_index[0] = gl.held_strip_index[1] = -1;
}

// Whether the quads' boundary edges, quads [first, first + count) of the batch's
// indices (six a quad: a b c, a c d), pair up exactly: every edge a -> b given once,
// and b -> a given once by another quad. The quads then close a surface, consistently
// oriented.
static bool quads_closed(int first, int quads)
{
    int from[4 * MAX_CLOSED_QUADS], to[4 * MAX_CLOSED_QUADS];
    int edges = 0;
    for (int q = 0; q < quads; q++) {
        const uint16_t* i = batch.indices + first + 6 * q;
        int corner[4] = {i[0], i[1], i[2], i[5]};
        for (int k = 0; k < 4; k++) {
            from[edges] = corner[k];
            to[edges] = corner[(k + 1) % 4];
            if (from[edges] == to[edges])
                return false;
            edges++;
        }
    }
    for (int e = 0; e < edges; e++) {
        int reverse = 0;
        for (int f = 0; f < edges; f++) {
            if (f != e && from[f] == from[e] && to[f] == to[e])
                return false;
            if (from[f] == to[e] && to[f] == from[e])
                reverse++;
        }
        if (reverse != 1)
            return false;
    }
    return true;
}

static void to_ndc(int i, double out[3])
{
    const batch_vertex& v = batch.vertices[i];
    out[0] = (double)v.x / v.w;
    out[1] = (double)v.y / v.w;
    out[2] = (double)v.z / v.w;
}

// A closed surface of opaque quads, wholly in front of the near plane, drawn under
// the depth test (GL_LESS, writes on): along every pixel's ray the first face it meets
// faces the eye and is nearer than any face turned away, so the faces turned away
// never reach the picture and are left out before WebGL (half the pillar field's
// triangles). The facing is read in normalised device coordinates, where the view is
// along +z: with the surface's signed volume giving which side is out, a triangle
// faces the eye when its outward normal has z < 0. Anything unproven is left as it is.
static void hide_back_faces()
{
    int first = gl.first_index;
    int count = batch.index_count - first;
    int quads = count / 6;
    if (count % 6 != 0 || quads < 4 || quads > MAX_CLOSED_QUADS)
        return;
    bool blended = gl.blend_on && !(gl.blend_source == GL_SRC_ALPHA && gl.blend_destination == GL_ONE_MINUS_SRC_ALPHA);
    if (blended)
        return;
    for (int k = first; k < batch.index_count; k++)
        if (gl.blend_on && batch.vertices[batch.indices[k]].rgba[3] != 255)
            return;
    if (!quads_closed(first, quads))
        return;
    double normal_z[2 * MAX_CLOSED_QUADS];
    double volume = 0.0;
    for (int t = 0; t < 2 * quads; t++) {
        double a[3], b[3], c[3];
        to_ndc(batch.indices[first + 3 * t], a);
        to_ndc(batch.indices[first + 3 * t + 1], b);
        to_ndc(batch.indices[first + 3 * t + 2], c);
        normal_z[t] = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
        volume += a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2]) +
                  a[2] * (b[0] * c[1] - b[1] * c[0]);
    }
    if (volume == 0.0)
        return;
    int kept = first;
    for (int t = 0; t < 2 * quads; t++) {
        if ((volume > 0.0 ? normal_z[t] : -normal_z[t]) >= 0.0)
            continue;
        for (int k = 0; k < 3; k++)
            batch.indices[kept + k] = batch.indices[first + 3 * t + k];
        kept += 3;
    }
    batch.index_count = kept;
}

extern "C" void glEnd(void)
{
    gl.inside = false;
    if (gl.closed_candidate && !gl.discarding)
        hide_back_faces();
    gl.closed_candidate = false;
}

// A strip's next vertex. Its vertices go into the batch only with a triangle that is
// drawn, so that neither those out of view nor those held back are sent; its last two
// are carried into a new batch when the old one is drawn in between.
static void strip_vertex(const clip_vertex& v)
{
    int i = -1;
    int h = -1;
    const clip_vertex& a = gl.pending[0];
    const clip_vertex& b = gl.pending[1];
    // Every other triangle is given the other way round, keeping them all facing the
    // same way.
    bool even = gl.given % 2 == 0;
    if (gl.given < 2 || (outside(a.p) & outside(b.p) & outside(v.p))) {
        // no triangle yet, or one wholly out of view
    } else if (gl.may_hold && lost_in_fog(a, b, v) && held_room(3, 3)) {
        if (gl.held_strip_index[0] < 0)
            gl.held_strip_index[0] = hold_vertex(a);
        if (gl.held_strip_index[1] < 0)
            gl.held_strip_index[1] = hold_vertex(b);
        h = hold_vertex(v);
        hold_triangle(even ? gl.held_strip_index[0] : gl.held_strip_index[1],
                      even ? gl.held_strip_index[1] : gl.held_strip_index[0], h);
    } else {
        make_room(3, 3);
        if (gl.strip_index[0] < 0)
            gl.strip_index[0] = append_clip(a);
        if (gl.strip_index[1] < 0)
            gl.strip_index[1] = append_clip(b);
        i = append_clip(v);
        if (even)
            index(gl.strip_index[0]), index(gl.strip_index[1]), index(i);
        else
            index(gl.strip_index[1]), index(gl.strip_index[0]), index(i);
    }
    gl.pending[0] = gl.pending[1];
    gl.pending[1] = v;
    gl.strip_index[0] = gl.strip_index[1];
    gl.strip_index[1] = i;
    gl.held_strip_index[0] = gl.held_strip_index[1];
    gl.held_strip_index[1] = h;
}

// The thin line strip's counterpart: its last vertex is carried over.
static void line_strip_vertex(const clip_vertex& v)
{
    make_room(2, 2);
    if (gl.given >= 1 && gl.strip_index[1] < 0)
        gl.strip_index[1] = append_clip(gl.pending[1]);
    int i = append_clip(v);
    if (gl.given >= 1)
        index(gl.strip_index[1]), index(i);
    gl.pending[1] = v;
    gl.strip_index[1] = i;
}

static void vertex(float x, float y, float z)
{
    if (gl.discarding || !gl.inside)
        return;
    const float* m = gl.to_clip.m;
    clip_vertex v;
    v.p[0] = m[0] * x + m[4] * y + m[8] * z + m[12];
    v.p[1] = m[1] * x + m[5] * y + m[9] * z + m[13];
    v.p[2] = m[2] * x + m[6] * y + m[10] * z + m[14];
    v.p[3] = m[3] * x + m[7] * y + m[11] * z + m[15];
    memcpy(v.c, gl.colour, sizeof v.c);
    v.depth = 0.0f;
    bool fogged = gl.fog_on && gl.page_program == 0;
    if (fogged)
        fog_vertex(v);

    switch (gl.primitive) {
    case GL_POINTS:
        make_room(1, 1);
        index(fogged ? append_clip(v) : append(v.p, gl.colour_bytes));
        break;
    case GL_QUADS: {
        int corner = gl.given % 4;
        gl.pending[corner] = v;
        gl.pending_object[corner][0] = x;
        gl.pending_object[corner][1] = y;
        gl.pending_object[corner][2] = z;
        if (corner == 3)
            emit_shared_quad();
        break;
    }
    case GL_TRIANGLE_STRIP:
        strip_vertex(v);
        break;
    case GL_LINES:
    case GL_LINE_STRIP:
        if (gl.wide) {
            bool ends_segment = gl.primitive == GL_LINES ? gl.given % 2 == 1 : gl.given >= 1;
            if (ends_segment)
                emit_wide_segment(gl.pending[0], v);
            gl.pending[0] = v;
        } else if (gl.primitive == GL_LINE_STRIP) {
            line_strip_vertex(v);
        } else if (gl.given % 2 == 0) {
            gl.pending[0] = v;
        } else {
            make_room(2, 2);
            index(append_clip(gl.pending[0]));
            index(append_clip(v));
        }
        break;
    default:
        break;
    }
    gl.given++;
}

extern "C" void glVertex2f(GLfloat x, GLfloat y)
{
    vertex(x, y, 0.0f);
}

extern "C" void glVertex3f(GLfloat x, GLfloat y, GLfloat z)
{
    vertex(x, y, z);
}

extern "C" void glColor4f(GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha)
{
    gl.colour[0] = red;
    gl.colour[1] = green;
    gl.colour[2] = blue;
    gl.colour[3] = alpha;
    for (int i = 0; i < 4; i++)
        gl.colour_bytes[i] = colour_byte(gl.colour[i]);
}

extern "C" void glColor3f(GLfloat red, GLfloat green, GLfloat blue)
{
    glColor4f(red, green, blue, 1.0f);
}

extern "C" void glLineWidth(GLfloat width)
{
    if (width > 0.0f)
        gl.line_width = width;
}

extern "C" void glPointSize(GLfloat size)
{
    if (size > 0.0f)
        gl.point_size = size;
}

extern "C" void glFogf(GLenum pname, GLfloat param)
{
    if (pname == GL_FOG_DENSITY && param >= 0.0f)
        gl.fog_density = param;
}

// Only GL_EXP2 is drawn; the mode is taken and otherwise ignored.
extern "C" void glFogi(GLenum, GLint) {}

extern "C" void glFogfv(GLenum pname, const GLfloat* params)
{
    if (pname == GL_FOG_COLOR)
        memcpy(gl.fog_colour, params, sizeof gl.fog_colour);
    else
        glFogf(pname, params[0]);
}

// WebGL knows no fog hint; the fog is worked out per vertex, as GL_FASTEST may.
extern "C" void glHint(GLenum, GLenum) {}

// ---- state that WebGL keeps itself ----

extern "C" void glEnable(GLenum cap)
{
    if (cap == GL_FOG) {
        gl.fog_on = true;
        return;
    }
    flush();
    if (cap == GL_BLEND)
        gl.blend_on = true;
    if (cap == GL_DEPTH_TEST)
        gl.depth_on = true;
    emscripten_glEnable(cap);
}

extern "C" void glDisable(GLenum cap)
{
    if (cap == GL_FOG) {
        gl.fog_on = false;
        return;
    }
    flush();
    if (cap == GL_BLEND)
        gl.blend_on = false;
    if (cap == GL_DEPTH_TEST)
        gl.depth_on = false;
    emscripten_glDisable(cap);
}

extern "C" void glBlendFunc(GLenum sfactor, GLenum dfactor)
{
    flush();
    gl.blend_source = sfactor;
    gl.blend_destination = dfactor;
    emscripten_glBlendFunc(sfactor, dfactor);
}

extern "C" void glClear(GLbitfield mask)
{
    flush();
    if (!gl.discarding) {
        emscripten_glClear(mask);
        lost_after_clear(mask, gl.clear_colour);
    }
}

extern "C" void glClearColor(GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha)
{
    gl.clear_colour[0] = red;
    gl.clear_colour[1] = green;
    gl.clear_colour[2] = blue;
    gl.clear_colour[3] = alpha;
    emscripten_glClearColor(red, green, blue, alpha);
}

extern "C" void glViewport(GLint x, GLint y, GLsizei width, GLsizei height)
{
    flush();
    // The held triangles are in clip space, for the viewport they were given in.
    if (x != gl.viewport[0] || y != gl.viewport[1] || width != gl.viewport[2] || height != gl.viewport[3])
        release_held();
    gl.viewport[0] = x;
    gl.viewport[1] = y;
    gl.viewport[2] = width;
    gl.viewport[3] = height;
    emscripten_glViewport(x, y, width, height);
}

extern "C" void glFinish(void)
{
    flush();
    emscripten_glFinish();
}

// ---- shaders ----

static bool identifier_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

static bool add_text(int* at, const char* text, int length)
{
    if (*at + length >= MAX_SHADER_SOURCE)
        return false;
    memcpy(shader_text + *at, text, (size_t)length);
    *at += length;
    return true;
}

// Desktop GLSL 1.20 of the overlay's kind as GLSL ES 1.00: the #version line goes
// (GLSL ES 1.00 has no 120, and the line must come first), gl_Vertex becomes an
// attribute of ours, and a fragment shader states its float precision.
static bool rewrite_source(GLenum type, GLsizei count, const GLchar* const* strings, const GLint* lengths)
{
    static const char vertex_head[] = "attribute vec4 ruce_vertex;\n";
    static const char fragment_head[] =
        "#ifdef GL_FRAGMENT_PRECISION_HIGH\nprecision highp float;\n#else\nprecision mediump float;\n#endif\n";
    static const char legacy_name[] = "gl_Vertex";
    const int legacy_length = (int)sizeof legacy_name - 1;
    int at = 0;
    bool ok = type == GL_VERTEX_SHADER ? add_text(&at, vertex_head, (int)sizeof vertex_head - 1)
                                       : add_text(&at, fragment_head, (int)sizeof fragment_head - 1);
    bool line_start = true;
    for (GLsizei s = 0; s < count && ok; s++) {
        const char* text = strings[s];
        int length = lengths && lengths[s] >= 0 ? lengths[s] : (int)strlen(text);
        for (int i = 0; i < length && ok;) {
            if (line_start) {
                int j = i;
                while (j < length && (text[j] == ' ' || text[j] == '\t'))
                    j++;
                if (length - j >= 8 && strncmp(text + j, "#version", 8) == 0) {
                    while (j < length && text[j] != '\n')
                        j++;
                    i = j;
                    continue;
                }
            }
            bool boundary_before = i == 0 || !identifier_char(text[i - 1]);
            if (boundary_before && length - i >= legacy_length && strncmp(text + i, legacy_name, legacy_length) == 0 &&
                (i + legacy_length == length || !identifier_char(text[i + legacy_length]))) {
                ok = add_text(&at, VERTEX_ATTRIBUTE, (int)sizeof VERTEX_ATTRIBUTE - 1);
                i += legacy_length;
                line_start = false;
                continue;
            }
            line_start = text[i] == '\n';
            ok = add_text(&at, text + i, 1);
            i++;
        }
    }
    shader_text[at] = '\0';
    return ok;
}

extern "C" GLuint glCreateShader(GLenum type)
{
    return emscripten_glCreateShader(type);
}

extern "C" void glShaderSource(GLuint shader, GLsizei count, const GLchar* const* string, const GLint* length)
{
    GLint type = 0;
    emscripten_glGetShaderiv(shader, WEBGL_SHADER_TYPE, &type);
    if (!rewrite_source((GLenum)type, count, string, length))
        shader_text[0] = '\0';  // too long: an empty source fails to compile, and says so
    note_shader(shader, (GLenum)type == GL_VERTEX_SHADER && source_flat(shader_text));
    const GLchar* text = shader_text;
    emscripten_glShaderSource(shader, 1, &text, NULL);
}

extern "C" void glCompileShader(GLuint shader)
{
    emscripten_glCompileShader(shader);
}

extern "C" void glGetShaderiv(GLuint shader, GLenum pname, GLint* params)
{
    emscripten_glGetShaderiv(shader, pname, params);
}

extern "C" void glGetShaderInfoLog(GLuint shader, GLsizei size, GLsizei* length, GLchar* log)
{
    emscripten_glGetShaderInfoLog(shader, size, length, log);
}

extern "C" void glDeleteShader(GLuint shader)
{
    emscripten_glDeleteShader(shader);
}

extern "C" GLuint glCreateProgram(void)
{
    return emscripten_glCreateProgram();
}

extern "C" void glAttachShader(GLuint program, GLuint shader)
{
    GLint type = 0;
    emscripten_glGetShaderiv(shader, WEBGL_SHADER_TYPE, &type);
    note_attached(program, shader, (GLenum)type == GL_VERTEX_SHADER);
    emscripten_glAttachShader(program, shader);
}

// gl_Vertex takes the position's slot, where glBegin/glEnd put the vertices.
extern "C" void glLinkProgram(GLuint program)
{
    emscripten_glBindAttribLocation(program, POSITION_SLOT, VERTEX_ATTRIBUTE);
    emscripten_glLinkProgram(program);
}

extern "C" void glGetProgramiv(GLuint program, GLenum pname, GLint* params)
{
    emscripten_glGetProgramiv(program, pname, params);
}

extern "C" void glGetProgramInfoLog(GLuint program, GLsizei size, GLsizei* length, GLchar* log)
{
    emscripten_glGetProgramInfoLog(program, size, length, log);
}

extern "C" void glDeleteProgram(GLuint program)
{
    emscripten_glDeleteProgram(program);
}

extern "C" void glUseProgram(GLuint program)
{
    if (program != gl.page_program)
        flush();
    gl.page_program = program;
    use_program(program);
}

extern "C" GLint glGetUniformLocation(GLuint program, const GLchar* name)
{
    return emscripten_glGetUniformLocation(program, name);
}

// A uniform goes to the program the page put in use, which a draw of the layer's own
// may have replaced since.
extern "C" void glUniform1f(GLint location, GLfloat v0)
{
    use_program(gl.page_program);
    emscripten_glUniform1f(location, v0);
}

extern "C" void glUniform2f(GLint location, GLfloat v0, GLfloat v1)
{
    use_program(gl.page_program);
    emscripten_glUniform2f(location, v0, v1);
}

// ---- the layer's own programs ----

// The fog is in the vertices' colours already (fog_vertex): a software rasteriser
// interpolates one colour a fragment and does nothing else.
static const char LAYER_VERTEX[] =
    "attribute vec4 position;\n"
    "attribute vec4 colour;\n"
    "uniform float point_size;\n"
    "varying vec4 shade;\n"
    "void main() {\n"
    "  gl_Position = position;\n"
    "  shade = colour;\n"
    "  gl_PointSize = point_size;\n"
    "}\n";

static const char LAYER_FRAGMENT[] =
    "precision highp float;\n"
    "varying vec4 shade;\n"
    "void main() {\n"
    "  gl_FragColor = shade;\n"
    "}\n";

static GLuint compile(GLenum type, const char* source)
{
    GLuint shader = emscripten_glCreateShader(type);
    emscripten_glShaderSource(shader, 1, &source, NULL);
    emscripten_glCompileShader(shader);
    GLint ok = 0;
    emscripten_glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[512] = {0};
        emscripten_glGetShaderInfoLog(shader, sizeof log, NULL, log);
        fprintf(stderr, "webgl: the layer's shader does not compile:\n%s\n", log);
        emscripten_glDeleteShader(shader);
        return 0;
    }
    return shader;
}

static bool build_layer_program(layer_program& out)
{
    GLuint v = compile(GL_VERTEX_SHADER, LAYER_VERTEX);
    GLuint f = compile(GL_FRAGMENT_SHADER, LAYER_FRAGMENT);
    if (!v || !f)
        return false;
    GLuint p = emscripten_glCreateProgram();
    emscripten_glAttachShader(p, v);
    emscripten_glAttachShader(p, f);
    emscripten_glBindAttribLocation(p, POSITION_SLOT, "position");
    emscripten_glBindAttribLocation(p, COLOUR_SLOT, "colour");
    emscripten_glLinkProgram(p);
    emscripten_glDeleteShader(v);
    emscripten_glDeleteShader(f);
    GLint ok = 0;
    emscripten_glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (!ok) {
        char log[512] = {0};
        emscripten_glGetProgramInfoLog(p, sizeof log, NULL, log);
        fprintf(stderr, "webgl: the layer's program does not link:\n%s\n", log);
        return false;
    }
    out.id = p;
    out.point_size = emscripten_glGetUniformLocation(p, "point_size");
    return true;
}

bool webgl_immediate_open_canvas(bool keep_drawing_buffer)
{
    EmscriptenWebGLContextAttributes a;
    emscripten_webgl_init_context_attributes(&a);
    a.alpha = EM_FALSE;
    a.depth = EM_TRUE;
    a.stencil = EM_FALSE;
    a.antialias = EM_FALSE;
    a.preserveDrawingBuffer = keep_drawing_buffer ? EM_TRUE : EM_FALSE;
    a.majorVersion = 1;
    a.minorVersion = 0;
    EMSCRIPTEN_WEBGL_CONTEXT_HANDLE context = emscripten_webgl_create_context("#canvas", &a);
    if (context <= 0)
        return false;
    emscripten_set_canvas_element_size("#canvas", PICTURE_WIDTH, PICTURE_HEIGHT);
    return emscripten_webgl_make_context_current(context) == EMSCRIPTEN_RESULT_SUCCESS;
}

bool webgl_immediate_init()
{
    set_identity(gl.modelview[0]);
    set_identity(gl.projection[0]);
    gl.modelview_top = gl.projection_top = 0;
    gl.matrix_mode = GL_MODELVIEW;
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    gl.line_width = 1.0f;
    gl.point_size = 1.0f;
    gl.fog_density = 1.0f;
    gl.blend_source = GL_ONE;
    gl.blend_destination = GL_ZERO;
    if (!build_layer_program(gl.plain))
        return false;
    GLint depth_bits = 0;
    emscripten_glGetIntegerv(WEBGL_DEPTH_BITS, &depth_bits);
    gl.depth_steps = depth_bits > 0 ? ldexpf(1.0f, depth_bits) - 1.0f : 0.0f;
    emscripten_glGenBuffers(1, &gl.vertex_buffer);
    emscripten_glGenBuffers(1, &gl.index_buffer);
    emscripten_glBindBuffer(WEBGL_ARRAY_BUFFER, gl.vertex_buffer);
    emscripten_glBindBuffer(WEBGL_ELEMENT_ARRAY_BUFFER, gl.index_buffer);
    emscripten_glEnableVertexAttribArray(POSITION_SLOT);
    emscripten_glEnableVertexAttribArray(COLOUR_SLOT);
    emscripten_glVertexAttribPointer(POSITION_SLOT, 4, WEBGL_FLOAT, GL_FALSE, sizeof(batch_vertex), (const void*)0);
    emscripten_glVertexAttribPointer(COLOUR_SLOT, 4, WEBGL_UNSIGNED_BYTE, GL_TRUE, sizeof(batch_vertex),
                                     (const void*)offsetof(batch_vertex, rgba));
    return true;
}

void webgl_immediate_discard(bool on)
{
    flush();
    gl.discarding = on;
    forget_held();
    lost.clean = false;
}

void webgl_immediate_flush()
{
    flush();
}
