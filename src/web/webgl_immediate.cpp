// Desktop GL's immediate mode over WebGL 1 (see web/gl/GL/gl.h). Each vertex is taken
// to clip space on the CPU as it is given and appended to one large buffer with its
// colour; the buffer is drawn, with 16-bit indices, when the drawing state changes or
// it fills: the pillar field's 14,641 boxes go in six draws instead of 14,641.
#include "webgl_immediate.h"

#include <GL/gl.h>
#include <GL/glew.h>
#include <GL/glu.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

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
void emscripten_glUniform3f(GLint location, GLfloat v0, GLfloat v1, GLfloat v2);
void emscripten_glUniformMatrix4fv(GLint location, GLsizei count, GLboolean transpose, const GLfloat* value);
void emscripten_glGenBuffers(GLsizei n, GLuint* buffers);
void emscripten_glBindBuffer(GLenum target, GLuint buffer);
void emscripten_glBufferData(GLenum target, long size, const void* data, GLenum usage);
void emscripten_glEnableVertexAttribArray(GLuint index);
void emscripten_glVertexAttribPointer(GLuint index, GLint size, GLenum type, GLboolean normalized, GLsizei stride,
                                      const void* pointer);
void emscripten_glDrawElements(GLenum mode, GLsizei count, GLenum type, const void* indices);
}

// WebGL enums that desktop GL's subset above does not declare.
static const GLenum WEBGL_ARRAY_BUFFER = 0x8892;
static const GLenum WEBGL_ELEMENT_ARRAY_BUFFER = 0x8893;
static const GLenum WEBGL_STREAM_DRAW = 0x88E0;
static const GLenum WEBGL_FLOAT = 0x1406;
static const GLenum WEBGL_UNSIGNED_BYTE = 0x1401;
static const GLenum WEBGL_UNSIGNED_SHORT = 0x1403;
static const GLenum WEBGL_SHADER_TYPE = 0x8B4F;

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

// A vertex as given, in clip space, with its colour, kept for the primitive that is
// not yet complete (a quad's first three corners, a line's first end).
struct clip_vertex {
    float p[4];
    float c[4];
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
    GLint inverse_projection;
    GLint point_size;
    GLint fog_density;
    GLint fog_colour;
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

    layer_program plain;
    layer_program fog;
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

static matrix& current_matrix()
{
    if (gl.matrix_mode == GL_PROJECTION) {
        // The gathered vertices were projected with the matrix about to change, and
        // their fog distance is found through its inverse when they are drawn.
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
    if (s.kind == PROGRAM_PAGE) {
        use_program(s.page_program);
    } else {
        const layer_program& p = s.kind == PROGRAM_FOG ? gl.fog : gl.plain;
        use_program(p.id);
        emscripten_glUniform1f(p.point_size, s.point_size);
        if (s.kind == PROGRAM_FOG) {
            matrix undo = inverse(gl.projection[gl.projection_top]);
            emscripten_glUniformMatrix4fv(p.inverse_projection, 1, GL_FALSE, undo.m);
            emscripten_glUniform1f(p.fog_density, s.fog_density);
            emscripten_glUniform3f(p.fog_colour, s.fog_colour[0], s.fog_colour[1], s.fog_colour[2]);
        }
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

// A strip's next vertex: its last two are carried into a new batch when the old one
// is drawn in between.
static void strip_vertex(const clip_vertex& v)
{
    make_room(3, 3);
    if (gl.given >= 2 && gl.strip_index[0] < 0) {
        gl.strip_index[0] = append_clip(gl.pending[0]);
        gl.strip_index[1] = append_clip(gl.pending[1]);
    }
    int i = append_clip(v);
    if (gl.given >= 2 && !(outside(gl.pending[0].p) & outside(gl.pending[1].p) & outside(v.p))) {
        // Every other triangle is given the other way round, keeping them all facing
        // the same way.
        if (gl.given % 2 == 0)
            index(gl.strip_index[0]), index(gl.strip_index[1]), index(i);
        else
            index(gl.strip_index[1]), index(gl.strip_index[0]), index(i);
    }
    gl.pending[0] = gl.pending[1];
    gl.pending[1] = v;
    gl.strip_index[0] = gl.strip_index[1];
    gl.strip_index[1] = i;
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

    switch (gl.primitive) {
    case GL_POINTS:
        make_room(1, 1);
        index(append(v.p, gl.colour_bytes));
        break;
    case GL_QUADS: {
        int corner = gl.given % 4;
        memcpy(v.c, gl.colour, sizeof v.c);
        gl.pending[corner] = v;
        gl.pending_object[corner][0] = x;
        gl.pending_object[corner][1] = y;
        gl.pending_object[corner][2] = z;
        if (corner == 3)
            emit_shared_quad();
        break;
    }
    case GL_TRIANGLE_STRIP:
        memcpy(v.c, gl.colour, sizeof v.c);
        strip_vertex(v);
        break;
    case GL_LINES:
    case GL_LINE_STRIP:
        memcpy(v.c, gl.colour, sizeof v.c);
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
    if (!gl.discarding)
        emscripten_glClear(mask);
}

extern "C" void glClearColor(GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha)
{
    emscripten_glClearColor(red, green, blue, alpha);
}

extern "C" void glViewport(GLint x, GLint y, GLsizei width, GLsizei height)
{
    flush();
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

// The fog factor is worked out per vertex and interpolated: the boxes and rings it
// falls on are small, and a software rasteriser then spends one mix per pixel on it.
static const char LAYER_VERTEX[] =
    "attribute vec4 position;\n"
    "attribute vec4 colour;\n"
    "uniform mat4 inverse_projection;\n"
    "uniform float point_size;\n"
    "varying vec4 shade;\n"
    "#ifdef FOG\n"
    "uniform float fog_density;\n"
    "varying float fog_share;\n"
    "#endif\n"
    "void main() {\n"
    "  gl_Position = position;\n"
    "  shade = colour;\n"
    "#ifdef FOG\n"
    "  vec4 eye = inverse_projection * position;\n"
    "  float d = fog_density * abs(eye.z / eye.w);\n"
    "  fog_share = clamp(exp(-d * d), 0.0, 1.0);\n"
    "#endif\n"
    "  gl_PointSize = point_size;\n"
    "}\n";

static const char LAYER_FRAGMENT[] =
    "precision highp float;\n"
    "varying vec4 shade;\n"
    "#ifdef FOG\n"
    "uniform vec3 fog_colour;\n"
    "varying float fog_share;\n"
    "#endif\n"
    "void main() {\n"
    "  vec4 c = shade;\n"
    "#ifdef FOG\n"
    "  c.rgb = mix(fog_colour, c.rgb, fog_share);\n"
    "#endif\n"
    "  gl_FragColor = c;\n"
    "}\n";

static GLuint compile(GLenum type, const char* head, const char* body)
{
    GLuint shader = emscripten_glCreateShader(type);
    const GLchar* parts[2] = {head, body};
    emscripten_glShaderSource(shader, 2, parts, NULL);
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

static bool build_layer_program(const char* defines, layer_program& out)
{
    GLuint v = compile(GL_VERTEX_SHADER, defines, LAYER_VERTEX);
    GLuint f = compile(GL_FRAGMENT_SHADER, defines, LAYER_FRAGMENT);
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
    out.inverse_projection = emscripten_glGetUniformLocation(p, "inverse_projection");
    out.point_size = emscripten_glGetUniformLocation(p, "point_size");
    out.fog_density = emscripten_glGetUniformLocation(p, "fog_density");
    out.fog_colour = emscripten_glGetUniformLocation(p, "fog_colour");
    return true;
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
    if (!build_layer_program("", gl.plain) || !build_layer_program("#define FOG\n", gl.fog))
        return false;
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
}

void webgl_immediate_flush()
{
    flush();
}
