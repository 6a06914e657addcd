/*
 * Sets context-wide fog state that outlasts the call.
 */
#include "scene_common.h"

#include <GL/gl.h>

void set_fog(float density)
{
    static const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    glEnable(GL_FOG);
    glFogfv(GL_FOG_COLOR, black);
    glFogi(GL_FOG_MODE, GL_EXP2);
    // Density 0.0175 leaves e^-3.7, about 2.5%, of a colour 110 units away.
    glFogf(GL_FOG_DENSITY, density);
    glHint(GL_FOG_HINT, GL_NICEST);
}
