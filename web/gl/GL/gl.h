// The web build's OpenGL: the fixed-function subset the scenes, the host and the
// overlay call, with the names, types and enum values of desktop GL, carried out over
// WebGL 1 by src/web/webgl_immediate.cpp. Only the web build puts this folder on its
// include path; the native build keeps the system's GL.
//
// What it covers, and how it differs from a desktop driver:
// - glBegin/glEnd of GL_POINTS, GL_LINES, GL_LINE_STRIP, GL_TRIANGLE_STRIP and
//   GL_QUADS, with glVertex2f/3f and glColor3f/4f. Vertices are transformed on the CPU
//   and gathered into large buffers drawn a few times a frame, whenever the drawing
//   state changes or the buffers fill.
// - Lines wider than one pixel are drawn as parallelograms widened along the minor
//   axis, as Mesa's rasterisers draw them; one-pixel lines are WebGL's own lines.
// - The matrix stacks (GL_MODELVIEW 32 deep, GL_PROJECTION 4 deep); a push beyond the
//   depth or a pop of the last entry is ignored, as GL ignores it with an error.
// - GL_FOG with GL_EXP2 only, from the eye distance |z|, worked out per vertex and
//   mixed into its colour; triangles the fog turns wholly into its colour, deep
//   enough that all behind them is too, may be held back from the picture
//   (webgl_immediate.h).
// - glEnable/glDisable of GL_DEPTH_TEST, GL_BLEND and GL_FOG; glBlendFunc, glClear,
//   glClearColor, glViewport and glFinish go to WebGL as they are.
// - GL 2.0's shader calls (declared in GL/glew.h) go to WebGL, except that a shader's
//   source loses its #version line, names gl_Vertex as an attribute of its own, and a
//   fragment shader gets a float precision: desktop GLSL 1.20 of the overlay's kind
//   becomes GLSL ES 1.00. While such a program is in use, glBegin/glEnd hand it the
//   untransformed vertices as gl_Vertex.
// Errors are not reported: glGetError does not exist here.
#pragma once

typedef unsigned int GLenum;
typedef unsigned int GLbitfield;
typedef unsigned int GLuint;
typedef int GLint;
typedef int GLsizei;
typedef unsigned char GLboolean;
typedef float GLfloat;
typedef double GLdouble;
typedef char GLchar;
typedef void GLvoid;

#define GL_FALSE 0
#define GL_TRUE 1

#define GL_POINTS 0x0000
#define GL_LINES 0x0001
#define GL_LINE_STRIP 0x0003
#define GL_TRIANGLES 0x0004
#define GL_TRIANGLE_STRIP 0x0005
#define GL_QUADS 0x0007

#define GL_DEPTH_BUFFER_BIT 0x00000100
#define GL_COLOR_BUFFER_BIT 0x00004000

#define GL_ZERO 0
#define GL_ONE 1
#define GL_SRC_ALPHA 0x0302
#define GL_ONE_MINUS_SRC_ALPHA 0x0303
#define GL_LESS 0x0201

#define GL_FOG 0x0B60
#define GL_FOG_DENSITY 0x0B62
#define GL_FOG_START 0x0B63
#define GL_FOG_END 0x0B64
#define GL_FOG_MODE 0x0B65
#define GL_FOG_COLOR 0x0B66
#define GL_FOG_HINT 0x0C54
#define GL_EXP 0x0800
#define GL_EXP2 0x0801
#define GL_LINEAR 0x2601
#define GL_DONT_CARE 0x1100
#define GL_FASTEST 0x1101
#define GL_NICEST 0x1102

#define GL_DEPTH_TEST 0x0B71
#define GL_BLEND 0x0BE2

#define GL_MODELVIEW 0x1700
#define GL_PROJECTION 0x1701

#ifdef __cplusplus
extern "C" {
#endif

void glClear(GLbitfield mask);
void glClearColor(GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha);
void glViewport(GLint x, GLint y, GLsizei width, GLsizei height);
void glEnable(GLenum cap);
void glDisable(GLenum cap);
void glBlendFunc(GLenum sfactor, GLenum dfactor);
void glHint(GLenum target, GLenum mode);
void glFinish(void);

void glMatrixMode(GLenum mode);
void glLoadIdentity(void);
void glPushMatrix(void);
void glPopMatrix(void);
void glMultMatrixf(const GLfloat* m);
void glTranslatef(GLfloat x, GLfloat y, GLfloat z);
void glScalef(GLfloat x, GLfloat y, GLfloat z);
void glRotatef(GLfloat angle, GLfloat x, GLfloat y, GLfloat z);

void glBegin(GLenum mode);
void glEnd(void);
void glVertex2f(GLfloat x, GLfloat y);
void glVertex3f(GLfloat x, GLfloat y, GLfloat z);
void glColor3f(GLfloat red, GLfloat green, GLfloat blue);
void glColor4f(GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha);
void glLineWidth(GLfloat width);
void glPointSize(GLfloat size);

void glFogf(GLenum pname, GLfloat param);
void glFogi(GLenum pname, GLint param);
void glFogfv(GLenum pname, const GLfloat* params);

#ifdef __cplusplus
}
#endif
