// The OpenGL entry points of the legacy desktop profile, for the engine's
// drawing code. Contexts, surfaces and displays are made only through the
// other headers of this folder.
#pragma once

#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <GL/gl.h>
#include <GL/glext.h>
