// mesh.h - meshloader_t: a Wavefront OBJ file as a non-indexed triangle list
// (position, normal and texture coordinate side by side) in a vertex array.
//
//   meshloader_t loader;
//   loader.guffinit("data/dodecahedron.obj");   // parse, fan-triangulate
//   GLuint vao = loader.getvao(&count);          // upload; needs the context
//   glDrawArrays(GL_TRIANGLES, 0, count) with vao bound
//
// The loader is short-lived: the vertex array and buffer outlive it and are
// not deleted by it.
#pragma once

#include "common.h"

#include <tiny_obj_loader.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class meshloader_t {
  public:
    // One vertex of the triangle list, byte for byte as the vertex buffer holds it.
    struct packetvert_t {
        vec3 pos;  // 3*4, location 0: position as in the file
        vec3 nor;  // 3*4, location 1: normal as in the file, not renormalised
        vec2 uv;   // 2*4, location 2: (s, 1 - t)
    };

    std::vector<packetvert_t> m_quadtris;  // three records per triangle, in face order
    tinyobj::attrib_t m_attrib;
    std::vector<tinyobj::shape_t> m_shapes;
    std::vector<tinyobj::material_t> m_materials;  // stays empty: no material library is read
    GLuint m_packetvao = 0;
    GLuint m_packetvbo = 0;
    // Why the file cannot be used ("no such file", the parser's own error,
    // a face of too many corners, "holds no triangle", ...); empty when it
    // gave at least one triangle.
    std::string m_failure;
    // What the parse found that the mesh is drawn without: corners naming
    // entries the file lacks, shapes left out. One sentence each, without
    // the file's name.
    std::vector<std::string> m_findings;

    // The parser keeps a face's corner count in one byte: a face of more
    // corners is refused, never wrapped.
    static constexpr size_t maxcorners = 255;

    // Reads file (a regular file only) and builds m_quadtris from its first
    // shape. A material library that the file names is not read.
    void guffinit(const char* file);
    // The second half of guffinit: the triangle list of the first shape of
    // m_shapes, fanned from each face's first corner, faces of fewer than
    // three corners skipped. Corners whose index names no entry of its
    // array are counted into m_findings.
    void buildtris();
    // Makes the vertex array and buffer, uploads m_quadtris, stores the
    // number of records in *pc_out and returns the vertex array.
    GLuint getvao(int32_t* pc_out);
};

static_assert(sizeof(meshloader_t::packetvert_t) == 32, "vertex record is 32 bytes");
static_assert(offsetof(meshloader_t::packetvert_t, pos) == 0, "pos at byte 0");
static_assert(offsetof(meshloader_t::packetvert_t, nor) == 12, "nor at byte 12");
static_assert(offsetof(meshloader_t::packetvert_t, uv) == 24, "uv at byte 24");
