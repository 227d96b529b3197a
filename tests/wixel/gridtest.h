// gridtest.h - what the frustum grid's white-box tests share: start-up once,
// the two cameras and the lattice worked out on the CPU, and a capture of
// the vertex stage's outputs through transform feedback.
#pragma once

#include "glfixture.h"
#include "wixel.h"

#include <cmath>
#include <vector>

// The headless host, and the plug-in started once for the whole program.
void startwixel();

// Clears the recording, the frame graph and the store, then sets the keys
// that the grid reads to known values.
void resetwixel(float zpos = 5.0f, vec3 sppos = vec3(6.0f, 1.5f, 0.0f), vec3 stppos = vec3(0.0f));

constexpr int grid_count = 64 * 64 * 64;
const float tan_quarter = std::tan(0.25f);  // half the side of a unit-distance cross-section

// Frustum camera: on the z axis at zpos, looking at the origin, 0.5 rad,
// aspect 1, near 1, far 60.
mat4 frustumclipfromworld(float zpos);
// Viewer camera: 0.5 rad, aspect g_aspect.x / g_aspect.y, near 0.1, far 6000.
mat4 viewerclipfromworld(vec3 eye, vec3 target);

// Lattice point (i, j, k) from the frustum's geometry alone: layer k lies at
// distance 3780 / (3780 - 59k) from the eye, and each layer spreads evenly
// across the square cross-section of side 2 d tan(0.25).
double layerdistance(int k);
glm::dvec3 latticepoint(int i, int j, int k, double zpos);

inline int vertexof(int i, int j, int k) { return i + 64 * j + 4096 * k; }

// What the vertex stage gives one vertex.
struct gridvertex_t {
    vec4 position;  // gl_Position
    vec3 br;        // v_br
    float size;     // gl_PointSize
};
static_assert(sizeof(gridvertex_t) == 32, "interleaved capture: 8 floats a vertex");

// Runs the vertex stage over all lattice vertices with these uniforms and
// returns its outputs. With an identity clipfromworld, position.xyz is the
// point's world position.
std::vector<gridvertex_t> capturegrid(const mat4& worldfromclip, const mat4& clipfromworld, float effutime);
