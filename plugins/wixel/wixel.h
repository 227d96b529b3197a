// wixel.h - the frustum grid's module interface, shared by the plug-in's
// sources and its white-box tests.
#pragma once

#include "renderbase/shader.h"

// The point-grid program: built in mod_first, destroyed at unload.
extern shader_t m_shader1;

// Its two stages. The vertex stage makes every point from gl_VertexID alone.
extern const char* const grid_vs;
extern const char* const grid_fs;

// The code function: computes both cameras and records "wixel" and "wixelAA".
void drawgrid();
