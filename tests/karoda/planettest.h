// planettest.h - what the planet's white-box tests share: a fresh plug-in
// per test, frames driven by hand, buffer read-back, a probe program that
// runs the prelude's functions on the GPU and the vertex stage captured
// with transform feedback.
#pragma once

#include "glfixture.h"
#include "karoda.h"
#include "planettwin.h"

#include <cstdint>
#include <vector>

// ---- the plug-in ----

// A started plug-in with the 24 roots and bufidx 0, whatever ran before;
// `store` goes to first (null: one of the tests' own).
void restartplanet(storage_t* store = nullptr);
// One frame: g_frame = frame and g_frametime = time, then run, the frame
// graph and execution. `withrun` false skips the plug-in's run.
void planetframe(int frame, float time = 0.0f, bool withrun = true);
// The two compute callbacks alone, by hand, with the frame's shared
// uniforms (animation time 0): no recording, no draw.
void computesteps(int frame);

// ---- buffers ----

std::vector<uint32_t> readwords(GLuint buf, size_t first, size_t count);
void writewords(GLuint buf, size_t first, const std::vector<uint32_t>& words);
std::vector<tridata_t> readlist(GLuint buf);  // the records the count word covers
// Puts a list into tribuf[bufidx], the next input, with the matching work
// group count in indirbuf and its leaf field, and empties the other list.
void seedlist(const std::vector<tridata_t>& tris);
// The leaf field of a list, as the level-of-detail step marks it.
std::vector<uint32_t> leafwords(const std::vector<tridata_t>& tris);
indirectargs_t readindirect();

// The full tree at one level: 24 * 2^level records.
std::vector<tridata_t> uniformtree(uint32_t level);
// The least refinement of the 24 roots that has these nodes among its
// leaves and no hanging vertex: each split takes the triangle across the
// split edge along, refining that one's parent first when it is missing.
std::vector<tridata_t> conformingtree(const std::vector<tridata_t>& nodes);
// True when, for every base, the keys are leaves of one cut of its tree: no
// key lies under another and together they cover the whole base triangle.
bool ispartition(const std::vector<tridata_t>& tris, std::string* why);

// ---- the prelude on the GPU ----

struct probe_t {
    uint32_t base;  // 4
    uint32_t key;   // 4
    float dist;     // 4 // for disttolevel
    float pad;      // 4
    vec4 point;     // 16 // for getpos
    vec4 levels;    // 16 // x, y: for lodentry
};
static_assert(sizeof(probe_t) == 48, "std430 probe_t");
static_assert(offsetof(probe_t, point) == 16 && offsetof(probe_t, levels) == 32, "std430 probe_t");

struct answer_t {
    vec4 tri[3];    // 48 // getkeytri(base, key)
    vec4 pos;       // 16 // getpos(point), w its length
    glm::uvec4 keys;   // 16 // keyLevel, parentKey, childrenKeys
    vec4 xform[3];  // 48 // keyToXform(key), columns
    vec4 misc;      // 16 // x: disttolevel(dist)
    glm::uvec4 ints;   // 16 // x: lodentry, y, z: the record accessors
};
static_assert(sizeof(answer_t) == 160, "std430 answer_t");
static_assert(offsetof(answer_t, keys) == 64 && offsetof(answer_t, misc) == 128, "std430 answer_t");

// Runs the probes at animation time `time`.
std::vector<answer_t> runprobes(const std::vector<probe_t>& probes, float time);
probe_t keyprobe(uint32_t base, uint32_t key);
probe_t pointprobe(vec3 p);
// getpos of several points on the GPU.
std::vector<vec3> gpugetpos(const std::vector<vec3>& points, float time);

// ---- the vertex stage, captured ----
// Its source is built into a program of the tests' own (transform feedback
// needs its outputs named before linking) and fed records through binding 5.

struct tfvertex_t {
    vec4 pos;    // 16 // gl_Position
    vec3 col;    // 12 // v_col
    vec3 nor;    // 12 // v_nor
    float fade;  // 4  // v_fade
};
static_assert(sizeof(tfvertex_t) == 44, "interleaved feedback record");

struct drawcase_t {
    vec3 eye = vec3(0, 1.5f, 6);
    float forceratio = -1.0f;
    float time = 0.0f;
    mat4 mtx = mat4(1.0f);
};

// Three captured vertices per record, in record order.
std::vector<tfvertex_t> capture(const std::vector<tridata_t>& tris, const drawcase_t& c);

// ---- the drawn surface, measured ----

// The records drawn in the last frame: the draw list, as many as indirbuf's
// instance count.
std::vector<tridata_t> drawnlist();

struct seams_t {
    size_t open = 0;    // edges of one triangle only
    size_t shared = 0;  // edges of more than two
    size_t triangles = 0;
};
// Welds the captured corners that lie within `eps` of each other, drops the
// triangles that collapse, and counts how often each edge is used.
seams_t seams(const std::vector<tfvertex_t>& v, float eps = 1e-4f);

struct cracks_t {
    size_t covered = 0;  // pixels the planet covers
    size_t cracks = 0;   // pixels that look through it
};
// Rasterises the captured triangles of `tris` at `size` and counts the
// pixels where a ray crosses the closed surface more often one way than the
// other: a ray through a crack leaves without having entered. A triangle is
// drawn in its parent's winding, which every level reverses; the count
// turns them all one way first.
cracks_t crackpixels(const std::vector<tfvertex_t>& v, const std::vector<tridata_t>& tris, glm::ivec2 size);
