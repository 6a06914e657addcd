// For the web tests' second site: the GL layer draws every triangle, so that its
// pictures show what holding the lost ones back must leave unchanged.
#include "webgl_immediate.h"

const bool webgl_holds_lost_triangles = false;
