/*
 * Defines GL and GLU functions with C linkage, so the linker resolves the program's calls here,
 * and turns each call into an entry of gl_calls. The entry points go through record(), which hands
 * back the slot for the caller to fill with its arguments; some also update gl_state. Log and
 * state are plain globals that carry over from one test to the next until gl_record_reset() runs.
 */
#include "gl_record.h"

#include <GL/glu.h>

gl_call gl_calls[MAX_GL_CALLS];
int gl_call_count = 0;
gl_record_state gl_state = {{1.0f, 1.0f, 1.0f, 1.0f}, 1.0f, 1.0f, false, 1.0f, 0, false, false};

// Claims the next slot and sets all but the numbers. Slots are reused after a clear without being
// wiped, so entries of a[] from index n on may still hold an earlier call's values.
static gl_call* record(gl_op op, GLenum e, int n)
{
    static gl_call spill;
    // Callers write through the result unchecked, so a full log still has to return an entry. The
    // shared spill takes those arguments and gl_count() never sees it.
    if (gl_call_count >= MAX_GL_CALLS) {
        gl_state.overflow = true;
        return &spill;
    }
    gl_call* c = &gl_calls[gl_call_count++];
    c->op = op;
    c->e = e;
    c->n = n;
    // A default that set_color() and vertex() replace: glColor3f ends with n = 4 and dims = 3.
    c->dims = n;
    return c;
}

gl_call* gl_record_call(gl_op op, GLenum e, int n)
{
    return record(op, e, n);
}

void gl_record_clear()
{
    gl_call_count = 0;
    gl_state.overflow = false;
}

void gl_record_reset()
{
    gl_record_clear();
    // The same values as in the definition of gl_state above; a change to one has to be made in
    // the other.
    gl_state = gl_record_state{{1.0f, 1.0f, 1.0f, 1.0f}, 1.0f, 1.0f, false, 1.0f, 0, false, false};
}

int gl_count(gl_op op)
{
    int n = 0;
    for (int i = 0; i < gl_call_count; i++)
        n += gl_calls[i].op == op;
    return n;
}

static void set_color(float r, float g, float b, float a, int dims)
{
    gl_call* c = record(OP_COLOR, 0, 4);
    c->dims = dims;
    c->a[0] = r; c->a[1] = g; c->a[2] = b; c->a[3] = a;
    // Tracked apart from the log, so the current colour stays right even once the log is full.
    gl_state.color[0] = r; gl_state.color[1] = g; gl_state.color[2] = b; gl_state.color[3] = a;
}

static void vertex(float x, float y, float z, int dims)
{
    gl_call* c = record(OP_VERTEX, 0, 3);
    c->dims = dims;
    c->a[0] = x; c->a[1] = y; c->a[2] = z;
}

extern "C" {

void glBegin(GLenum mode) { record(OP_BEGIN, mode, 0); gl_state.in_batch = true; }
void glEnd() { record(OP_END, 0, 0); gl_state.in_batch = false; }
void glVertex2f(GLfloat x, GLfloat y) { vertex(x, y, 0.0f, 2); }
void glVertex3f(GLfloat x, GLfloat y, GLfloat z) { vertex(x, y, z, 3); }
void glColor3f(GLfloat r, GLfloat g, GLfloat b) { set_color(r, g, b, 1.0f, 3); }
void glColor4f(GLfloat r, GLfloat g, GLfloat b, GLfloat a) { set_color(r, g, b, a, 4); }

void glLineWidth(GLfloat w) { record(OP_LINE_WIDTH, 0, 1)->a[0] = w; gl_state.line_width = w; }
void glPointSize(GLfloat s) { record(OP_POINT_SIZE, 0, 1)->a[0] = s; gl_state.point_size = s; }

// One depth serves all matrix modes, and it goes below zero when pops outnumber pushes.
void glPushMatrix() { record(OP_PUSH_MATRIX, 0, 0); gl_state.matrix_depth++; }
void glPopMatrix() { record(OP_POP_MATRIX, 0, 0); gl_state.matrix_depth--; }
void glLoadIdentity() { record(OP_LOAD_IDENTITY, 0, 0); }
void glMatrixMode(GLenum mode) { record(OP_MATRIX_MODE, mode, 0); }

void glTranslatef(GLfloat x, GLfloat y, GLfloat z)
{
    gl_call* c = record(OP_TRANSLATE, 0, 3);
    c->a[0] = x; c->a[1] = y; c->a[2] = z;
}

void glScalef(GLfloat x, GLfloat y, GLfloat z)
{
    gl_call* c = record(OP_SCALE, 0, 3);
    c->a[0] = x; c->a[1] = y; c->a[2] = z;
}

void glRotatef(GLfloat angle, GLfloat x, GLfloat y, GLfloat z)
{
    gl_call* c = record(OP_ROTATE, 0, 4);
    c->a[0] = angle; c->a[1] = x; c->a[2] = y; c->a[3] = z;
}

// Fog is the one capability kept in gl_state; others can be seen only in the log.
void glEnable(GLenum cap) { record(OP_ENABLE, cap, 0); if (cap == GL_FOG) gl_state.fog = true; }
void glDisable(GLenum cap) { record(OP_DISABLE, cap, 0); if (cap == GL_FOG) gl_state.fog = false; }

void glFogi(GLenum pname, GLint param) { record(OP_FOG, pname, 1)->a[0] = param; }
void glFogf(GLenum pname, GLfloat param)
{
    record(OP_FOG, pname, 1)->a[0] = param;
    if (pname == GL_FOG_DENSITY)
        gl_state.fog_density = param;
}
void glFogfv(GLenum pname, const GLfloat* params)
{
    // The colour is read as four floats and any other parameter as one, since reading four there
    // would run past a caller's single value.
    int n = pname == GL_FOG_COLOR ? 4 : 1;
    gl_call* c = record(OP_FOG, pname, n);
    for (int i = 0; i < n; i++)
        c->a[i] = params[i];
    if (pname == GL_FOG_DENSITY)
        gl_state.fog_density = params[0];
}
void glHint(GLenum target, GLenum mode) { record(OP_HINT, target, 1)->a[0] = mode; }

void glClear(GLbitfield mask) { record(OP_CLEAR, mask, 0); }
void glClearColor(GLfloat r, GLfloat g, GLfloat b, GLfloat a)
{
    gl_call* c = record(OP_CLEAR_COLOR, 0, 4);
    c->a[0] = r; c->a[1] = g; c->a[2] = b; c->a[3] = a;
}
// Two enums, one enum field: the source factor goes in e and the destination in a[0] as a number,
// so (GL_SRC_ALPHA, GL_ONE) logs a[0] = 1. glHint splits its pair the same way.
void glBlendFunc(GLenum sfactor, GLenum dfactor) { record(OP_BLEND_FUNC, sfactor, 1)->a[0] = dfactor; }
void glFinish() { record(OP_FINISH, 0, 0); }

void glViewport(GLint x, GLint y, GLsizei width, GLsizei height)
{
    gl_call* c = record(OP_VIEWPORT, 0, 4);
    c->a[0] = x; c->a[1] = y; c->a[2] = width; c->a[3] = height;
}

void gluPerspective(GLdouble fovy, GLdouble aspect, GLdouble near_plane, GLdouble far_plane)
{
    gl_call* c = record(OP_PERSPECTIVE, 0, 4);
    c->a[0] = fovy; c->a[1] = aspect; c->a[2] = near_plane; c->a[3] = far_plane;
}

void gluLookAt(GLdouble ex, GLdouble ey, GLdouble ez, GLdouble cx, GLdouble cy, GLdouble cz,
               GLdouble ux, GLdouble uy, GLdouble uz)
{
    gl_call* c = record(OP_LOOK_AT, 0, 9);
    // Nine numbers fill a[] completely: eye in 0 to 2, centre in 3 to 5, up vector in 6 to 8.
    double v[9] = {ex, ey, ez, cx, cy, cz, ux, uy, uz};
    for (int i = 0; i < 9; i++)
        c->a[i] = v[i];
}

}  // extern "C"
