// karoda.h - the planet: a bisection tree of 24 cube-face triangles, split
// and merged on the GPU every eighth frame and drawn with one indirect draw.
//
// The module state is declared here so that white-box tests (linked with
// karoda_static) can look at it; the shared library exports none of it.
#pragma once

#include "common.h"
#include "renderbase/glname.h"
#include "renderbase/shader.h"
#include "renderbase/texture.h"

#include <cstddef>
#include <cstdint>

// ---- GPU record layouts ----

// One triangle of a list: the path from its root, and the root's index.
struct tridata_t {
    uint32_t key;  // 4 // marker bit, then one bit per split
    uint32_t aux;  // 4 // base triangle 0..23
};
static_assert(sizeof(tridata_t) == 8, "std430 tridata_t is 8 bytes");
static_assert(offsetof(tridata_t, key) == 0 && offsetof(tridata_t, aux) == 4, "key comes first");

// The whole of indirbuf: a dispatch command, then a draw command.
struct indirectargs_t {
    uint32_t groups_x;       // 4 // work groups of the level-of-detail step
    uint32_t groups_y;       // 4
    uint32_t groups_z;       // 4
    uint32_t reserved;       // 4
    uint32_t count;          // 4 // vertices per instance: 3
    uint32_t instancecount;  // 4 // triangles in the draw list
    uint32_t first;          // 4
    uint32_t baseinstance;   // 4
};
static_assert(sizeof(indirectargs_t) == 32, "indirbuf is eight uints");
static_assert(offsetof(indirectargs_t, groups_x) == 0, "dispatch command at byte 0");
static_assert(offsetof(indirectargs_t, count) == 16, "draw command at byte 16");
static_assert(offsetof(indirectargs_t, instancecount) == 20, "instance count is uint 5");

// A triangle list is a count word followed by records, in a 32 MiB buffer.
constexpr GLsizeiptr tribufsize = 33554432;
constexpr uint32_t tricapacity = uint32_t((tribufsize - 4) / sizeof(tridata_t));  // 4,194,303
constexpr uint32_t basecount = 24;
constexpr uint32_t maxlevel = 14;
static_assert(tricapacity == 4194303, "records that fit behind the count word");

// A leaf field: one word per node of the 24 trees, word `key` of the base's
// 2^15 (keys 1 to 32767 reach level 14), 1 for the leaves of a list.
constexpr uint32_t leafwordsperbase = 2u << maxlevel;  // 32,768
constexpr GLsizeiptr leafbufsize = GLsizeiptr(basecount * leafwordsperbase * 4);  // 3 MiB

// Storage bindings of the planet's programs; their sources carry the same
// numbers in their block declarations.
constexpr GLuint binding_tris1 = 2;     // tridata1: the input list
constexpr GLuint binding_tris2 = 3;     // tridata2: the output list
constexpr GLuint binding_indirect = 4;  // indirectdata: indirbuf
constexpr GLuint binding_draw = 5;      // tridata_draw: the draw list
constexpr GLuint binding_lod = 6;       // tridata_lod: the level list
constexpr GLuint binding_leaves1 = 7;   // leafdata1: the input list's leaf field
constexpr GLuint binding_leaves2 = 8;   // leafdata2: the output list's leaf field

// ---- shader sources (planetglsl.cpp) ----
extern const char* const commonstuff;  // the prelude: first chunk of comp, comp2 and vertex
extern const char* const comp;         // level-of-detail step
extern const char* const comp2;        // indirect arguments, list swap
extern const char* const vertex;       // planet, rebuilt from keys
extern const char* const frag;         // planet shading (no prelude)

// ---- module state (karoda.cpp) ----
extern shader_t m_shader1_comp;  // commonstuff + comp
extern shader_t m_shader2_comp;  // commonstuff + comp2
extern shader_t m_shader2;       // commonstuff + vertex, frag
extern texture_t tex;            // a bare texture name that the compute-only blocks output
extern glbuffer_t tribuf[4];     // two triangle lists, the draw list, the level list
extern glbuffer_t indirbuf;      // indirectargs_t
extern glbuffer_t leafbuf[2];    // the leaf fields of tribuf[0] and tribuf[1]
extern vec3 playerpos;
extern mat4 frame_mtx;
extern int bufidx;  // which of tribuf[0], tribuf[1] the next level-of-detail step reads
extern float polydensitymul;
extern float heightmip;
extern float heightmip_rend;
extern float forceratio;

void bindbuffers();
void makematrix();
void drawplanet();
void dispatchlod();
void dispatchindir();
void submitplanet();
