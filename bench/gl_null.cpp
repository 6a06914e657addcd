/*
 * Defines GL and GLU functions under their real names, so that drawing code linked with them runs
 * unchanged but draws nothing. Each call only adds to gl_null_count or does nothing at all. The
 * counts pile up until gl_null_reset, so a caller resets before a frame and reads them after it.
 */
#include "gl_null.h"

#include <GL/glew.h>
#include <GL/glu.h>

gl_null_counts gl_null_count;

void gl_null_reset()
{
    gl_null_count = gl_null_counts{0, 0, 0, 0};
}

static inline void state_change()
{
    gl_null_count.state_changes++;
}

extern "C" {

// Counted at glBegin alone, so a begin/end pair is one batch: four vertices under one colour add 1
// batch, 4 vertices and 1 colour.
void glBegin(GLenum) { gl_null_count.batches++; }
void glEnd() {}
void glVertex2f(GLfloat, GLfloat) { gl_null_count.vertices++; }
void glVertex3f(GLfloat, GLfloat, GLfloat) { gl_null_count.vertices++; }
void glColor3f(GLfloat, GLfloat, GLfloat) { gl_null_count.colours++; }
void glColor4f(GLfloat, GLfloat, GLfloat, GLfloat) { gl_null_count.colours++; }

// From here on calls count even when they set a value already in force; a push with its pop adds
// 2.
void glLineWidth(GLfloat) { state_change(); }
void glPointSize(GLfloat) { state_change(); }
void glPushMatrix() { state_change(); }
void glPopMatrix() { state_change(); }
void glLoadIdentity() { state_change(); }
void glMatrixMode(GLenum) { state_change(); }
void glTranslatef(GLfloat, GLfloat, GLfloat) { state_change(); }
void glScalef(GLfloat, GLfloat, GLfloat) { state_change(); }
void glRotatef(GLfloat, GLfloat, GLfloat, GLfloat) { state_change(); }
void glEnable(GLenum) { state_change(); }
void glDisable(GLenum) { state_change(); }
void glFogi(GLenum, GLint) { state_change(); }
void glFogf(GLenum, GLfloat) { state_change(); }
void glFogfv(GLenum, const GLfloat*) { state_change(); }
void glHint(GLenum, GLenum) { state_change(); }
void glClear(GLbitfield) { state_change(); }
void glClearColor(GLfloat, GLfloat, GLfloat, GLfloat) { state_change(); }
void glBlendFunc(GLenum, GLenum) { state_change(); }
// Not counted: it changes no state, and there is no queued work to wait for.
void glFinish() {}
void glViewport(GLint, GLint, GLsizei, GLsizei) { state_change(); }

void gluPerspective(GLdouble, GLdouble, GLdouble, GLdouble) { state_change(); }
void gluLookAt(GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble,
               GLdouble)
{
    state_change();
}

}  // extern "C"

// GLEW's header maps names such as glCreateShader to these pointers, so they must exist for shader
// code to link. They stay null, so that code must not be run against this GL.
PFNGLCREATESHADERPROC __glewCreateShader = nullptr;
PFNGLSHADERSOURCEPROC __glewShaderSource = nullptr;
PFNGLCOMPILESHADERPROC __glewCompileShader = nullptr;
PFNGLGETSHADERIVPROC __glewGetShaderiv = nullptr;
PFNGLGETSHADERINFOLOGPROC __glewGetShaderInfoLog = nullptr;
PFNGLDELETESHADERPROC __glewDeleteShader = nullptr;
PFNGLCREATEPROGRAMPROC __glewCreateProgram = nullptr;
PFNGLATTACHSHADERPROC __glewAttachShader = nullptr;
PFNGLLINKPROGRAMPROC __glewLinkProgram = nullptr;
PFNGLGETPROGRAMIVPROC __glewGetProgramiv = nullptr;
PFNGLGETPROGRAMINFOLOGPROC __glewGetProgramInfoLog = nullptr;
PFNGLDELETEPROGRAMPROC __glewDeleteProgram = nullptr;
PFNGLUSEPROGRAMPROC __glewUseProgram = nullptr;
PFNGLGETUNIFORMLOCATIONPROC __glewGetUniformLocation = nullptr;
PFNGLUNIFORM1FPROC __glewUniform1f = nullptr;
PFNGLUNIFORM2FPROC __glewUniform2f = nullptr;
