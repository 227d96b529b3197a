// nimbrot.h - the starfield's module interface, shared by the plug-in's
// sources and its white-box tests.
#pragma once

#include "renderbase/shader.h"

// The star program: built in mod_first, destroyed at unload.
extern shader_t m_shader1;

// Its two stages. The vertex stage makes every star from gl_VertexID and one
// read of "noise0"; it has no vertex inputs.
extern const char* const stars_vs;
extern const char* const stars_fs;

// Lent to other plug-ins under "drawstars": records one million stars into
// the caller's open target. Opens and closes no target, and leaves the star
// program as the target's program. Its two callbacks (recorded before and
// after the draw) upload the camera and switch the depth test on and off.
void drawstars();
