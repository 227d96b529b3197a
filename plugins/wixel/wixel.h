// wixel.h - the frustum grid's module interface, shared by the plug-in's
// sources and its white-box tests.
#pragma once

#include "renderbase/shader.h"

#include <string>

// The point-grid program: built in mod_first, destroyed at unload.
extern shader_t m_shader1;

// Points along each axis of the lattice; the draw has gridside^3 of them.
constexpr int gridside = 64;

// Its two stages. The vertex stage makes every point from gl_VertexID alone;
// it learns the lattice's side from griddefines(), the chunk before it.
extern const char* const grid_vs;
extern const char* const grid_fs;
std::string griddefines();

// The code function: computes both cameras and records "wixel" and "wixelAA".
void drawgrid();
