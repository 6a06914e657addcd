// The web build's GLU: the two calls the demo makes, multiplying the current matrix
// as libGLU's do (src/web/webgl_immediate.cpp).
#pragma once

#include <GL/gl.h>

#ifdef __cplusplus
extern "C" {
#endif

// Multiplies the current matrix by a perspective projection: fovy in degrees, aspect
// width / height, near and far distances both positive.
void gluPerspective(GLdouble fovy, GLdouble aspect, GLdouble zNear, GLdouble zFar);

// Multiplies the current matrix by a view from eye towards center with up pointing up.
void gluLookAt(GLdouble eyeX, GLdouble eyeY, GLdouble eyeZ, GLdouble centerX, GLdouble centerY,
               GLdouble centerZ, GLdouble upX, GLdouble upY, GLdouble upZ);

#ifdef __cplusplus
}
#endif
