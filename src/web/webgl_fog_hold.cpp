// The site's choice for the GL layer: triangles lost in the fog are held back.
#include "webgl_immediate.h"

const bool webgl_holds_lost_triangles = true;
