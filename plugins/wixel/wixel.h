// wixel.h - the frustum grid's module interface, shared by the plug-in's
// sources and its white-box tests.
#pragma once

#include "renderbase/shader.h"

// The point-grid program: built in mod_first, destroyed at unload.
extern shader_t m_shader1;

// Points along each axis of the lattice; the draw has gridside^3 of them.
// The vertex stage's own text takes an index apart as six bits an axis
// (AND 63), so the two must change together.
constexpr int gridside = 64;

// Its two stages. The vertex stage makes every point from gl_VertexID alone.
extern const char* const grid_vs;
extern const char* const grid_fs;

// The code function: computes both cameras and records "wixel" and "wixelAA".
void drawgrid();
